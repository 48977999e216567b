// The dispatcher's history of finished requests, end to end: the built
// binary against a fake relay, a fake forge (which answers the write-access
// question) and fake slot listeners, all on 127.0.0.1. What /history shows
// after each way a request can end, what the metrics count and time, what
// survives a restart, and how the file stays bounded.
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/dispatcher_process.hpp"
#include "support/exposition.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/json.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kPermissionPrefix = "/api/v1/repos/marrick/tolvo/collaborators/";

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DispatcherHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptRegistrations(relay_);
    forge_.onRequest([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
      if (r.method == "POST" && r.path.ends_with("/comments")) {
        return FakeAnswer{.status = 201, .body = "{}"};
      }
      if (r.method == "GET" && r.path.starts_with(kPermissionPrefix)) {
        // Only ana may ask; everyone else may read.
        const bool ana = r.path == std::string(kPermissionPrefix) + "ana/permission";
        return FakeAnswer{.status = 200,
                          .body = ana ? R"({"permission":"write"})" : R"({"permission":"read"})"};
      }
      return std::nullopt;
    });
  }

  std::string historyFile() const { return dir_.file("state.json.history"); }

  // With the state file beside which the history lives; "" turns both off.
  void start(std::optional<std::string> stateFile = std::nullopt) {
    // Each start takes a fresh port into port_, and call() always builds its URL from port_, so
    // requests after a restart reach the new process. An empty stateFile is passed as an empty
    // --state-file rather than replaced by the default.
    port_ = freePort();
    std::vector<std::string> args = {"dispatcher",
                                     "run",
                                     "--port",
                                     std::to_string(port_),
                                     "--relay",
                                     relay_.url(),
                                     "--forgejo-url",
                                     forge_.url(),
                                     "--forgejo-token",
                                     "forge-secret",
                                     "--state-file",
                                     stateFile.value_or(dir_.file("state.json")),
                                     "--require-write-access",
                                     "--max-queue",
                                     "1",
                                     "--slot",
                                     a_.flag(),
                                     "--slot",
                                     b_.flag()};
    // The process runs in the background. The two asserts wait first for the listening message and
    // then for a 200 from /healthz, so no test request races the startup.
    svc_.emplace(args);
    ASSERT_TRUE(svc_->waitForOutput("dispatcher: listening on :", 10s)) << svc_->err();
    ASSERT_TRUE(eventually([&] {
      auto r = call("GET", "/healthz");
      return r && r->status == 200;
    })) << svc_->err();
  }

  // SIGTERM and a wait of up to 10s let the process end on its own. Resetting svc_ is what lets a
  // later start() emplace a second process in the same test.
  void stop() {
    ASSERT_TRUE(svc_->signal(SIGTERM));
    ASSERT_TRUE(svc_->wait(10s)) << svc_->err();
    svc_.reset();
  }

  // Every request the tests make to the dispatcher goes through here, as JSON with a 30s timeout.
  // The Result holds an error instead of a response when the request does not complete.
  platform::Result<platform::HttpResponse> call(const std::string& method, const std::string& path,
                                                const std::string& body = "") const {
    return platform::httpSend({.method = method,
                               .url = fmt::format("http://127.0.0.1:{}{}", port_, path),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body,
                               .timeout = 30s});
  }

  // Posts a forge comment event to /wakeup and returns its HTTP status, or 0 when no response came
  // back, so ASSERT_EQ shows both kinds of failure as a number.
  int comment(std::int64_t issue, const std::string& text, const std::string& user = "ana") const {
    auto r = call("POST", "/wakeup", commentEventBody(issue, text, user));
    return r ? r->status : 0;
  }

  // A failed request is recorded by EXPECT_TRUE and yields a default Json, so the caller's size or
  // index checks fail instead of reading an absent body.
  platform::Json history() const {
    auto r = call("GET", "/history");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return platform::Json();
    EXPECT_EQ(platform::headerValue(r->headers, "Content-Type"), "application/json");
    return json(r->body);
  }

  // The exposition, checked by promtool and by the strict reader.
  Exposition scrape() const {
    auto r = call("GET", "/metrics");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    // Failed parsing is reported together with the raw body, so the offending exposition text
    // shows in the test log.
    auto parsed = parseCheckedExposition(r->body);
    EXPECT_TRUE(parsed) << parsed.error().message() << "\n" << r->body;
    return parsed ? *parsed : Exposition{};
  }

  // relay_ and forge_ outlive every dispatcher process started in a test. dir_ holds the state
  // file and its history across a stop and start.
  FakeHttpServer relay_;
  FakeHttpServer forge_;
  SlotListener a_{"a"};
  SlotListener b_{"b"};
  TempDir dir_{"dispatcher-history"};
  int port_ = 0;
  // Empty before start() and after stop(), so one test can run the dispatcher twice.
  std::optional<Background> svc_;
};

