// A stand-in for an outside program such as kubectl: an executable script in
// a temporary directory of its own, to be put first on PATH. Each call records
// its arguments (and working directory) and answers with the canned standard
// output, standard error and exit status the test set, per call or as the
// default for every call.
//
//   FakeProgram kubectl("kubectl");
//   kubectl.setReply({.out = "log text", .exitCode = 0});
//   run the code under test with PATH=kubectl.pathWithFakeFirst()
//   EXPECT_EQ(kubectl.calls().at(0).argv, (std::vector<std::string>{"exec", ...}));
//
// Arguments may hold any bytes but NUL (newlines included). Concurrent calls
// are numbered in the order they start; read calls() once they have ended.
#pragma once

#include <string>
#include <vector>

#include "support/harness.hpp"

namespace tolvo::testing {

struct FakeReply {
  std::string out;  // written to standard output
  std::string err;  // written to standard error
  int exitCode = 0;
};

struct FakeCall {
  std::vector<std::string> argv;  // the arguments after the program name
  std::string workDir;
};

class FakeProgram {
 public:
  explicit FakeProgram(std::string name = "kubectl");
  ~FakeProgram();
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  const std::string& dir() const { return dir_.path(); }
  // Full path of the script.
  std::string path() const;
  // dir() followed by ":" and this process's PATH.
  std::string pathWithFakeFirst() const;

  // The reply of every call that has no reply of its own.
  void setReply(const FakeReply& reply);
  // The reply of the call with this number (1 for the first call).
  void setReplyForCall(int callNumber, const FakeReply& reply);

  // The calls made so far, in order.
  std::vector<FakeCall> calls() const;

 private:
  void writeReply(const std::string& replyDir, const FakeReply& reply);

  std::string name_;
  TempDir dir_{"tolvo-fake"};
};

}  // namespace tolvo::testing
