// The dispatcher's time limits on work, end to end: the built binary against
// a fake relay, a fake forge and fake slot listeners, all on 127.0.0.1, with
// limits of seconds so that every wait stays short.
#include "common/wakeup_protocol.hpp"
#include "dispatcher/history.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/dispatcher_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/headless_browser.hpp"
#include "support/json.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;

// The stop payloads a slot received, in order.
std::vector<platform::Json> stopsTo(const SlotListener& slot) {
  std::vector<platform::Json> out;
  for (const auto& body : slot.received()) {
    if (body.value("event", "") == "stop") out.push_back(body);
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::vector<RecordedRequest> commentsWithBody(const DispatcherProcess& d, const std::string& body) {
  std::vector<RecordedRequest> out;
  for (const auto& c : d.comments()) {
    if (json(c.body)["body"] == body) out.push_back(c);
  }
  return out;
}

TEST(DispatcherTimeLimits, WorkPastItsLimitIsStoppedOnceAndItsStoryTold) {
  SlotListener a("a");
  // The slot takes its work, then fails the first stop, then takes
  // everything again: a failed stop still frees it.
  a.server().on("POST", "/wakeup", {.status = 500, .body = "listener broken"});
  a.server().on("POST", "/wakeup", {.status = 200});
  DispatcherProcess d;
  ASSERT_TRUE(d.start({a.flag()}, {"--max-work-time", "2s", "--progress-comments"}));
  const std::string line = "Stopped: time limit 2s reached";

  ASSERT_EQ(d.comment(1, "/claude one"), 200);
  WakeupEvent chat;
  chat.event = "matrix_message";
  chat.user = "@ana:example.org";
  chat.matrixRoomID = "!room:example.org";
  chat.comment = "two, from the chat";
  ASSERT_EQ(d.post("/wakeup", encodeWakeupEvent(chat)), 200);
  ASSERT_EQ(d.queue().size(), 1u);

  // Issue 1's stop fails; the chat request waits out the slot's back-off,
  // drains into it, and is stopped in turn.
  ASSERT_TRUE(eventually([&] { return stopsTo(a).size() >= 2; }, 25s)) << d.process().err();
  const auto stops = stopsTo(a);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(platform::dump(stops[0]), R"({"event":"stop","issue":1,"repo":"marrick/tolvo"})");
  EXPECT_EQ(platform::dump(stops[1]), R"({"event":"stop","issue":0,"repo":""})");
  const auto dispatches = a.dispatches();
  ASSERT_EQ(dispatches.size(), 2u);
  EXPECT_EQ(dispatches[1]["intent"], "two, from the chat");
  const std::string log = d.process().err();
  EXPECT_THAT(log, HasSubstr("dispatcher: stop signal to slot a failed: slot returned HTTP 500: "
                             "listener broken"));
  EXPECT_EQ(occurrences(log, "dispatcher: slot a stopped (issue=1 repo=marrick/tolvo): " + line),
            1u);
  EXPECT_TRUE(eventually([&] { return d.slots()["a"]["status"] == "free"; }));
  EXPECT_TRUE(d.queue().empty());

  // One comment on the issue, none for the chat; the request's own comment
  // ends with the same line.
  ASSERT_TRUE(eventually([&] { return !commentsWithBody(d, line).empty(); }));
  const auto told = commentsWithBody(d, line);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path, "/api/v1/repos/marrick/tolvo/issues/1/comments");
  EXPECT_EQ(d.comments().size(), 2u);  // the pick-up and the stop
  ASSERT_TRUE(eventually([&] { return !commentEditsTo(d.forge()).empty(); }));
  const auto edits = commentEditsTo(d.forge());
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].path,
            fmt::format("/api/v1/repos/marrick/tolvo/issues/comments/{}", kFirstCommentID));
  EXPECT_EQ(json(edits[0].body)["body"], "Picked up by **a** — I'll get started on: one\n" + line);

  // The history, its JSON and the status page tell why. The fake slot sees
  // a stop as it arrives, before the dispatcher records its outcome.
  platform::Json finished;
  ASSERT_TRUE(eventually([&] {
    auto history = d.call("GET", "/history");
    if (history && history->status == 200) finished = json(history->body);
    return finished.size() >= 2;
  }));
  ASSERT_EQ(finished.size(), 2u);
  for (const auto& [at, source] : {std::pair{0, "matrix"}, std::pair{1, "forge"}}) {
    EXPECT_EQ(finished[at]["outcome"], "stopped") << at;
    EXPECT_EQ(finished[at]["reason"], line) << at;
    EXPECT_EQ(finished[at]["source"], source) << at;
    EXPECT_GE(finished[at]["work_seconds"].get<int>(), 2) << at;
  }
  EXPECT_EQ(finished[1]["issue"], 1);
  auto status = d.call("GET", "/status");
  ASSERT_TRUE(status && status->status == 200);
  EXPECT_EQ(json(status->body)["history"][1]["reason"], line);
  auto page = d.call("GET", "/");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_EQ(occurrences(page->body, "<div class=\"reason\">" + line + "</div>"), 2u);
}

