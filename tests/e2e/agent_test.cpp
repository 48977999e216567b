// The one-shot agent commands through the built binary, against a fake
// dispatcher and a fake relay on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary root plus two fake HTTP servers, one for the dispatcher and one
// for the relay. Their recorded requests let a test show both what the binary sent and that it
// sent nothing at all.
class AgentTest : public ::testing::Test {
 protected:
  // Runs tolvo in the directory `dir` below a temporary root.
  RunResult agentIn(const std::string& dir, const std::vector<std::string>& args) {
    // Writing a placeholder file creates the whole directory chain. Slot detection reads the
    // working directory's path, and the binary can only be started in a directory that exists.
    root_.write(dir + "/.keep", "");
    RunOptions options;
    options.workDir = root_.file(dir);
    // The host name is pinned to one that names no slot, so the outcome rests on the directory
    // alone. A pod-shaped host name would take precedence, as APodsHostNameWinsOverTheDirectory
    // shows.
    useHostName(options, "workstation");
    return runTolvo(args, options);
  }

  // Every relative path in these tests resolves below this root, so error messages that quote the
  // current path can be rebuilt from root_.file().
  TempDir root_{"tolvo-agent"};
  FakeHttpServer dispatcher_;
  FakeHttpServer relay_;
};

// The output is two shell assignments, one per line. The slot is found from a directory two levels
// above the working directory, so any enclosing component counts, not just the last one.
TEST_F(AgentTest, SlotInfoFromTheWorktreeDirectory) {
  RunResult r = agentIn("tolvo-slot-3/src/pkg", {"agent", "slot-info"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot=tolvo-slot-3\nport=20001\n");

  // The shell sees two assignments.
  RunOptions options;
  // The shell check runs one level higher than the first run, still inside tolvo-slot-3.
  options.workDir = root_.file("tolvo-slot-3/src");
  useHostName(options, "workstation");
  // The -c script gets tolvoPath() as $0, so "$0" agent slot-info runs the binary, and eval turns
  // its two lines into $slot and $port. This only works if the output is valid shell with nothing
  // that needs quoting.
  RunResult sh = runProgram(
      "/bin/sh", {"-c", "eval $(\"$0\" agent slot-info) && echo \"[$slot] [$port]\"", tolvoPath()},
      options);
  EXPECT_EQ(sh.exitCode, 0) << sh.err;
  EXPECT_EQ(sh.out, "[tolvo-slot-3] [20001]\n");

  // Two slot-shaped components appear here, and the deepest one, kube-slot-5, wins. Like
  // kube-slot-7 below, it reports port 19999.
  EXPECT_EQ(agentIn("w/tolvo-slot-2/build/kube-slot-5", {"agent", "slot-info"}).out,
            "slot=kube-slot-5\nport=19999\n");
}

// Even inside tolvo-slot-3, the host name kube-slot-7-0 decides the slot. The slot comes out as
// kube-slot-7, without the trailing -0.
TEST_F(AgentTest, APodsHostNameWinsOverTheDirectory) {
  root_.write("tolvo-slot-3/.keep", "");
  RunOptions options;
  options.workDir = root_.file("tolvo-slot-3");
  useHostName(options, "kube-slot-7-0");
  RunResult r = runTolvo({"agent", "slot-info"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot=kube-slot-7\nport=19999\n");
}

// TOLVO_SLOT names the same slot the directory would give. Yet the port becomes 19999, not the
// 20001 that the directory alone produced in the first test.
TEST_F(AgentTest, SlotInfoFromTheEnvironmentWinsWithTheFirstSlotsPort) {
  root_.write("tolvo-slot-3/.keep", "");
  RunOptions options;
  options.workDir = root_.file("tolvo-slot-3");
  options.env = {{"TOLVO_SLOT", "tolvo-slot-3"}};
  RunResult r = runTolvo({"agent", "slot-info"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot=tolvo-slot-3\nport=19999\n");
}

// The slot-info error carries the absolute working path. Both done and opened-pr wrap that same
// text behind the --slot prefix.
TEST_F(AgentTest, OutsideAnySlotTheCommandsThatNeedANameFail) {
  const std::string dir = root_.file("plain");
  const std::string pathError =
      "not inside a tolvo-slot-N or kube-slot-N worktree (current path: " + dir + ")";
  expectFailure(agentIn("plain", {"agent", "slot-info"}), pathError);
  const std::string noSlot = "--slot not set and could not auto-detect from path: " + pathError;
  expectFailure(agentIn("plain", {"agent", "done", "--dispatcher-url", dispatcher_.url()}), noSlot);
  expectFailure(
      agentIn("plain", {"agent", "opened-pr", "5", "--dispatcher-url", dispatcher_.url()}), noSlot);
  // No request reached the dispatcher, so a missing slot is caught before any network call.
  EXPECT_TRUE(dispatcher_.requests().empty());
}

// done posts a one-field JSON object naming the slot to /slot/free and reports the slot it freed.
TEST_F(AgentTest, DoneFreesTheSlotAtTheDispatcher) {
  RunResult r = agentIn("tolvo-slot-4", {"agent", "done", "--dispatcher-url", dispatcher_.url()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot tolvo-slot-4 marked free\n");
  auto sent = dispatcher_.requests("POST", "/slot/free");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"slot":"tolvo-slot-4"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // An explicit --slot wins; an empty one means auto-detect.
  EXPECT_EQ(agentIn("tolvo-slot-4", {"agent", "done", "--slot", "kube-slot-2", "--dispatcher-url",
                                     dispatcher_.url()})
                .out,
            "slot kube-slot-2 marked free\n");
  // "--slot=" passes an empty value, which falls back to detection from the directory rather than
  // sending an empty slot.
  EXPECT_EQ(
      agentIn("tolvo-slot-4", {"agent", "done", "--slot=", "--dispatcher-url", dispatcher_.url()})
          .out,
      "slot tolvo-slot-4 marked free\n");
  // Recorded requests accumulate across all three runs. Index 1 is the run with the explicit
  // --slot kube-slot-2.
  sent = dispatcher_.requests("POST", "/slot/free");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].body, R"({"slot":"kube-slot-2"})");
}

TEST_F(AgentTest, DoneReportsTheDispatchersRefusal) {
  dispatcher_.on("POST", "/slot/free", {.status = 404, .body = "unknown slot\n"});
  RunResult r =
      runTolvo({"agent", "done", "--slot", "ghost", "--dispatcher-url", dispatcher_.url()});
  // The message repeats the status and the dispatcher's body verbatim, trailing newline included,
  // behind the "notifying dispatcher:" prefix.
  expectFailure(r, "notifying dispatcher: HTTP 404: unknown slot\n");

  // Nothing is listening on this port, so the connection is refused rather than answered.
  const int closedPort = freePort();
  RunResult refused = runTolvo({"agent", "done", "--slot", "s", "--dispatcher-url",
                                "http://127.0.0.1:" + std::to_string(closedPort)});
  EXPECT_EQ(refused.exitCode, 1);
  // Only the prefix, which quotes the full /slot/free URL, and the "connection refused" phrase are
  // checked. The rest of the text comes from the system's error.
  EXPECT_THAT(refused.err, StartsWith("Error: notifying dispatcher: Post \"http://127.0.0.1:" +
                                      std::to_string(closedPort) + "/slot/free\": "));
  EXPECT_THAT(refused.err, HasSubstr("connection refused"));
}

TEST_F(AgentTest, OpenedPRRecordsTheNumber) {
  RunResult r = runTolvo({"agent", "opened-pr", "180", "--slot", "tolvo-slot-3", "--dispatcher-url",
                          dispatcher_.url()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot tolvo-slot-3 recorded opened PR #180\n");
  auto sent = dispatcher_.requests("POST", "/slot/opened-pr");
  ASSERT_EQ(sent.size(), 1u);
  // The body puts pr first as a JSON number, not a string, then the slot.
  EXPECT_EQ(sent[0].body, R"({"pr":180,"slot":"tolvo-slot-3"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(AgentTest, OpenedPRRefusesBadNumbersAndReportsRefusalsUnprefixed) {
  // Zero, a negative number, text, a number with trailing garbage and an empty string are all
  // rejected with the argument quoted back. None of them may reach the dispatcher.
  for (const char* bad : {"0", "abc", "-4", "12x", ""}) {
    SCOPED_TRACE(bad);
    // "--" lets "-4" through as the argument rather than a flag.
    expectFailure(runTolvo({"agent", "opened-pr", "--slot", "s", "--dispatcher-url",
                            dispatcher_.url(), "--", bad}),
                  std::string("pr must be a positive integer, got \"") + bad + "\"");
  }
  EXPECT_TRUE(dispatcher_.requests().empty());

  // Without the positional argument, the argument parser rejects the call before the value check
  // runs.
  expectFailure(runTolvo({"agent", "opened-pr", "--slot", "s"}), "accepts 1 arg(s), received 0");

  // Here the refusal text starts at "HTTP 400". The dispatcher's body, newline included, is passed
  // on verbatim.
  dispatcher_.on("POST", "/slot/opened-pr", {.status = 400, .body = "slot and pr are required\n"});
  expectFailure(
      runTolvo({"agent", "opened-pr", "7", "--slot", "s", "--dispatcher-url", dispatcher_.url()}),
      "HTTP 400: slot and pr are required\n");
}

// register sends the record to the relay as a POST and deregister as a DELETE, both to /register.
// deregister is given no --repo, so it uses the repository the binary falls back to, and its
// record has no branch because none was given.
TEST_F(AgentTest, RegisterAndDeregisterSendTheRecordToTheRelay) {
  const std::string url = "http://127.0.0.1:20001/wakeup";
  RunResult reg = runTolvo({"agent", "register", "--relay", relay_.url(), "--issue", "12",
                            "--branch", "feat/x", "--url", url, "--repo", "o/r"});
  EXPECT_EQ(reg.exitCode, 0) << reg.err;
  EXPECT_EQ(reg.out, "registered: relay=" + relay_.url() + " repo=o/r url=" + url + "\n");

  RunResult dereg =
      runTolvo({"agent", "deregister", "--relay", relay_.url(), "--issue", "12", "--url", url});
  EXPECT_EQ(dereg.exitCode, 0) << dereg.err;
  EXPECT_EQ(dereg.out,
            "deregistered: relay=" + relay_.url() + " repo=marrick/tolvo url=" + url + "\n");

  // Method and path together keep the two verbs apart, since both share the /register path.
  auto posts = relay_.requests("POST", "/register");
  auto deletes = relay_.requests("DELETE", "/register");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(deletes.size(), 1u);
  // Field order in the JSON body is repo, issue, branch, url, with issue as a number.
  EXPECT_EQ(posts[0].body,
            R"({"repo":"o/r","issue":12,"branch":"feat/x","url":"http://127.0.0.1:20001/wakeup"})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(deletes[0].body,
            R"({"repo":"marrick/tolvo","issue":12,"url":"http://127.0.0.1:20001/wakeup"})");
  EXPECT_EQ(deletes[0].header("Content-Type"), "application/json");
}

// Both verbs need either an issue or a branch, even with --all. They also need --url, and each
// check fails before any request is made.
TEST_F(AgentTest, RegisterChecksItsFlagsBeforeCallingTheRelay) {
  for (const char* verb : {"register", "deregister"}) {
    SCOPED_TRACE(verb);
    expectFailure(
        runTolvo({"agent", verb, "--relay", relay_.url(), "--all", "--url", "http://x/w"}),
        "one of --issue or --branch is required");
    expectFailure(runTolvo({"agent", verb, "--relay", relay_.url(), "--branch", "main"}),
                  std::string("--url is required for ") + verb);
  }
  EXPECT_TRUE(relay_.requests().empty());
}

// The relay's bodies come back verbatim, including the leading and trailing spaces of " boom ",
// and the messages are prefixed by the verb.
TEST_F(AgentTest, RelayRefusalsAndTrailingSlashes) {
  relay_.on("POST", "/register", {.status = 404, .body = "no such repo\n"});
  relay_.on("DELETE", "/register", {.status = 500, .body = " boom "});
  expectFailure(runTolvo({"agent", "register", "--relay", relay_.url(), "--issue", "3", "--url",
                          "http://127.0.0.1:1/wakeup"}),
                "registering: relay returned HTTP 404: no such repo\n");
  expectFailure(runTolvo({"agent", "deregister", "--relay", relay_.url(), "--issue", "3", "--url",
                          "http://127.0.0.1:1/wakeup"}),
                "deregistering: relay returned HTTP 500:  boom ");

  // Each of 200, 201 and 204 is registered for the doubled-slash path. Whichever answer the fake
  // gives, all three runs below must count it as success.
  for (int status : {200, 201, 204}) {
    relay_.on("POST", "//register", {.status = status});
  }
  for (int i = 0; i < 3; ++i) {
    RunResult r = runTolvo({"agent", "register", "--relay", relay_.url() + "/", "--branch", "b",
                            "--url", "http://127.0.0.1:1/wakeup"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // A relay URL ending in "/" gives "//register", so the binary joins the URL and path without
  // trimming the slash.
  EXPECT_EQ(relay_.requests("POST", "//register").size(), 3u);
}

}  // namespace
}  // namespace tolvo::testing