// The queue limit of 1, two slots and the write-access check together force every outcome. Issue 1
// is refused for read-only access, #10 and #11 occupy a and b, #12 waits, #13 is refused with 503
// because the queue is full, and the second comment on #11 is dropped. Freeing a finishes #10 and
// hands #12 to a, and a stop request then ends #12.
TEST_F(DispatcherHistory, EveryWayARequestEndsIsKeptNewestFirstCountedAndTimed) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Scraped before any request, so delta() measures only what this test adds.
  const Exposition before = scrape();
  EXPECT_EQ(before.types.at("tolvo_dispatcher_queue_wait_seconds"), "histogram");
  EXPECT_EQ(before.types.at("tolvo_dispatcher_work_seconds"), "histogram");
  // Every finished_at must lie between began and ended, compared to the whole second.
  const platform::Time began = platform::Time::now();

  ASSERT_EQ(comment(1, "/claude delete everything", "mallory"), 200);  // refused: may only read
  ASSERT_EQ(comment(10, "/claude fix the parser"), 200);               // to a
  ASSERT_EQ(comment(11, "/claude write the docs"), 200);               // to b
  ASSERT_EQ(comment(12, "/claude bump the version"), 200);             // queued
  ASSERT_EQ(comment(13, "/claude one too many", "ana"), 503);          // queue full: refused
  // From here b's listener answers 500, so the dispatcher's next wakeup to b fails.
  b_.server().on("POST", "/wakeup", {.status = 500});
  ASSERT_EQ(comment(11, "/claude and the changelog"), 200);  // b cannot take it: dropped
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"a"})")->status, 200);  // done; a takes #12
  // Two dispatches to a: #10 first, then #12 after the slot is freed.
  ASSERT_TRUE(a_.waitForDispatches(2));
  // Waits for the first four endings (two refusals, the drop, #10 done) before stopping #12, which
  // makes #12 the newest entry.
  ASSERT_TRUE(eventually([&] { return history().size() == 4; }));
  ASSERT_EQ(comment(12, "/claude stop"), 200);  // stopped

  const platform::Json h = history();
  ASSERT_EQ(h.size(), 5u) << h.dump();
  struct Want {
    std::string outcome;
    std::int64_t issue;
    std::string requester;
    std::string intent;
    std::string slot;
    bool waited;    // queued_at known
    bool assigned;  // assigned_at known
  };
  // Newest first. Only #12 passed through the queue, so it alone has queued_at and wait_seconds.
  // The dropped #11 names slot b yet has no assigned_at, and refusals have an empty slot.
  const std::vector<Want> want = {
      {"stopped", 12, "ana", "bump the version", "a", true, true},
      {"done", 10, "ana", "fix the parser", "a", false, true},
      {"dropped", 11, "ana", "and the changelog", "b", false, false},
      {"refused", 13, "ana", "one too many", "", false, false},
      {"refused", 1, "mallory", "delete everything", "", false, false},
  };
  const platform::Time ended = platform::Time::now();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = h[i];
    const auto& w = want[i];
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got["outcome"], w.outcome);
    EXPECT_EQ(got["issue"], w.issue);
    EXPECT_EQ(got["repo"], "marrick/tolvo");
    EXPECT_EQ(got["requester"], w.requester);
    EXPECT_EQ(got["source"], "forge");
    EXPECT_EQ(got["intent"], w.intent);
    EXPECT_EQ(got["slot"], w.slot);
    EXPECT_EQ(got["queued_at"].is_string(), w.waited);
    EXPECT_EQ(got["wait_seconds"].is_number(), w.waited);
    EXPECT_EQ(got["assigned_at"].is_string(), w.assigned);
    EXPECT_EQ(got["work_seconds"].is_number(), w.assigned);
    auto finished = platform::parseRFC3339(got["finished_at"].get<std::string>());
    ASSERT_TRUE(finished) << finished.error().message();
    // RFC 3339 without fractions: to the second.
    EXPECT_GE(finished->unixSeconds(), began.unixSeconds());
    EXPECT_LE(finished->unixSeconds(), ended.unixSeconds());
    // For the one queued request, the time it was queued may not come after the time it was
    // assigned.
    if (w.waited) {
      EXPECT_LE(*platform::parseRFC3339(got["queued_at"].get<std::string>()),
                *platform::parseRFC3339(got["assigned_at"].get<std::string>()));
    }
  }

  const Exposition after = scrape();
  using Labels = std::map<std::string, std::string>;
  // Subtracting the before value, with a negative one taken as zero, gives what this test added to
  // each series.
  auto delta = [&](const std::string& name, const Labels& labels = {}) {
    return after.value(name, labels) - std::max(before.value(name, labels), 0.0);
  };
  // Two refusals: the read-only requester and the full queue.
  for (const auto& [outcome, n] : std::vector<std::pair<std::string, double>>{
           {"done", 1}, {"stopped", 1}, {"dropped", 1}, {"refused", 2}}) {
    EXPECT_EQ(delta("tolvo_dispatcher_finished_requests_total", {{"outcome", outcome}}), n)
        << outcome;
  }
  // Work: #10 (done) and #12 (stopped); wait: #12 only. Each took a
  // moment, even on a loaded machine: the one-minute bucket holds them all.
  for (const auto& [family, n] : std::vector<std::pair<std::string, double>>{
           {"tolvo_dispatcher_work_seconds", 2}, {"tolvo_dispatcher_queue_wait_seconds", 1}}) {
    SCOPED_TRACE(family);
    // count, the le=60 bucket and the +Inf bucket must all equal n, which puts every observation
    // under a minute. For work, n is 2, so the sum must lie in [0, 120).
    EXPECT_EQ(delta(family + "_count"), n);
    EXPECT_EQ(delta(family + "_bucket", {{"le", "60"}}), n);
    EXPECT_EQ(delta(family + "_bucket", {{"le", "+Inf"}}), n);
    EXPECT_GE(delta(family + "_sum"), 0);
    EXPECT_LT(delta(family + "_sum"), n * 60);
  }

  // The history is the dispatcher's own: a restart reads it back whole.
  const std::string body = call("GET", "/history")->body;
  // One line per ended request, five in all.
  EXPECT_EQ(fileLines(historyFile()).size(), 5u);
  ASSERT_NO_FATAL_FAILURE(stop());
  // Same state file path as before, so the history read back must serve the identical /history
  // body.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("GET", "/history")->body, body);
}

