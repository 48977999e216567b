// The built dispatcher when what it depends on misbehaves: a relay that is
// down or refuses, a forge that fails or hangs on acknowledgements, a Matrix
// homeserver that errs inside the sync loop, a state file that cannot be
// written, a slot too slow to answer, slow clients at shutdown, and a port
// that another dispatcher holds. Each test asserts what an operator would
// see: the exit status, the log line, what reached the slots and the files.
#include "dispatcher/dispatcher.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/dispatcher_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_matrix.hpp"
#include "support/harness.hpp"
#include "support/json.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::int64_t busyIssue(const platform::Json& slots, const std::string& name) {
  const auto& s = slots[name];
  if (s.value("status", "") != "busy") return -1;
  return s.value("assigned_issue", std::int64_t{0});
}

TEST(DispatcherFaults, RelayDownOrFailingAtStartEndsTheCommandBeforeServing) {
  SlotListener a("a");
  FakeHttpServer failing;
  failing.on("POST", "/register", {.status = 500, .body = "relay broken\n"});
  const std::string downURL = "http://127.0.0.1:" + std::to_string(freePort());
  struct Case {
    std::string relay;
    std::string error;
  } cases[] = {
      {downURL, "Error: registering with relay: Post \"" + downURL +
                    "/register\": connect: connection "
                    "refused\n"},
      {failing.url(), "Error: registering with relay: relay returned HTTP 500: relay broken\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    DispatcherProcess d;
    auto args = d.args(freePort(), {a.flag()}, {"--relay", c.relay});
    auto r = runTolvo(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, Not(HasSubstr("dispatcher: listening on")));
  }
  EXPECT_EQ(failing.requests("POST", "/register").size(), 1u);
}

TEST(DispatcherFaults, RelayGoneAtRefreshIsLoggedAndServiceRunsOn) {
  SlotListener a("a");
  auto relay = std::make_unique<FakeHttpServer>();
  relay->on("POST", "/register", {.status = 201});
  const std::string relayURL = relay->url();
  DispatcherProcess d;
  ASSERT_TRUE(d.start({a.flag()}, {"--relay", relayURL, "--relay-refresh", "200ms"}));
  // A refresh that succeeds repeats the registration unchanged.
  ASSERT_TRUE(d.process().waitForOutput(
      "dispatcher: relay registration refreshed relay=" + relayURL + " url=http://", 5s))
      << d.process().err();
  auto registrations = relay->requests("POST", "/register");
  ASSERT_GE(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].body, registrations[0].body);

  relay.reset();  // nothing listens there any more
  ASSERT_TRUE(d.process().waitForOutput("dispatcher: relay re-register failed: Post \"" + relayURL +
                                            "/register\": connect: connection refused",
                                        5s))
      << d.process().err();
  auto health = d.call("GET", "/healthz", "", 2s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(d.comment(3, "/claude carry on"), 200);
  ASSERT_TRUE(a.waitForDispatches(1));
  EXPECT_EQ(busyIssue(d.slots(), "a"), 3);

  // The deregistration fails the same way; the stop is still clean.
  ASSERT_TRUE(d.process().signal(SIGTERM));
  auto end = d.process().wait(5s);
  ASSERT_TRUE(end) << d.process().err();
  EXPECT_EQ(end->exitCode, 0) << d.process().err();
  EXPECT_THAT(d.process().err(), HasSubstr("dispatcher: deregister failed: Delete \"" + relayURL +
                                           "/register\": connect: connection refused"));
}

TEST(DispatcherFaults, FailedOrHangingAcknowledgementLeavesTheAssignmentStanding) {
  SlotListener a("a");
  SlotListener b("b");
  DispatcherProcess d;
  // Issue 1's comment is refused, issue 2's hangs past the 10-second limit.
  d.forge().onRequest([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.path.ends_with("/issues/1/comments")) return FakeAnswer{.status = 500, .body = "boom\n"};
    if (r.path.ends_with("/issues/2/comments")) {
      return FakeAnswer{.status = 201, .body = "{}", .delay = 20s};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(d.start({a.flag(), b.flag()}));

  EXPECT_EQ(d.comment(1, "/claude first"), 200);
  EXPECT_THAT(d.process().err(),
              HasSubstr("dispatcher: post ack comment failed: Forgejo returned HTTP 500: boom\n"));
  const std::string first = busyIssue(d.slots(), "a") == 1 ? "a" : "b";
  const std::string second = first == "a" ? "b" : "a";
  EXPECT_EQ(busyIssue(d.slots(), first), 1);

  std::atomic<int> hungStatus{-1};
  std::thread hung([&] { hungStatus = d.comment(2, "/claude second"); });
  ASSERT_TRUE(
      d.forge().waitForRequests(1, "POST", "/api/v1/repos/marrick/tolvo/issues/2/comments", 10s));
  // While the comment hangs, the service answers and shows the assignment.
  const auto asked = Clock::now();
  auto health = d.call("GET", "/healthz", "", 2s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(busyIssue(d.slots(), second), 2);
  EXPECT_EQ(hungStatus.load(), -1);  // the /wakeup caller waits for the comment
  hung.join();
  EXPECT_EQ(hungStatus.load(), 200);
  EXPECT_THAT(d.process().err(),
              HasSubstr("dispatcher: post ack comment failed: Post \"" + d.forge().url() +
                        "/api/v1/repos/marrick/tolvo/issues/2/comments\": timeout: no complete "
                        "answer within 10s"));

  auto saved = decodeState(d.readState());
  ASSERT_TRUE(saved) << d.readState();
  EXPECT_EQ(saved->slots[first].assignedIssue, 1);
  EXPECT_EQ(saved->slots[second].assignedIssue, 2);
  EXPECT_EQ(a.dispatches().size() + b.dispatches().size(), 2u);
}

// A homeserver that follows the since token like a real one: an answer holds
// the messages after the token it was given, so a failed sync loses nothing
// and a repeated token repeats nothing. Faults queued with fail() replace the
// next answers that would have carried messages.
class FlakyHomeserver {
 public:
  FlakyHomeserver() {
    server_.on("GET", "/_matrix/client/v3/account/whoami",
               {.status = 200, .body = R"({"user_id":"@dispatcher:x"})"});
    server_.onRequest([this](const RecordedRequest& r) -> std::optional<FakeAnswer> {
      if (r.path != "/_matrix/client/v3/sync") return std::nullopt;
      return answer(r.query);
    });
  }
  std::string url() const { return server_.url(); }
  void say(const std::string& text) {
    std::lock_guard lock(mu_);
    messages_.push_back(text);
  }
  void fail(FakeAnswer fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
  }
  std::size_t faultsLeft() {
    std::lock_guard lock(mu_);
    return faults_.size();
  }

 private:
  FakeAnswer answer(const std::string& query) {
    std::size_t from = 0;
    if (auto at = query.find("since=s"); at != std::string::npos) {
      from = std::stoul(query.substr(at + 7));
    } else {
      // The initial sync: history is not delivered, so hand out a token past it.
      std::lock_guard lock(mu_);
      return {.status = 200,
              .body = R"({"next_batch":"s)" + std::to_string(messages_.size()) + R"("})"};
    }
    std::unique_lock lock(mu_);
    if (from >= messages_.size()) {
      // Nothing new: hold the poll a little, as a server does, then answer empty.
      lock.unlock();
      std::this_thread::sleep_for(20ms);
      return {.status = 200, .body = R"({"next_batch":"s)" + std::to_string(from) + R"("})"};
    }
    if (!faults_.empty()) {
      FakeAnswer fault = std::move(faults_.front());
      faults_.pop_front();
      return fault;
    }
    std::vector<platform::Json> events;
    for (std::size_t i = from; i < messages_.size(); ++i) {
      events.push_back(matrixText("@alice:x", messages_[i]));
    }
    return {.status = 200,
            .body = syncBody("s" + std::to_string(messages_.size()), {{"!room:x", events}})};
  }

  FakeHttpServer server_;
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
  std::deque<FakeAnswer> faults_;      // guarded by mu_
};

TEST(DispatcherFaults, MatrixSyncErrorsNeitherLoseNorRepeatRequests) {
  SlotListener a("a");
  FlakyHomeserver hs;
  DispatcherProcess d;
  ASSERT_TRUE(d.start({a.flag()}, {"--matrix-sync-token", "sync-secret", "--matrix-homeserver",
                                   hs.url(), "--matrix-retry", "100ms"}));
  ASSERT_TRUE(d.process().waitForOutput("matrix sync: initial sync complete, entering loop", 5s))
      << d.process().err();

  const FakeAnswer faults[] = {
      {.status = 401, .body = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid token"})"},
      {.status = 429, .body = R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":150})"},
      {.status = 500, .body = "internal error\n"},
      {.status = 200, .body = "{\"next_batch\": \"s9"},  // cut short: not JSON
  };
  int sent = 0;
  for (const auto& fault : faults) {
    hs.fail(fault);
    for (int i = 0; i < 2; ++i) hs.say("!claude job " + std::to_string(++sent));
    // Each round's messages arrive only after the fault was answered.
    ASSERT_TRUE(a.waitForDispatches(static_cast<std::size_t>(sent), 10s)) << d.process().err();
    EXPECT_EQ(hs.faultsLeft(), 0u);
  }
  std::this_thread::sleep_for(300ms);  // room for a repeated delivery to show

  std::map<std::string, int> seen;
  for (const auto& dispatch : a.dispatches()) ++seen[dispatch.value("intent", "")];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(sent));
  for (int i = 1; i <= sent; ++i) EXPECT_EQ(seen["job " + std::to_string(i)], 1) << i;
  const std::string log = d.process().err();
  // The line names the usual wait, whatever --matrix-retry says.
  const std::string syncError = "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: ";
  for (const std::string& cause :
       {syncError + "HTTP 401: " + faults[0].body, syncError + "HTTP 429: " + faults[1].body,
        syncError + "HTTP 500: internal error",
        std::string("matrix sync: sync error: parsing "
                    "sync response: ")}) {
    EXPECT_THAT(log, HasSubstr(cause + (cause.ends_with(": ") ? "" : " — retrying in 5s")));
  }
  EXPECT_THAT(log, Not(HasSubstr("matrix sync exited")));
}

// Runs tolvo under a file-size limit of `kib` KiB: a write past it fails
// (or, where SIGXFSZ is not ignored, ends the process).
std::vector<std::string> fileSizeLimit(int kib) {
  return {"/bin/bash", "-c", "ulimit -f " + std::to_string(kib) + " && exec \"$0\" \"$@\""};
}

TEST(DispatcherFaults, StateFileWriteErrorKeepsThePreviousFileWhole) {
  SlotListener a("a");
  DispatcherProcess d;
  ASSERT_TRUE(d.start({a.flag()}, {}, {}, fileSizeLimit(16)));
  EXPECT_EQ(d.comment(1, "/claude small"), 200);
  const std::string before = d.readState();
  ASSERT_TRUE(decodeState(before)) << before;

  // Queued with a 20 KiB request text, the state no longer fits: the
  // request stands, but its caller hears that it is not saved.
  EXPECT_EQ(d.comment(2, "/claude " + std::string(20 * 1024, 'x')), 503);
  ASSERT_TRUE(d.process().waitForOutput(
      "dispatcher: save: write failed: write " + d.stateFile() + ".tmp: file too large", 5s))
      << d.process().err();
  EXPECT_TRUE(d.process().running());
  EXPECT_EQ(d.readState(), before);
  EXPECT_FALSE(std::filesystem::exists(d.stateFile() + ".tmp"));
  auto health = d.call("GET", "/healthz", "", 2s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ASSERT_EQ(d.queue().size(), 1u);
  auto status = d.call("GET", "/status", "", 2s);
  ASSERT_TRUE(status);
  const std::string failingSince = json(status->body)["saves_failing_since"];
  EXPECT_FALSE(failingSince.empty());
  auto page = d.call("GET", "/", "", 2s);
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("The state file has not been written since " + failingSince));
  auto metrics = d.call("GET", "/metrics", "", 2s);
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, HasSubstr("tolvo_dispatcher_state_save_failures_total 1\n"));

  // Freeing the slot is not saved either (the queued text is still there);
  // the drain that follows hands the request over, and that state fits.
  EXPECT_EQ(d.post("/slot/free", R"({"slot":"a"})"), 503);
  ASSERT_TRUE(eventually([&] {
    auto saved = decodeState(d.readState());
    return saved && saved->slots["a"].assignedIssue == 2 && saved->queue.empty();
  })) << d.readState();
  // The file is renamed into place before the save returns and clears the
  // failure, so the status may lag the file by a moment.
  EXPECT_TRUE(eventually([&] {
    auto now = d.call("GET", "/status", "", 2s);
    return now && json(now->body)["saves_failing_since"] == "";
  }));
}

TEST(DispatcherFaults, SigtermWithSlowClientsExitsPromptlyAndKeepsAcknowledgedWork) {
  SlotListener a("a");
  SlotListener b("b");
  DispatcherProcess d;
  // The acknowledgement on issue 4 hangs: its request is still being
  // handled when the signal comes.
  d.forge().onRequest([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.path.ends_with("/issues/4/comments")) {
      return FakeAnswer{.status = 201, .body = "{}", .delay = 20s};
    }
    return FakeAnswer{.status = 201, .body = "{}"};
  });
  ASSERT_TRUE(d.start({a.flag(), b.flag()}));
  EXPECT_EQ(d.comment(1, "/claude one"), 200);
  EXPECT_EQ(d.comment(2, "/claude two"), 200);
  EXPECT_EQ(d.comment(3, "/claude three"), 200);
  std::thread inFlight([&] { (void)d.comment(4, "/claude four"); });
  ASSERT_TRUE(
      d.forge().waitForRequests(1, "POST", "/api/v1/repos/marrick/tolvo/issues/4/comments", 10s));

  // Half a body, half a header, and a connection that never says anything.
  RawConnection halfBody(d.port());
  ASSERT_TRUE(
      halfBody.send("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 200\r\n\r\n{\"event\":\"issue_comment\","));
  RawConnection halfHeader(d.port());
  ASSERT_TRUE(halfHeader.send("GET /slots HTTP/1.1\r\nHost: x\r\nAcc"));
  RawConnection silent(d.port());
  std::this_thread::sleep_for(100ms);

  const auto signalled = Clock::now();
  ASSERT_TRUE(d.process().signal(SIGTERM));
  auto end = d.process().wait(5s);
  ASSERT_TRUE(end) << "still running 5 s after SIGTERM\n" << d.process().err();
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(end->exitCode, 0) << d.process().err();
  inFlight.join();

  // Issues 1 and 2 went to the two slots, 3 waited; 4 was queued before its
  // acknowledgement hung.
  auto saved = decodeState(d.readState());
  ASSERT_TRUE(saved) << d.readState();
  std::set<std::int64_t> working = {saved->slots["a"].assignedIssue,
                                    saved->slots["b"].assignedIssue};
  EXPECT_EQ(working, (std::set<std::int64_t>{1, 2}));
  ASSERT_EQ(saved->queue.size(), 2u);
  EXPECT_EQ(saved->queue[0].evt.issue, 3);
  EXPECT_EQ(saved->queue[1].evt.issue, 4);
}

TEST(DispatcherFaults, SecondDispatcherOnTheSamePortFailsBeforeRegistering) {
  SlotListener a("a");
  DispatcherProcess first;
  ASSERT_TRUE(first.start({a.flag()}));

  DispatcherProcess second;
  auto r = runTolvo(second.args(first.port(), {a.flag()}));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: listen tcp 0.0.0.0:" + std::to_string(first.port()) +
                               ": bind: address already in use\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("dispatcher: registered")));
  EXPECT_THAT(r.err, Not(HasSubstr("dispatcher: listening on")));
  EXPECT_TRUE(second.relay().requests().empty());

  // The first one is untouched.
  EXPECT_EQ(first.comment(4, "/claude still here"), 200);
  ASSERT_TRUE(a.waitForDispatches(1));
}

TEST(DispatcherFaults, SlowSlotNeverLosesTheRequestAndDuplicatesAtMostOnce) {
  // Alone, a slot that answers after the limit leaves the request queued.
  {
    SlotListener slow("slow", {.wakeupDelay = 6s});
    DispatcherProcess d;
    ASSERT_TRUE(d.start({slow.flag()}));
    EXPECT_EQ(d.comment(1, "/claude only slot"), 200);
    EXPECT_THAT(d.process().err(),
                HasSubstr("dispatcher: slot slow unreachable: Post \"" + slow.server().url() +
                          "/wakeup\": timeout: no complete answer within 5s"));
    auto q = d.queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["evt"]["issue"], 1);
    EXPECT_EQ(slow.dispatches().size(), 1u);
    EXPECT_EQ(busyIssue(d.slots(), "slow"), -1);
  }
  // Beside a fast slot, the request ends up there: it runs at most twice.
  SlotListener slow("a-slow", {.wakeupDelay = 6s});
  SlotListener fast("b-fast");
  DispatcherProcess d;
  ASSERT_TRUE(d.start({slow.flag(), fast.flag()}));
  EXPECT_EQ(d.comment(7, "/claude two slots"), 200);
  ASSERT_EQ(fast.dispatches().size(), 1u);
  EXPECT_EQ(fast.dispatches()[0]["issue"], 7);
  EXPECT_LE(slow.dispatches().size(), 1u);
  auto table = d.slots();
  EXPECT_EQ(busyIssue(table, "b-fast"), 7);
  EXPECT_EQ(busyIssue(table, "a-slow"), -1);
  EXPECT_TRUE(d.queue().empty());
}

