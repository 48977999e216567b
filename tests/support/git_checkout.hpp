// A real git working tree in a temporary directory, for commands that read
// the checkout they run in (the remote origin, the current branch).
//
//   GitCheckout repo;                       // `git init` on branch main
//   repo.git({"remote", "add", "origin", "git@forge.example:team/tool.git"});
//   repo.commit();                          // an empty commit, so HEAD exists
//   RunOptions o; o.workDir = repo.path();
#pragma once

#include <string>
#include <vector>

#include "support/harness.hpp"

namespace tolvo::testing {

class GitCheckout {
 public:
  GitCheckout();

  const std::string& path() const { return dir_.path(); }
  // Runs git in the checkout with a fixed identity; a failure fails the
  // current test and is returned as false.
  bool git(const std::vector<std::string>& args) const;
  bool commit() const;

 private:
  TempDir dir_{"tolvo-checkout"};
};

}  // namespace tolvo::testing
