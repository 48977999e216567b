/*
 * Spawns test children with posix_spawn, each with a rebuilt environment, stdin from a file or
 * /dev/null, and a HOME under a TempDir. One-shot runs drain stdout and stderr through pipes with
 * poll until both close or the deadline passes, then reap the child and decode its status.
 * Background children write to files in their own TempDir, which tests read while the child runs.
 * running() reaps the child once and caches the status that signal(), wait() and the destructor
 * check before using the PID.
 */
#include "support/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An empty TMPDIR counts as unset, so the pattern never starts at the filesystem root.
std::string tempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A later set() of an existing name overwrites its value in place, so each name appears once and
// options.env, applied last, wins; e.g. options.env {PATH=/opt/bin} leaves the single entry
// PATH=/opt/bin.
std::vector<std::string> childEnvironment(const RunOptions& options, const std::string& home) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&vars](const std::string& name, const std::string& value) {
    for (auto& [n, v] : vars) {
      if (n == name) {
        v = value;
        return;
      }
    }
    vars.emplace_back(name, value);
  };
  const char* path = std::getenv("PATH");
  set("PATH", path != nullptr ? path : "/usr/bin:/bin");
  set("HOME", home);
  set("LANG", "C");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) set(name, value);
  }
  for (const auto& [name, value] : options.env) set(name, value);
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers borrow each string's buffer, so `strings` must stay alive and unresized until the
// spawn; the trailing nullptr ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns `program` with the given descriptors as its standard streams.
// Returns the PID, or -1 with errno-style text in `error`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, const std::string& home, int inFd, int outFd, int errFd,
            std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies do not carry O_CLOEXEC, so the three standard streams survive exec while the
  // close-on-exec originals do not.
  posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  // The directory change happens in the child before exec; the parent's working directory never
  // moves.
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Resetting every signal to its default and clearing the mask keeps any signal this process
  // ignores or blocks from carrying into the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment(options, home);
  auto argvp = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so `program` must be a path; it returns an error number
  // instead of setting errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = "spawning " + program + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// A child that called exit(3) gives exitCode 3 and signal 0; one ended by SIGKILL gives -1 and
// SIGKILL. Any other status leaves both as they were.
void decode(int status, int& exitCode, int& signal) {
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
    signal = 0;
  } else if (WIFSIGNALED(status)) {
    exitCode = -1;
    signal = WTERMSIG(status);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file holding the child's standard input, or /dev/null.
int openInput(const std::optional<std::string>& data, const TempDir& dir) {
  if (!data) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  dir.write("stdin", *data);
  return ::open(dir.file("stdin").c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

// ---- TempDir

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so `pattern` then holds the created
  // directory's path.
  std::string pattern = tempRoot() + "/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void TempDir::write(std::string_view relative, std::string_view content) const {
  fs::path target = file(relative);
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("writing " + target.string());
}

std::string TempDir::read(std::string_view relative) const { return readFile(file(relative)); }

// ---- one-shot runs

std::string tolvoPath() { return TOLVO_BINARY; }

RunResult runTolvo(const std::vector<std::string>& args, const RunOptions& options) {
  return runProgram(tolvoPath(), args, options);
}

// The scratch directory holds the stdin file and the default HOME, and is removed when this
// function returns.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  TempDir scratch("tolvo-run");
  const std::string home = options.home.empty() ? scratch.file("home") : options.home;
  fs::create_directories(home);

  int inFd = openInput(options.stdinData, scratch);
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the read ends out of the child; only the dup2 copies of the write ends
  // reach it.
  if (inFd < 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "creating pipes: " << std::strerror(errno);
    return result;
  }
  std::string error;
  // The parent closes its copies of stdin and the write ends right after spawning; otherwise the
  // read ends would never reach end-of-file, even after the child exits.
  pid_t pid = spawn(program, args, options, home, inFd, outPipe[1], errPipe[1], error);
  ::close(inFd);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << error;
    return result;
  }

  const auto deadline = Clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the pipes not yet at end-of-file; the loop ends when both have closed or the deadline
  // passes.
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    // Each poll waits at most a second so the deadline is rechecked: with 2500 ms left it waits
    // 1000, with 300 left it waits 300.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      // A zero read is end-of-file; a failed read other than EINTR also closes the stream, while
      // EINTR retries on the next poll.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // A timed-out child is killed first, so the blocking waitpid below returns.
  if (result.timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Both streams are closed: the child has exited or is about to; a
  // grandchild that kept them open is not waited for.
  while (true) {
    // Blocks only after a kill; otherwise polls every 2 ms, and a child alive past the deadline is
    // killed and marked timed out, so the next waitpid blocks.
    pid_t done = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0 && Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
    } else if (done == 0) {
      std::this_thread::sleep_for(2ms);
    }
  }
  decode(status, result.exitCode, result.signal);
  return result;
}

