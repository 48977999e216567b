// The child-process harness that every end-to-end test stands on.
#include "support/harness.hpp"
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the script through /bin/sh -c, so every RunOptions field (stdin, working directory,
// environment, time limit) is checked against a real shell rather than a purpose-built child.
RunResult sh(const std::string& script, const RunOptions& options = {}) {
  return runProgram("/bin/sh", {"-c", script}, options);
}

TEST(Harness, CapturesStreamsStatusStdinAndWorkingDirectory) {
  TempDir dir;
  RunOptions o;
  o.stdinData = "fed\n";
  o.workDir = dir.path();
  // One run covers stdin, both streams, the working directory and the status: the script reads the
  // fed line into x, prints it on stdout, prints pwd on stderr and exits 3.
  RunResult r = sh("read x; echo \"out:$x\"; echo \"err:$(pwd)\" >&2; exit 3", o);
  EXPECT_EQ(r.out, "out:fed\n");
  EXPECT_EQ(r.err, "err:" + dir.path() + "\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.timedOut);
}

TEST(Harness, CleanEnvironmentWithTemporaryHomeRemovedAfterwards) {
  // Set in this test process only. If it shows up in the child's env listing, the child inherited
  // the parent environment. It is unset right after the run so later tests never see it.
  setenv("TOLVO_HARNESS_LEAK", "1", 1);
  RunOptions o;
  o.env = {{"EXTRA", "x"}, {"LANG", "C.UTF-8"}};
  RunResult r = sh("env | sort; test -d \"$HOME\" && echo home-exists", o);
  unsetenv("TOLVO_HARNESS_LEAK");
  EXPECT_THAT(r.out, Not(HasSubstr("TOLVO_HARNESS_LEAK")));
  EXPECT_THAT(r.out, HasSubstr("EXTRA=x\n"));
  EXPECT_THAT(r.out, HasSubstr("LANG=C.UTF-8\n"));
  EXPECT_THAT(r.out, HasSubstr("home-exists"));
  // HOME is cut out of the sorted env listing: 5 skips "HOME=", and the value runs to the next
  // newline. The script printed home-exists, so the directory existed during the run and must be
  // gone after it.
  std::string home = r.out.substr(r.out.find("HOME=") + 5);
  home = home.substr(0, home.find('\n'));
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
}

TEST(Harness, TimeLimitKillsTheChild) {
  RunOptions o;
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  // exec makes sleep the child process itself, so the 200 ms limit kills sleep with SIGKILL. The
  // line printed before the kill must still be captured. The 10 s bound shows the harness did not
  // wait out the 30 s sleep.
  RunResult r = sh("echo started; exec sleep 30", o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Harness, BackgroundChildOutputSignalAndWait) {
  // The TERM trap prints and exits 7. That lets the test tell a signal the child handled from a
  // kill.
  Background bg("/bin/sh", {"-c",
                            "trap 'echo got-term; exit 7' TERM; echo ready; echo note >&2; "
                            "while :; do sleep 0.05; done"});
  ASSERT_TRUE(bg.waitForOutput("ready", 5s, Background::Stream::Out)) << bg.err();
  ASSERT_TRUE(bg.waitForMatch("no+te", 5s, Background::Stream::Err));
  // A short wait for text that is never printed must come back false instead of blocking.
  EXPECT_FALSE(bg.waitForOutput("never", 50ms));
  EXPECT_TRUE(bg.running());
  ASSERT_TRUE(bg.signal(SIGTERM));
  auto end = bg.wait(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exitCode, 7);
  EXPECT_THAT(bg.out(), HasSubstr("got-term"));
  // After the child has been waited for, signal reports false.
  EXPECT_FALSE(bg.signal(SIGTERM));
  // A child that has ended cannot write what it has not written.
  EXPECT_FALSE(bg.waitForOutput("more", 5s));
}

TEST(Harness, BackgroundChildIsKilledWithTheObject) {
  pid_t pid;
  {
    Background bg("/bin/sh", {"-c", "echo up; exec sleep 30"});
    ASSERT_TRUE(bg.waitForOutput("up", 5s));
    pid = bg.pid();
    // A 20 ms wait yields no result while sleep runs. Leaving the scope then destroys bg, which
    // must end and reap the child, so kill(pid, 0) afterwards fails.
    EXPECT_FALSE(bg.wait(20ms).has_value());
  }
  // Reaped: the PID no longer names our child.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Harness, FreePortIsBindableOnLoopback) {
  int port = freePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
  ::close(fd);
}

}  // namespace
}  // namespace tolvo::testing
