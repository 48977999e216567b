// Running outside programs as child processes: argv only, never a shell
// (callers that want one run "/bin/sh" "-c" themselves).
//
// Children are spawned with posix_spawn, every signal at its default action
// and an empty signal mask: a service ignores SIGPIPE and may block signals,
// and neither must leak into the programs it starts. Descriptors this process
// opens are close-on-exec, so a child inherits only its three standard streams.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace tolvo::platform {

// Where a child's standard output or standard error goes.
enum class Sink {
  Inherit,       // this process's own descriptor of the same number
  Capture,       // collected into the result
  Discard,       // /dev/null
  ParentStderr,  // this process's standard error (for a child's stdout)
};

struct ProcessSpec {
  // argv[0] is looked up on PATH unless it contains a slash.
  std::vector<std::string> argv;
  // Added to this process's environment, in order; each replaces an inherited
  // variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Bytes for the child's standard input, then end of file; without it the
  // child reads /dev/null (or this process's stdin when inheritStdin is set).
  std::optional<std::string> input;
  bool inheritStdin = false;
  Sink out = Sink::Inherit;
  Sink err = Sink::Inherit;
  // Standard output and standard error into one capture, interleaved as the
  // child wrote them; `out` and `err` are then ignored.
  bool combineOutput = false;
  // Working directory of the child; empty means this process's.
  std::string workDir;
};

struct Completion {
  std::string out;    // captured stdout, or both streams with combineOutput
  std::string err;    // captured stderr
  int exitCode = -1;  // -1 when the child did not start or was killed by a signal
  // Empty on exit status 0. Otherwise the error as Go's os/exec words it:
  // "exit status 3", "signal: killed", or a start failure such as
  // `exec: "kubectl": executable file not found in $PATH`.
  Status status;

  bool ok() const { return status.has_value(); }
};

// A started child. Move-only; destroying a child that was not waited for
// kills it (SIGKILL) and reaps it, so no zombie or stray process is left.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes data to the child's standard input and closes it (blocking while
  // the pipe is full). Only for a child started with `input` set, before
  // wait(); wait() then writes nothing more. Do not combine a large input with
  // captured output here: use run(), which feeds and drains at once.
  Status writeInputAndClose(std::string_view data);

  // Sends a signal to the child (while not yet reaped).
  Status signal(int signo);

  // Writes the pending `input` (unless written already), collects captured
  // output until both streams end, then waits for the child to exit.
  Completion wait();

 private:
  friend Result<Child> start(const ProcessSpec& command);
  Child() = default;
  void closeAll();
  // Closes the pipes, and kills and reaps a child that was not waited for.
  void release();

  pid_t pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string pendingInput_;
  bool reaped_ = true;
};

// Starts the command and returns at once. A start failure (program not found,
// not executable, missing working directory) is the returned Error.
Result<Child> start(const ProcessSpec& command);

// Starts the command and waits for it. A start failure is reported in
// Completion::status, like a failed exit.
Completion run(const ProcessSpec& command);

// The words of `command` when a POSIX shell would do no more than run them
// as one program with those arguments: blank-separated words of letters,
// digits and "_-./,:@%+=" only, the first neither an assignment nor a word
// the shell handles itself (a reserved word or a builtin). Otherwise
// nullopt: the command needs the shell. Running such words directly spares
// the shell's start-up, which costs more than the spawn itself.
std::optional<std::vector<std::string>> plainCommandWords(std::string_view command);

// Go's exec.LookPath: a name with a slash is returned as is; otherwise the
// first regular, executable file of that name in a PATH directory (an empty
// entry means the current directory). Error:
// `exec: "name": executable file not found in $PATH`.
Result<std::string> lookPath(std::string_view name);

}  // namespace tolvo::platform
