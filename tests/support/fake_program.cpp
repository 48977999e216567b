#include "support/fake_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;

// Single quotes for sh: every byte literal except the quote itself.
std::string shellQuote(const std::string& text) {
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

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeWhole(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("fake program: cannot write " + path.string());
}

}  // namespace

FakeProgram::FakeProgram(std::string name) : name_(std::move(name)) {
  std::string pattern = (fs::temp_directory_path() / "tolvo-fake-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake program: mkdtemp failed");
  dir_ = pattern;
  fs::create_directories(fs::path(dir_) / "calls");
  fs::create_directories(fs::path(dir_) / "replies" / "default");

  // Each call claims the next number with mkdir, which is atomic, so calls
  // that run at the same time still get distinct, ordered records.
  const std::string script = "#!/bin/sh\n"
                             "d=" + shellQuote(dir_) + "\n"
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
  writeWhole(path(), script);
  fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

FakeProgram::~FakeProgram() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string FakeProgram::path() const { return (fs::path(dir_) / name_).string(); }

std::string FakeProgram::pathWithFakeFirst() const {
  const char* current = std::getenv("PATH");
  return dir_ + ":" + (current != nullptr ? current : "/usr/bin:/bin");
}

void FakeProgram::writeReply(const std::string& replyDir, const FakeReply& reply) {
  fs::create_directories(replyDir);
  writeWhole(fs::path(replyDir) / "out", reply.out);
  writeWhole(fs::path(replyDir) / "err", reply.err);
  writeWhole(fs::path(replyDir) / "code", std::to_string(reply.exitCode) + "\n");
}

void FakeProgram::setReply(const FakeReply& reply) {
  writeReply((fs::path(dir_) / "replies" / "default").string(), reply);
}

void FakeProgram::setReplyForCall(int callNumber, const FakeReply& reply) {
  writeReply((fs::path(dir_) / "replies" / std::to_string(callNumber)).string(), reply);
}

std::vector<FakeCall> FakeProgram::calls() const {
  std::vector<FakeCall> calls;
  for (int n = 1;; ++n) {
    const fs::path callDir = fs::path(dir_) / "calls" / std::to_string(n);
    if (!fs::exists(callDir)) break;
    FakeCall call;
    const std::string args = readWhole(callDir / "argv");
    for (std::size_t start = 0; start < args.size();) {
      const auto end = args.find('\0', start);
      if (end == std::string::npos) break;
      call.argv.push_back(args.substr(start, end - start));
      start = end + 1;
    }
    call.workDir = readWhole(callDir / "cwd");
    if (!call.workDir.empty() && call.workDir.back() == '\n') call.workDir.pop_back();
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace tolvo::testing
