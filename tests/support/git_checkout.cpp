/*
 * Runs the git found on PATH inside the checkout's temporary directory, with a fixed identity
 * passed as -c options so commits work without user configuration; failures fail the current test
 * instead of throwing.
 */
#include "support/git_checkout.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace tolvo::testing {

GitCheckout::GitCheckout() { git({"init", "-q", "-b", "main"}); }

bool GitCheckout::git(const std::vector<std::string>& args) const {
  auto program = platform::lookPath("git");
  if (!program) {
    ADD_FAILURE() << program.error().message();
    return false;
  }
  std::vector<std::string> argv = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.workDir = path();
  RunResult r = runProgram(*program, argv, options);
  if (r.exitCode != 0) {
    ADD_FAILURE() << "git " << args.at(0) << " failed: " << r.err;
    return false;
  }
  return true;
}

// --allow-empty lets a fresh repository get a HEAD without any staged files.
bool GitCheckout::commit() const { return git({"commit", "-q", "--allow-empty", "-m", "work"}); }

}  // namespace tolvo::testing