// 999 readable lines are loaded and the newest 500 kept. That is 1000 down to 701 (300 lines),
// then 699 down to 500 (200 lines), so the oldest kept entry is #500. Each entry's work_seconds is
// 10:00 to 10:30, which is 1800. An empty queued_at means no wait.
TEST_F(DispatcherHistory, FileIsRewrittenToTheLast500WhenItPasses1000Lines) {
  // 1,000 lines as an earlier run left them, one of them damaged.
  {
    std::ofstream out(historyFile());
    for (int i = 1; i <= 1000; ++i) {
      if (i == 700) {
        // The damaged line is skipped on load and named by its line number in the process output.
        out << "{\"outcome\": \n";  // cut short by a crash
        continue;
      }
      // Doubled braces are literal braces for fmt; the two {} take i as the issue and in the
      // intent.
      out << fmt::format(
                 R"({{"requester":"ana","source":"forge","repo":"marrick/tolvo","issue":{},)"
                 R"("intent":"task {}","slot":"a","queued_at":"","assigned_at":"2026-12-01T10:00:00Z",)"
                 R"("finished_at":"2026-12-01T10:30:00Z","outcome":"done"}})",
                 i, i)
          << "\n";
    }
  }
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(svc_->waitForOutput("line 700 skipped", 5s)) << svc_->err();
  platform::Json h = history();
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h[0]["issue"], 1000);
  EXPECT_EQ(h[0]["work_seconds"], 1800);
  EXPECT_EQ(h[499]["issue"], 500);  // 999 good lines, the last 500 of them

  // One more passes 1,000 lines: the file is cut down to the newest 500.
  ASSERT_EQ(comment(2000, "/claude anything", "mallory"), 200);
  auto lines = fileLines(historyFile());
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_THAT(lines.back(), HasSubstr(R"("issue":2000)"));
  EXPECT_THAT(lines.front(), HasSubstr(R"("issue":501)"));
  // And appended to from there.
  ASSERT_EQ(comment(2001, "/claude anything else", "mallory"), 200);
  // After the rewrite the file only grows again, to 501 lines, while /history stays capped at 500
  // entries.
  EXPECT_EQ(fileLines(historyFile()).size(), 501u);
  h = history();
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h[0]["issue"], 2001);
  EXPECT_EQ(h[1]["issue"], 2000);
  EXPECT_EQ(h[2]["issue"], 1000);
}

// With an empty --state-file there is no file beside which to keep history: neither the usual path
// nor a bare ".history" may appear.
TEST_F(DispatcherHistory, NoStateFileKeepsTheHistoryInMemoryOnly) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  ASSERT_EQ(comment(3, "/claude anything", "mallory"), 200);
  platform::Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["outcome"], "refused");
  EXPECT_FALSE(std::ifstream(historyFile()).good());
  EXPECT_FALSE(std::ifstream(dir_.file(".history")).good());
}

}  // namespace
}  // namespace tolvo::testing
