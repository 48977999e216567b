// Running the built `tolvo` binary (or any program) from a test.
//
// One-shot run, output captured, bounded by a time limit:
//
//   RunResult r = runTolvo({"pr", "view"});
//   EXPECT_EQ(r.exitCode, 1);
//   EXPECT_THAT(r.err, HasSubstr("accepts 1 arg(s), received 0"));
//
//   RunOptions o;
//   o.env = {{"TOLVO_SITE_FORGEJO_HOST", "127.0.0.1:" + std::to_string(port)}};
//   o.stdinData = "comment body\n";
//   o.workDir = repo.path();
//   RunResult r = runTolvo({"comment", "7", "--stdin"}, o);
//
// Long-running child (a service), killed when the object goes:
//
//   Background svc({"dispatcher", "run", "--port", std::to_string(freePort())});
//   ASSERT_TRUE(svc.waitForOutput("listening", 5s)) << svc.err();
//   ... talk to it on 127.0.0.1 ...
//   ASSERT_TRUE(svc.signal(SIGTERM));
//   auto end = svc.wait(5s);            // nullopt if it did not exit in time
//   ASSERT_TRUE(end && end->exitCode == 0) << svc.err();
//
// Environment: every child starts from a clean environment holding only
// PATH (this process's), HOME (a fresh temporary directory, removed after a
// one-shot run or with the Background object, unless RunOptions::home names
// one), LANG=C, the sanitizer option variables when set, then
// RunOptions::env, whose entries replace those of the same name.
//
// Children are spawned with every signal at its default action and an empty
// signal mask, and are ended only by their own PID. Standard input is
// /dev/null unless stdinData is given. A one-shot run that outlives its time
// limit is killed (SIGKILL) and reported with timedOut set.
//
// Not thread-safe per object; separate objects may be used from separate
// threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::testing {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tolvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(std::string_view relative) const;
  // Writes a file below the directory, creating parent directories.
  void write(std::string_view relative, std::string_view content) const;
  // The whole content of a file below the directory ("" if missing).
  std::string read(std::string_view relative) const;

 private:
  std::string path_;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> stdinData;
  std::string workDir;  // empty: this process's working directory
  std::string home;     // empty: a fresh temporary HOME
  std::chrono::milliseconds timeout = 30s;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;     // the terminating signal, if any
  bool timedOut = false;
};

// The path of the built tolvo binary.
std::string tolvoPath();

RunResult runTolvo(const std::vector<std::string>& args, const RunOptions& options = {});
// Any program: `program` is a path (no PATH lookup).
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

struct ExitStatus {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
};

// A child running in the background; its standard output and standard error
// go to files that can be read while it runs.
class Background {
 public:
  enum class Stream { Out, Err, Either };

  // Starts tolvo with `args`. A start failure fails the current test (and
  // leaves an object whose pid() is -1).
  explicit Background(const std::vector<std::string>& args, const RunOptions& options = {});
  Background(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options = {});
  // Kills the child with SIGKILL (by its PID) if it still runs, and reaps it.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  // What the child has written so far.
  std::string out() const;
  std::string err() const;
  // HOME of the child.
  const std::string& home() const { return home_; }

  // Waits until the stream holds `needle` (true) or the deadline passes or
  // the child has exited without writing it (false).
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     Stream stream = Stream::Either);
  // The same with an RE2 pattern, matched anywhere in the stream.
  bool waitForMatch(const std::string& pattern, std::chrono::milliseconds timeout,
                    Stream stream = Stream::Either);

  // Sends a signal to the child while it runs; false if it has ended.
  bool signal(int signo);
  // Waits for the child to end; nullopt if it still runs at the deadline.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  void launch(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options);
  bool waitFor(const std::function<bool(const std::string&)>& found,
               std::chrono::milliseconds timeout, Stream stream);
  std::string text(Stream stream) const;

  std::optional<TempDir> files_;  // output files, stdin file, default HOME
  std::string home_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
};

// Makes the program see `name` as the machine's host name (a preloaded
// gethostname), whatever this machine is called.
void useHostName(RunOptions& options, const std::string& name);

}  // namespace tolvo::testing
