/*
 * Starts child processes through run and start and checks what the child gets and what comes back.
 * ProcessSpec holds argv, optional input, extra environment, working directory and where stdout
 * and stderr go; Completion holds the exit code, the captured text and a status whose error words
 * match Go's exec messages. RedirectFd points this process's own descriptor 1 or 2 at a temp file
 * so that output passed through can be read back. Separate tests cover plainCommandWords, which
 * says when a command line could run without the shell, and FakeProgram, which puts a recording
 * program first on PATH.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_program.hpp"

namespace tolvo::platform {
namespace {

using ::testing::HasSubstr;

// Both streams are captured so a test can compare out and err; callers then change other fields of
// the returned spec.
ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  spec.out = Sink::Capture;
  spec.err = Sink::Capture;
  return spec;
}

// Points one of this process's standard descriptors at a file for the
// lifetime of the object, to see what a child writes through it.
class RedirectFd {
 public:
  // mkstemp replaces the XXXXXX in name, so path_ is copied only after the call; dup saves the
  // real descriptor before dup2 points fd_ at the file.
  explicit RedirectFd(int fd) : fd_(fd) {
    char name[] = "/tmp/tolvo-redirect-XXXXXX";
    file_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  // Restoring first puts the real descriptor back before the temp file is closed and removed.
  ~RedirectFd() {
    restore();
    ::close(file_);
    ::unlink(path_.c_str());
  }
  // saved_ at -1 marks the descriptor as already restored, so a test may restore early and the
  // destructor then only closes and removes the file.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  // Reads the file back by its path, so it sees everything the child wrote through the shared
  // descriptor.
  std::string content() const {
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_;
  int file_;
  int saved_;
  std::string path_;
};

TEST(Process, CapturesEachStreamSeparately) {
  Completion c = run(shell("printf out; printf err >&2"));
  ASSERT_TRUE(c.ok()) << c.status.error().message();
  EXPECT_EQ(c.exitCode, 0);
  EXPECT_EQ(c.out, "out");
  EXPECT_EQ(c.err, "err");
}

TEST(Process, CombinedCaptureKeepsWriteOrder) {
  // With combineOutput set, the stderr lines must appear in out between the stdout lines in the
  // order they were written, and err stays empty.
  ProcessSpec spec = shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo 5");
  spec.combineOutput = true;
  Completion c = run(spec);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.out, "1\n2\n3\n4\n5\n");
  EXPECT_EQ(c.err, "");
}

// With no sinks set, each stream goes straight to this process's matching descriptor; with out set
// to ParentStderr, the child's stdout goes to descriptor 2 as well.
TEST(Process, PassThroughAndStdoutToParentStderr) {
  {
    RedirectFd out(1);
    RedirectFd err(2);
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf to-out; printf to-err >&2"};
    Completion c = run(spec);
    // Restoring before the assertions lets a failure message reach the real descriptors instead of
    // the temp files.
    out.restore();
    err.restore();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(out.content(), "to-out");
    EXPECT_EQ(err.content(), "to-err");
  }
  {
    RedirectFd out(1);
    RedirectFd err(2);
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf a; printf b >&2"};
    spec.out = Sink::ParentStderr;
    Completion c = run(spec);
    out.restore();
    err.restore();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(out.content(), "");
    EXPECT_EQ(err.content(), "ab");
  }
}

TEST(Process, FeedsInputWhileDrainingOutput) {
  // More than a pipe holds in both directions: feeding and draining must
  // interleave or the child and we would wait on each other.
  std::string input;
  // Adds numbered lines until the input passes one million bytes, far more than a pipe holds.
  for (int i = 0; input.size() < 1'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.input = input;
  spec.out = Sink::Capture;
  Completion c = run(spec);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.out, input);

  // Without input the child reads an empty /dev/null rather than our stdin.
  ProcessSpec noInput;
  noInput.argv = {"cat"};
  noInput.out = Sink::Capture;
  Completion empty = run(noInput);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.out, "");

  // A child that exits without reading its input is not an error.
  ProcessSpec ignoresInput = shell("exit 0");
  // A million bytes that the child never reads, so run must not treat a failed write of its input
  // as an error.
  ignoresInput.input = std::string(1'000'000, 'x');
  EXPECT_TRUE(run(ignoresInput).ok());
}

TEST(Process, EnvironmentAddsAndOverrides) {
  ::setenv("TOLVO_PROC_TEST_OLD", "inherited", 1);
  ::setenv("TOLVO_PROC_TEST_KEEP", "kept", 1);
  ProcessSpec spec = shell(
      "echo "
      "\"$TOLVO_PROC_TEST_OLD|$TOLVO_PROC_TEST_NEW|$TOLVO_PROC_TEST_KEEP|${TOLVO_PROC_TEST_EMPTY-"
      "unset}\"; "
      "env | grep -c '^TOLVO_PROC_TEST_OLD='");
  // OLD replaces the inherited value, NEW is added, KEEP is inherited unchanged, and EMPTY is set
  // to "", so ${...-unset} prints nothing; grep -c printing 1 shows OLD appears only once in the
  // child's environment.
  spec.env = {{"TOLVO_PROC_TEST_OLD", "replaced"},
              {"TOLVO_PROC_TEST_NEW", "added"},
              {"TOLVO_PROC_TEST_EMPTY", ""}};
  Completion c = run(spec);
  ::unsetenv("TOLVO_PROC_TEST_OLD");
  ::unsetenv("TOLVO_PROC_TEST_KEEP");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.out, "replaced|added|kept|\n1\n");
}

TEST(Process, FailuresAreWordedAsGoWordsThem) {
  Completion exit3 = run(shell("echo partial; exit 3"));
  ASSERT_FALSE(exit3.ok());
  EXPECT_EQ(exit3.status.error().message(), "exit status 3");
  EXPECT_EQ(exit3.exitCode, 3);
  EXPECT_EQ(exit3.out, "partial\n");

  // $$ is the shell's own pid, so the shell sends SIGTERM to itself; exitCode is -1 when a signal
  // ended the child.
  Completion killed = run(shell("kill -TERM $$"));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.status.error().message(), "signal: terminated");
  EXPECT_EQ(killed.exitCode, -1);

  ProcessSpec missing;
  missing.argv = {"tolvo-no-such-program"};
  Completion notFound = run(missing);
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(notFound.status.error().message(),
            "exec: \"tolvo-no-such-program\": executable file not found in $PATH");
  // start also reports the missing program as a failure, not only run.
  EXPECT_FALSE(start(missing));

  // mkstemp creates the file with mode 0600, with no execute bit, so exec fails with permission
  // denied.
  char plainFile[] = "/tmp/tolvo-plain-XXXXXX";
  const int fd = ::mkstemp(plainFile);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ProcessSpec notExecutable;
  notExecutable.argv = {plainFile};
  Completion denied = run(notExecutable);
  ::unlink(plainFile);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.status.error().message(),
            std::string("fork/exec ") + plainFile + ": permission denied");

  ProcessSpec badDir = shell("pwd");
  badDir.workDir = "/tolvo-no-such-dir";
  Completion chdirFailed = run(badDir);
  ASSERT_FALSE(chdirFailed.ok());
  EXPECT_EQ(chdirFailed.status.error().message(),
            "chdir /tolvo-no-such-dir: no such file or directory");
}

TEST(Process, WorkingDirectory) {
  ProcessSpec spec = shell("pwd");
  spec.workDir = "/usr";
  Completion c = run(spec);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.out, "/usr\n");
}

// Hex mask of a "SigXxx:" line of /proc/self/status as the child sees it.
std::uint64_t childSignalMask(const std::string& status, const std::string& field) {
  // Gives all bits set when the field is missing, so both checks below fail instead of passing on
  // an odd status; otherwise it parses the hex text after "field:", and strtoull skips the tab in
  // between.
  const auto at = status.find(field + ":");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // This process ignores SIGPIPE and blocks SIGTERM and SIGINT; ignored signals and the blocked
  // mask both survive exec, so the child starting with SIGPIPE not ignored and nothing blocked
  // shows run resets them.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  ProcessSpec spec;
  spec.argv = {"cat", "/proc/self/status"};
  spec.out = Sink::Capture;
  Completion c = run(spec);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(c.ok());
  // In the /proc masks, signal n is bit n-1.
  const std::uint64_t pipeBit = std::uint64_t{1} << (SIGPIPE - 1);
  EXPECT_EQ(childSignalMask(c.out, "SigIgn") & pipeBit, 0u) << c.out;
  EXPECT_EQ(childSignalMask(c.out, "SigBlk"), 0u) << c.out;

  // So a writer into a closed pipe dies quietly of SIGPIPE instead of
  // complaining about EPIPE.
  ::sigaction(SIGPIPE, &ignore, &previous);
  // head exits after one byte; with SIGPIPE at its default, yes dies quietly, so err stays empty,
  // but if the child had inherited the ignore, yes would get EPIPE and print an error.
  Completion pipeline = run(shell("yes | head -c 1 >/dev/null; echo done"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(pipeline.ok());
  EXPECT_EQ(pipeline.out, "done\n");
  EXPECT_EQ(pipeline.err, "");
}

TEST(Process, ChildGetsNoDescriptorButTheStandardStreams) {
  // Left open across exec on purpose, as a careless library would.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Descriptor 57 has no close-on-exec flag; the child prints which of 0, 1, 2 and 57 exist under
  // /proc/$$/fd, and only the three standard ones may appear.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  Completion c =
      run(shell("for fd in 0 1 2 57; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; exit 0"));
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(c.ok()) << c.err;
  EXPECT_EQ(c.out, "0\n1\n2\n");
}

TEST(Process, AsynchronousStartFeedWaitAndKill) {
  ProcessSpec spec = shell("cat; exit 4");
  // input is set, though empty, and the body is then given to the running child through
  // writeInputAndClose, which cat copies to out.
  spec.input = "";
  auto child = start(spec);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_GT(child->pid(), 0);
  ASSERT_TRUE(child->writeInputAndClose("body on stdin"));
  Completion c = child->wait();
  EXPECT_EQ(c.exitCode, 4);
  EXPECT_EQ(c.status.error().message(), "exit status 4");
  EXPECT_EQ(c.out, "body on stdin");

  // Dropping a child that was never waited for kills and reaps it.
  ProcessSpec sleeper;
  sleeper.argv = {"sleep", "30"};
  pid_t pid = 0;
  {
    auto s = start(sleeper);
    ASSERT_TRUE(s);
    pid = s->pid();
    // Signal 0 only checks that the pid exists; a zombie still answers, so ESRCH after the handle
    // is gone shows the child was both killed and reaped.
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A signal sent through the handle ends the child.
  auto s = start(sleeper);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->signal(SIGKILL));
  EXPECT_EQ(s->wait().status.error().message(), "signal: killed");
}

TEST(Process, PlainCommandWordsOnlyWhereTheShellWouldJustRunThem) {
  using Words = std::vector<std::string>;
  // nullopt means the line must go through the shell; words come back only for plain blank- or
  // tab-separated words with none of the shell's special characters, no leading assignment and a
  // first word that is not one the shell handles itself, such as echo, cd or exit.
  const std::pair<std::string_view, std::optional<Words>> cases[] = {
      {"touch /tmp/ran", Words{"touch", "/tmp/ran"}},
      {"  /opt/bin/notify\t--slot=3  -v ", Words{"/opt/bin/notify", "--slot=3", "-v"}},
      {"tee a,b:c@d%e+f_g.h", Words{"tee", "a,b:c@d%e+f_g.h"}},
      {"dd of=out", Words{"dd", "of=out"}},
      // Anything the shell would expand, redirect, split or interpret.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"cat > out", std::nullopt},
      {"a; b", std::nullopt},
      {"a && b", std::nullopt},
      {"a | b", std::nullopt},
      {"echo $HOME", std::nullopt},
      {"ls *.txt", std::nullopt},
      {"ls ~", std::nullopt},
      {"say 'two words'", std::nullopt},
      {"say \"x\"", std::nullopt},
      {"a\\ b", std::nullopt},
      {"run # comment", std::nullopt},
      {"a\nb", std::nullopt},
      {"sleep 1 &", std::nullopt},
      {"(sub)", std::nullopt},
      // An assignment, or a word the shell handles itself.
      {"FOO=1 run", std::nullopt},
      {"exit 3", std::nullopt},
      {"cd /tmp", std::nullopt},
      {"echo hi", std::nullopt},
      {"exec prog", std::nullopt},
      {". ./env", std::nullopt},
      {"if", std::nullopt},
  };
  for (const auto& [command, words] : cases) {
    EXPECT_EQ(plainCommandWords(command), words) << command;
  }
}

TEST(Process, FakeProgramRecordsCallsAndReplays) {
  testing::FakeProgram kubectl("kubectl");
  // Every call gets the default reply except call 2, which the second run gets, so calls are
  // counted from 1.
  kubectl.setReply({.out = "default out", .err = "", .exitCode = 0});
  kubectl.setReplyForCall(2, {.out = "", .err = "boom\n", .exitCode = 2});
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", kubectl.pathWithFakeFirst().c_str(), 1);

  // Quotes, a line break and $HOME must reach the fake unchanged, which shows argv is passed on
  // without a shell in between.
  const std::string script = "echo 'quoted'\nline two $HOME";
  ProcessSpec spec;
  spec.argv = {"kubectl", "-n", "ns", "exec", "statefulset/keycloak", "--", "bash", "-c", script};
  spec.out = Sink::Capture;
  spec.err = Sink::Capture;
  spec.workDir = "/tmp";
  Completion first = run(spec);
  // The empty argument must be kept as a word of its own in the record.
  spec.argv = {"kubectl", "", "last"};
  Completion second = run(spec);
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.out, "default out");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status.error().message(), "exit status 2");
  EXPECT_EQ(second.err, "boom\n");

  // The recorded argv leaves out the program name itself.
  const auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-n", "ns", "exec", "statefulset/keycloak",
                                                     "--", "bash", "-c", script}));
  EXPECT_EQ(calls[0].workDir, "/tmp");
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"", "last"}));
}

}  // namespace
}  // namespace tolvo::platform