// A busy slot from the state file whose listener hangs is checked while the
// dispatcher serves, not before.
TEST(DispatcherFaults, RestoredSlotsAreCheckedWhileServing) {
  FakeHttpServer hung;
  hung.on("GET", "/healthz", {.status = 200, .body = R"({"slot":"a"})", .delay = 4s});
  SlotListener b("b");
  DispatcherProcess d;
  ASSERT_TRUE(platform::writeFileAtomic(
      d.stateFile(),
      R"({"slots":{"a":{"status":"busy","assigned_issue":7,"assigned_repo":"marrick/tolvo",)"
      R"("assigned_at":"2026-01-02T03:04:05Z"},"b":{"status":"busy","assigned_issue":8,)"
      R"("assigned_repo":"marrick/tolvo","assigned_at":"2026-01-02T03:04:05Z"}},"queue":null})"));
  ASSERT_TRUE(d.start({"a=" + hung.url(), b.flag()}));
  // Serving already, while a's check still hangs: a is kept busy meanwhile.
  EXPECT_THAT(d.process().err(), Not(HasSubstr("restored slot a busy")));
  EXPECT_EQ(d.slots()["a"]["status"], "busy");
  EXPECT_TRUE(hung.waitForRequests(1, "GET", "/healthz", 2s));
  EXPECT_TRUE(d.process().waitForOutput(
      "dispatcher: load: restored slot a busy (issue=7 repo=marrick/tolvo)", 10s))
      << d.process().err();
  EXPECT_THAT(d.process().err(),
              HasSubstr("dispatcher: load: restored slot b busy (issue=8 repo=marrick/tolvo)"));
}

