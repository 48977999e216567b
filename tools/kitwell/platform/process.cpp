/*
 * Runs outside programs with posix_spawn, never through a shell. start() resolves argv[0] with
 * lookPath, records file actions that put the child's standard streams on pipes, /dev/null or this
 * process's descriptors, and spawns; ChildSide then closes the child's ends. The returned Child
 * owns the parent's pipe ends and the pid. wait() feeds input and drains output in one poll loop,
 * then reaps, and destroying an unwaited Child kills and reaps it.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/pipe_write.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace tolvo::platform {
namespace {

// Sets fd to -1, so a second call, or one on a moved-from member, closes nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors are created close-on-exec so that a child started by another
// thread at the same moment does not inherit them; the file actions below
// give the child its own copies on 0, 1 and 2.
struct Pipe {
  int read = -1;
  int write = -1;
  Status open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return failf("pipe: {}", errnoText(errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
};

// Owns the descriptors that only the child needs; the parent closes them
// once the child has started (or failed to).
struct ChildSide {
  // Each is already placed by a dup2 action; the parent must close its copy, or a pipe's write end
  // kept here would stop wait() from ever seeing end of file.
  std::vector<int> fds;
  ~ChildSide() {
    for (int& fd : fds) closeFd(fd);
  }
};

// Inherited entries come first, minus every name that extra sets; extra follows in its own order.
// With PATH=/bin inherited and extra {PATH, /x}, only PATH=/x remains, at the end.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::set<std::string, std::less<>> replaced;
  for (const auto& [name, value] : extra) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (replaced.contains(entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::string signalName(int signo) {
  const char* text = ::sigdescr_np(signo);
  if (text == nullptr) return fmt::format("signal {}", signo);
  std::string name(text);
  // Lowers only an ASCII capital first letter, so a description such as "Killed" gives "signal:
  // killed".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // A path that cannot be stat'ed counts as not a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    // Every signal back to its default action and none blocked: dispositions
    // this process ignores (SIGPIPE under the HTTP server) and masks it sets
    // would otherwise survive exec.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void dup2(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void chdir(const std::string& dir) {
    posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }
  // Closes every descriptor from `lowest` up in the child; added last, after
  // the dup2s that place the standard streams.
  void closeFrom(int lowest) { posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

Result<int> openDevNull(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return failf("open /dev/null: {}", errnoText(errno));
  return fd;
}

}  // namespace

std::optional<std::vector<std::string>> plainCommandWords(std::string_view command) {
  // Reserved words, and builtins whose behaviour or reach (the shell's own
  // state) may differ from a program of the same name.
  static constexpr std::string_view kShellWords[] = {
      "!",       ".",        ":",        "[",      "alias", "bg",      "break", "case",   "cd",
      "chdir",   "command",  "continue", "do",     "done",  "echo",    "elif",  "else",   "esac",
      "eval",    "exec",     "exit",     "export", "false", "fc",      "fg",    "fi",     "for",
      "getopts", "hash",     "if",       "in",     "jobs",  "kill",    "local", "printf", "pwd",
      "read",    "readonly", "return",   "set",    "shift", "source",  "test",  "then",   "times",
      "trap",    "true",     "type",     "ulimit", "umask", "unalias", "unset", "until",  "wait",
      "while",   "{",        "}",
  };
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./,:@%+=").find(c) != std::string_view::npos;
  };
  std::vector<std::string> words;
  std::string word;
  // "ls -l /tmp" gives {"ls", "-l", "/tmp"}; "ls *.txt" or "a|b" returns nullopt at the first
  // character outside the plain set.
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (plain(c)) {
      word.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // Only blanks give nullopt, as does "FOO=1 make"; '=' in a later word, as in "make CC=gcc", is
  // allowed.
  if (words.empty() || words[0].find('=') != std::string::npos) return std::nullopt;
  // Only the first word is checked: "echo hi" needs the shell, "ls echo" does not.
  for (std::string_view shellWord : kShellWords) {
    if (words[0] == shellWord) return std::nullopt;
  }
  return words;
}

Result<std::string> lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
  // With PATH unset nothing is searched. ":/bin" tries "." first, where a match is refused as
  // relative; a trailing colon empties dirs and adds no entry.
  while (pathEnv != nullptr && !dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // A candidate must exist, not be a directory, have an execute bit and pass access(X_OK);
    // otherwise the next entry is tried.
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0 ||
        ::access(candidate.c_str(), X_OK) != 0) {
      continue;
    }
    // A program found through a relative PATH entry would depend on the
    // working directory: refuse it rather than run whatever lies there.
    if (dir[0] != '/') {
      return failf("exec: {}: cannot run executable found relative to current directory",
                   quote(name));
    }
    return candidate;
  }
  return failf("exec: {}: executable file not found in $PATH", quote(name));
}

Result<Child> start(const ProcessSpec& command) {
  if (command.argv.empty()) return fail("exec: no command");
  auto path = lookPath(command.argv[0]);
  if (!path) return fail(path.error());

  // child starts reaped with no pid, so an early return only closes its pipe ends; it owns a live
  // process only once pid_ and reaped_ are set after the spawn.
  Child child;
  ChildSide childSide;
  FileActions actions;

  if (command.input) {
    Pipe in;
    if (auto s = in.open(); !s) return fail(s.error());
    childSide.fds.push_back(in.read);
    child.inFd_ = in.write;
    // Fed from wait()'s poll loop, which must never block on a full pipe.
    ::fcntl(child.inFd_, F_SETFL, ::fcntl(child.inFd_, F_GETFL) | O_NONBLOCK);
    // Copied into the Child, for wait() to write later.
    child.pendingInput_ = *command.input;
    actions.dup2(in.read, 0);
  } else if (!command.inheritStdin) {
    auto devNull = openDevNull(O_RDONLY);
    if (!devNull) return fail(devNull.error());
    childSide.fds.push_back(*devNull);
    actions.dup2(*devNull, 0);
  }

  // Inherit adds no action, leaving fd 1 or 2 as this process has it; ParentStderr copies fd 2
  // onto target; Capture keeps the pipe's read end in captureFd.
  const auto route = [&](Sink sink, int target, int& captureFd) -> Status {
    switch (sink) {
      case Sink::Inherit:
        return {};
      case Sink::ParentStderr:
        actions.dup2(2, target);
        return {};
      case Sink::Discard: {
        auto devNull = openDevNull(O_WRONLY);
        if (!devNull) return fail(devNull.error());
        childSide.fds.push_back(*devNull);
        actions.dup2(*devNull, target);
        return {};
      }
      case Sink::Capture: {
        Pipe p;
        if (auto s = p.open(); !s) return s;
        childSide.fds.push_back(p.write);
        captureFd = p.read;
        actions.dup2(p.write, target);
        return {};
      }
    }
    return {};
  };
  // One write end goes on both 1 and 2, so the streams interleave in write order in outFd_; errFd_
  // stays -1.
  if (command.combineOutput) {
    Pipe p;
    if (auto s = p.open(); !s) return fail(s.error());
    childSide.fds.push_back(p.write);
    child.outFd_ = p.read;
    actions.dup2(p.write, 1);
    actions.dup2(p.write, 2);
  } else {
    if (auto s = route(command.out, 1, child.outFd_); !s) return fail(s.error());
    if (auto s = route(command.err, 2, child.errFd_); !s) return fail(s.error());
  }
  if (!command.workDir.empty()) actions.chdir(command.workDir);
  // A child gets the three standard streams and nothing else: a descriptor
  // opened without close-on-exec (by a library, or in the instant before it
  // is set) would otherwise keep a client's connection or a file alive in
  // a command that outlives it.
  actions.closeFrom(3);

  // The pointers stay valid because command.argv and envStrings outlive posix_spawn; the
  // const_cast only suits its char* const[] parameter.
  std::vector<char*> argv;
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = childEnvironment(command.env);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  // posix_spawn returns the error number rather than setting errno, hence errnoText(rc).
  if (rc != 0) {
    // posix_spawn reports a failed chdir and a failed exec alike; tell them
    // apart the way the user would look at it.
    if (!command.workDir.empty() && !isDirectory(command.workDir)) {
      return failf("chdir {}: {}", command.workDir, errnoText(rc));
    }
    return failf("fork/exec {}: {}", *path, errnoText(rc));
  }
  child.pid_ = pid;
  child.reaped_ = false;
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  // This Child's own process is killed and reaped first; other is left reaped with no descriptors,
  // so its destructor does nothing.
  release();
  pid_ = std::exchange(other.pid_, -1);
  inFd_ = std::exchange(other.inFd_, -1);
  outFd_ = std::exchange(other.outFd_, -1);
  errFd_ = std::exchange(other.errFd_, -1);
  pendingInput_ = std::move(other.pendingInput_);
  reaped_ = std::exchange(other.reaped_, true);
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  // Closing first lets a child blocked on its pipes see EOF or EPIPE; waitpid, retried on EINTR,
  // then removes the zombie.
  closeAll();
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
}

void Child::closeAll() {
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

Status Child::writeInputAndClose(std::string_view data) {
  if (inFd_ < 0) return fail("child has no input pipe");
  ::fcntl(inFd_, F_SETFL, ::fcntl(inFd_, F_GETFL) & ~O_NONBLOCK);
  const int err = writeToPipeErrno(inFd_, data);
  // Closed even after an error, so the child sees end of file; with pendingInput_ cleared, wait()
  // writes nothing.
  closeFd(inFd_);
  pendingInput_.clear();
  // A child that exits without reading all its input is not a failure of ours.
  if (err != 0 && err != EPIPE) return failf("write to child input: {}", errnoText(err));
  return {};
}

Status Child::signal(int signo) {
  // After reaping, the pid may name another process, so nothing is sent.
  if (reaped_ || pid_ <= 0) return fail("child already reaped");
  if (::kill(pid_, signo) < 0) return failf("kill: {}", errnoText(errno));
  return {};
}

Completion Child::wait() {
  Completion result;
  if (reaped_) {
    result.status = fail("child already reaped");
    return result;
  }
  {
    // Covers the loop's writes; on leaving the scope a SIGPIPE raised by writing to a vanished
    // reader is taken back and the mask restored.
    SigpipeBlock block;
    std::size_t inputOffset = 0;
    // An empty input is closed at once, so the child reads end of file without a POLLOUT pass.
    if (inFd_ >= 0 && pendingInput_.empty()) closeFd(inFd_);
    // Feeding and draining in one loop keeps a child that fills its output pipe from deadlocking
    // against a full input pipe; fds is rebuilt each pass from the descriptors still open.
    while (inFd_ >= 0 || outFd_ >= 0 || errFd_ >= 0) {
      pollfd fds[3];
      nfds_t n = 0;
      int* owners[3];
      if (inFd_ >= 0) {
        fds[n] = {inFd_, POLLOUT, 0};
        owners[n++] = &inFd_;
      }
      if (outFd_ >= 0) {
        fds[n] = {outFd_, POLLIN, 0};
        owners[n++] = &outFd_;
      }
      if (errFd_ >= 0) {
        fds[n] = {errFd_, POLLIN, 0};
        owners[n++] = &errFd_;
      }
      // A poll error other than EINTR leaves the loop; closeAll below drops whatever is still
      // open.
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        int& fd = *owners[i];
        if (&fd == &inFd_) {
          // With 100000 bytes pending and a pipe that takes 65536, the first write moves
          // inputOffset to 65536 and the next POLLOUT sends the remaining 34464.
          const std::string_view rest = std::string_view(pendingInput_).substr(inputOffset);
          const ssize_t w = ::write(fd, rest.data(), rest.size());
          if (w > 0) inputOffset += static_cast<std::size_t>(w);
          if (w < 0 && errno == EPIPE) block.brokenPipe();
          // EAGAIN and EINTR wait for the next POLLOUT; other errors, EPIPE included, close the
          // input and drop the rest.
          const bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
          if (failed || inputOffset == pendingInput_.size()) closeFd(fd);
          continue;
        }
        char buf[16384];
        // A hang-up reads 0 and closes the stream; the loop ends when all three descriptors are
        // -1.
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          (&fd == &errFd_ ? result.err : result.out).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          closeFd(fd);
        }
      }
    }
    pendingInput_.clear();
  }
  closeAll();

  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Set even when waitpid fails, so neither a later wait() nor the destructor waits again.
  reaped_ = true;
  if (got < 0) {
    result.status = failf("wait: {}", errnoText(errno));
    return result;
  }
  // exit(3) gives exitCode 3 and "exit status 3"; SIGKILL leaves exitCode -1 with "signal:
  // killed".
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.status = failf("exit status {}", result.exitCode);
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.status = fail(std::move(text));
  }
  return result;
}

// A start failure fills status only; exitCode stays -1 and out and err empty.
Completion run(const ProcessSpec& command) {
  auto child = start(command);
  if (!child) {
    Completion failed;
    failed.status = fail(child.error());
    return failed;
  }
  return child->wait();
}

}  // namespace tolvo::platform
