/*
 * Writes a POSIX sh script that records each run under calls/<n> of its own temporary directory
 * and replays files from replies/<n> or replies/default. The C++ side only writes reply files and
 * reads the records back, so script and test meet only in that directory. A reply is picked up
 * only if it is written before the call it answers starts.
 */
#include "support/fake_program.hpp"

#include <cstdlib>
#include <filesystem>

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;

// Single quotes for sh: every byte literal except the quote itself.
std::string shellQuote(const std::string& text) {
  // A quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

FakeProgram::FakeProgram(std::string name) : name_(std::move(name)) {
  fs::create_directories(dir_.file("calls"));
  // Each call claims the next number with mkdir, which is atomic, so calls
  // that run at the same time still get distinct, ordered records.
  const std::string script =
      "#!/bin/sh\n"
      "d=" +
      shellQuote(dir()) +
      "\n"
      "n=1\n"
      "while ! mkdir \"$d/calls/$n\" 2>/dev/null; do n=$((n+1)); done\n"
      ": > \"$d/calls/$n/argv\"\n"
      "for a in \"$@\"; do printf '%s\\000' \"$a\" >> \"$d/calls/$n/argv\"; done\n"
      "pwd > \"$d/calls/$n/cwd\"\n"
      "r=\"$d/replies/$n\"\n"
      "[ -d \"$r\" ] || r=\"$d/replies/default\"\n"
      "[ -f \"$r/out\" ] && cat \"$r/out\"\n"
      "[ -f \"$r/err\" ] && cat \"$r/err\" >&2\n"
      "code=0\n"
      "[ -f \"$r/code\" ] && code=$(cat \"$r/code\")\n"
      "exit \"$code\"\n";
  // The script ends each argument with a NUL, which is why calls() splits on NUL; with no reply
  // files at all, a call prints nothing and exits 0.
  dir_.write(name_, script);
  // The owner may read, write and run the script; everyone else may read and run it.
  fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

FakeProgram::~FakeProgram() = default;

std::string FakeProgram::path() const { return dir_.file(name_); }

std::string FakeProgram::pathWithFakeFirst() const {
  const char* current = std::getenv("PATH");
  // With PATH unset, /usr/bin:/bin follows the fake directory.
  return dir() + ":" + (current != nullptr ? current : "/usr/bin:/bin");
}

void FakeProgram::writeReply(const std::string& replyDir, const FakeReply& reply) {
  dir_.write(replyDir + "/out", reply.out);
  dir_.write(replyDir + "/err", reply.err);
  dir_.write(replyDir + "/code", std::to_string(reply.exitCode) + "\n");
}

void FakeProgram::setReply(const FakeReply& reply) { writeReply("replies/default", reply); }

void FakeProgram::setReplyForCall(int callNumber, const FakeReply& reply) {
  writeReply("replies/" + std::to_string(callNumber), reply);
}

std::vector<FakeCall> FakeProgram::calls() const {
  std::vector<FakeCall> calls;
  // The script always takes the lowest free number, so numbers run from 1 without gaps and the
  // first missing one ends the list.
  for (int n = 1;; ++n) {
    const std::string call = "calls/" + std::to_string(n);
    if (!fs::exists(dir_.file(call))) break;
    FakeCall record;
    const std::string args = dir_.read(call + "/argv");
    for (std::size_t start = 0; start < args.size();) {
      const auto end = args.find('\0', start);
      // A trailing piece with no NUL, from a call still writing, is dropped.
      if (end == std::string::npos) break;
      record.argv.push_back(args.substr(start, end - start));
      start = end + 1;
    }
    record.workDir = dir_.read(call + "/cwd");
    // pwd ends its output with a newline, which is removed here.
    if (!record.workDir.empty() && record.workDir.back() == '\n') record.workDir.pop_back();
    calls.push_back(std::move(record));
  }
  return calls;
}

}  // namespace tolvo::testing