// A slot that stopped answering is left alone while it backs off, checked
// in the background, and given work again once it answers.
TEST(DispatcherFaults, ADeadSlotIsSkippedThenRecheckedInTheBackground) {
  std::atomic<bool> alive{false};
  FakeHttpServer a;
  a.onRequest([&](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (!alive) return FakeAnswer{.status = 503, .body = "down\n"};
    if (r.path == "/healthz") return FakeAnswer{.status = 200, .body = R"({"slot":"a"})"};
    return FakeAnswer{.status = 200};
  });
  SlotListener b("b");
  DispatcherProcess d;
  ASSERT_TRUE(d.start({"a=" + a.url(), b.flag()}));
  EXPECT_EQ(d.comment(1, "/claude one"), 200);  // a fails its check, b takes it
  EXPECT_EQ(d.slots()["b"]["assigned_issue"], 1);
  EXPECT_EQ(d.comment(2, "/claude two"), 200);  // a backs off: queued without asking it
  EXPECT_EQ(d.queue().size(), 1u);
  EXPECT_EQ(a.requests("GET", "/healthz").size(), 1u);
  auto status = d.call("GET", "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json(status->body)["slots"][0]["failed_calls"], 1);

  alive = true;
  ASSERT_TRUE(eventually([&] { return d.queue().empty(); }, 15s)) << d.process().err();
  EXPECT_EQ(d.slots()["a"]["assigned_issue"], 2);
  EXPECT_THAT(d.process().err(), HasSubstr("dispatcher: slot a answers again"));
  EXPECT_EQ(a.requests("POST", "/wakeup").size(), 1u);
}

}  // namespace
}  // namespace tolvo::testing