// Busy slots whose listeners answer /activity in every way that matters.
TEST(DispatcherTimeLimits, OnlyASlotThatSaysItIsIdleIsStoppedForIdleness) {
  SlotListener stale("a-stale");
  stale.server().on("GET", "/activity",
                    {.status = 200, .body = R"({"last_activity_at":"2020-01-01T00:00:00Z"})"});
  SlotListener fresh("b-fresh");
  fresh.server().onRequest([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.path != "/activity") return std::nullopt;
    const std::string now = platform::formatRFC3339Nano(platform::Time::now());
    return FakeAnswer{.status = 200, .body = R"({"last_activity_at":")" + now + R"("})"};
  });
  SlotListener missing("c-missing");
  missing.server().on("GET", "/activity", {.status = 404, .body = "404 page not found"});
  SlotListener garbled("d-garbled");
  garbled.server().on("GET", "/activity", {.status = 200, .body = R"({"last_activity_at":7})"});

  DispatcherProcess d;
  ASSERT_TRUE(d.start({stale.flag(), fresh.flag(), missing.flag(), garbled.flag()},
                      {"--max-idle-time", "2s", "--idle-check-interval", "1s"}));
  for (int issue = 1; issue <= 4; ++issue) {
    ASSERT_EQ(d.comment(issue, fmt::format("/claude task {}", issue)), 200);
  }
  auto table = d.slots();
  for (const auto* name : {"a-stale", "b-fresh", "c-missing", "d-garbled"}) {
    ASSERT_EQ(table[name]["status"], "busy") << name;
  }
  const std::int64_t staleIssue = table["a-stale"]["assigned_issue"];

  ASSERT_TRUE(eventually([&] { return !stopsTo(stale).empty(); }, 15s)) << d.process().err();
  // Five rounds for the others: the fourth came more than 2 s after their
  // work began, and the fifth would not have asked a slot stopped by it.
  ASSERT_TRUE(fresh.server().waitForRequests(5, "GET", "/activity", 20s)) << d.process().err();
  table = d.slots();
  EXPECT_EQ(table["a-stale"]["status"], "free");
  for (const auto* name : {"b-fresh", "c-missing", "d-garbled"}) {
    EXPECT_EQ(table[name]["status"], "busy") << name;
  }
  EXPECT_TRUE(stopsTo(fresh).empty());
  EXPECT_TRUE(stopsTo(missing).empty());
  EXPECT_TRUE(stopsTo(garbled).empty());
  EXPECT_GE(missing.server().requests("GET", "/activity").size(), 4u);

  const std::string line = "Stopped: no activity for 2s";
  ASSERT_EQ(stopsTo(stale).size(), 1u);
  EXPECT_EQ(stopsTo(stale)[0]["issue"], staleIssue);
  ASSERT_TRUE(eventually([&] { return !commentsWithBody(d, line).empty(); }));
  const auto told = commentsWithBody(d, line);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path,
            fmt::format("/api/v1/repos/marrick/tolvo/issues/{}/comments", staleIssue));
  platform::Json finished;
  ASSERT_TRUE(eventually([&] {
    auto history = d.call("GET", "/history");
    if (history && history->status == 200) finished = json(history->body);
    return !finished.empty();
  }));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["slot"], "a-stale");
  EXPECT_EQ(finished[0]["outcome"], "stopped");
  EXPECT_EQ(finished[0]["reason"], line);

  // A slot that cannot tell is logged once for its work, not every round.
  const std::string log = d.process().err();
  EXPECT_EQ(occurrences(log,
                        "dispatcher: slot c-missing cannot tell its activity, so it is not "
                        "stopped for idleness: activity returned 404"),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, "dispatcher: slot d-garbled cannot tell its activity"), 1u) << log;
  EXPECT_EQ(occurrences(log, "cannot tell its activity"), 2u) << log;
}

// The page's script redraws the history from /status: the reason must
// survive that, as text.
TEST(DispatcherTimeLimits, ThePageKeepsTheReasonWhenItsScriptRedraws) {
  DispatcherProcess d;
  const std::string reason = "Stopped: no activity for 30m0s <b>";
  {
    const platform::Time now = platform::Time::now();
    std::ofstream out(d.stateFile() + ".history");
    out << encodeFinished(FinishedRequest{.requester = "ana",
                                          .source = "forge",
                                          .repo = "marrick/tolvo",
                                          .issue = 3,
                                          .intent = "fix it",
                                          .slot = "a",
                                          .queuedAt = {},
                                          .assignedAt = now.add(-std::chrono::hours(1)),
                                          .finishedAt = now,
                                          .outcome = "stopped",
                                          .reason = reason})
        << "\n";
  }
  SlotListener a("a");
  ASSERT_TRUE(d.start({a.flag()}));
  HeadlessBrowser browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(d.port()) + "/"));
  ASSERT_TRUE(
      browser.waitFor("document.getElementById('live').textContent.startsWith('live')", 10s))
      << browser.text("#live");
  EXPECT_EQ(browser.text("#history tr:first-child td:nth-child(6) .outcome"), "stopped");
  EXPECT_EQ(browser.text("#history tr:first-child td:nth-child(6) .reason"), reason);
  EXPECT_EQ(browser.text("#history b"), "");
}

TEST(DispatcherTimeLimits, LimitsThatCannotBeMetAreRefusedAtStart) {
  SlotListener a("a");
  DispatcherProcess d;
  struct Case {
    std::vector<std::string> flags;
    const char* error;
  };
  const Case cases[] = {
      {{"--max-work-time=-1s"}, "Error: --max-work-time -1s: must be 0 (no limit) or more\n"},
      {{"--max-idle-time=-30m"}, "Error: --max-idle-time -30m0s: must be 0 (no limit) or more\n"},
      {{"--max-idle-time", "30m", "--idle-check-interval", "0s"},
       "Error: --idle-check-interval 0s: must be more than 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = runTolvo(d.args(0, {a.flag()}, c.flags));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  EXPECT_TRUE(d.relay().requests().empty());
}

}  // namespace
}  // namespace tolvo::testing