// ---- Background

Background::Background(const std::vector<std::string>& args, const RunOptions& options) {
  launch(tolvoPath(), args, options);
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options) {
  launch(program, args, options);
}

void Background::launch(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options) {
  // The directory exists before anything can fail, so out() and err() work even when the spawn
  // does not.
  files_.emplace("tolvo-bg");
  home_ = options.home.empty() ? files_->file("home") : options.home;
  fs::create_directories(home_);
  int inFd = openInput(options.stdinData, *files_);
  int outFd =
      ::open(files_->file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd =
      ::open(files_->file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string error;
  if (inFd >= 0 && outFd >= 0 && errFd >= 0) {
    pid_ = spawn(program, args, options, home_, inFd, outFd, errFd, error);
  } else {
    error = std::string("opening output files: ") + std::strerror(errno);
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid_ < 0) ADD_FAILURE() << error;
}

Background::~Background() {
  // Once exit_ is set the child has been reaped and its PID may belong to another process, so it
  // is left alone.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Background::out() const { return files_ ? files_->read("stdout") : ""; }
std::string Background::err() const { return files_ ? files_->read("stderr") : ""; }

std::string Background::text(Stream stream) const {
  switch (stream) {
    case Stream::Out:
      return out();
    case Stream::Err:
      return err();
    case Stream::Either:
      return out() + "\n" + err();
  }
  return "";
}

// Reaps at most once: the first WNOHANG wait that returns the child stores its decoded status in
// exit_, and later calls answer from that.
bool Background::running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    ExitStatus e;
    decode(status, e.exitCode, e.signal);
    exit_ = e;
    return false;
  }
  return true;
}

bool Background::waitFor(const std::function<bool(const std::string&)>& found,
                         std::chrono::milliseconds timeout, Stream stream) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Liveness is checked before the output is read, so a child that has just exited has
    // everything it wrote searched once more before giving up.
    bool alive = running();
    if (found(text(stream))) return true;
    if (!alive || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool Background::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                               Stream stream) {
  return waitFor([needle](const std::string& t) { return t.find(needle) != std::string::npos; },
                 timeout, stream);
}

bool Background::waitForMatch(const std::string& pattern, std::chrono::milliseconds timeout,
                              Stream stream) {
  RE2 re(pattern);
  if (!re.ok()) {
    ADD_FAILURE() << "bad pattern " << pattern << ": " << re.error();
    return false;
  }
  return waitFor([&re](const std::string& t) { return RE2::PartialMatch(t, re); }, timeout, stream);
}

// running() reaps a finished child first, so the signal never goes to a PID already reaped.
bool Background::signal(int signo) { return running() && ::kill(pid_, signo) == 0; }

std::optional<ExitStatus> Background::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  // Set by the running() call that returned false, or nullopt if the child never started.
  return exit_;
}

void useHostName(RunOptions& options, const std::string& name) {
  // Inherited ASAN_OPTIONS are kept with the check appended, e.g. detect_leaks=0 becomes
  // detect_leaks=0:verify_asan_link_order=0; this entry replaces the copy childEnvironment passes
  // through.
  std::string asan = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS"))
    asan = std::string(inherited) + ":" + asan;
  options.env.emplace_back("LD_PRELOAD", TOLVO_TEST_PROGRAMS_DIR "/libfake_hostname.so");
  options.env.emplace_back("TOLVO_TEST_HOSTNAME", name);
  // Under AddressSanitizer the preloaded library comes ahead of its runtime.
  options.env.emplace_back("ASAN_OPTIONS", asan);
}

}  // namespace tolvo::testing
