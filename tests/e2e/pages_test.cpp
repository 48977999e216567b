// The dispatcher's status page and the listener's viewer page in a real
// headless Chromium, and both services' /metrics, all on 127.0.0.1.
// Screenshots land in $TOLVO_SCREENSHOT_DIR when it is set (the README's
// pictures come from there).
#include "common/wakeup_protocol.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/dispatcher_process.hpp"
#include "support/exposition.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/headless_browser.hpp"
#include "support/listener_files.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace tolvo::testing {
namespace {

// Every request carries a JSON content type, GETs included, and gives up after ten seconds. A
// transport failure comes back as an error result, not as a status.
platform::Result<platform::HttpResponse> http(const std::string& method, int port,
                                              const std::string& path, std::string body = "") {
  return platform::httpSend({.method = method,
                             .url = "http://127.0.0.1:" + std::to_string(port) + path,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = std::move(body),
                             .timeout = 10s});
}

// Where a screenshot goes: the directory the caller asked for, else a
// temporary one; either way the PNG is checked.
void takeScreenshot(HeadlessBrowser& browser, const TempDir& tmp, const std::string& name) {
  // An empty TOLVO_SCREENSHOT_DIR counts as unset; when set, the file gets the given name inside
  // that directory.
  const char* dir = std::getenv("TOLVO_SCREENSHOT_DIR");
  std::string path =
      (dir != nullptr && *dir != '\0') ? std::string(dir) + "/" + name : tmp.file(name);
  // An ASSERT in a void helper ends only this helper, not the calling test.
  ASSERT_TRUE(browser.screenshot(path));
  std::ifstream in(path, std::ios::binary);
  // Compares the first eight bytes with the standard PNG signature, so an empty or foreign file
  // fails.
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
}

Exposition scrape(int port) {
  // Failures here are EXPECTs, not ASSERTs. A failed scrape records the failure and returns an
  // empty exposition, letting the caller's comparisons go on and report what is missing.
  auto r = http("GET", port, "/metrics");
  EXPECT_TRUE(r && r->status == 200);
  if (!r) return {};
  // The content type of the text exposition format, version 0.0.4.
  EXPECT_EQ(platform::headerValue(r->headers, "Content-Type"), "text/plain; version=0.0.4");
  auto parsed = parseCheckedExposition(r->body);
  EXPECT_TRUE(parsed) << parsed.error().message() << "\n" << r->body;
  return parsed ? *parsed : Exposition{};
}

// Every counter of `before` is still there in `after`, grown by exactly
// `expected` (0 when not named).
void expectCounterDeltas(
    const Exposition& before, const Exposition& after,
    const std::map<std::pair<std::string, std::map<std::string, std::string>>, double>& expected) {
  // Example: a counter that read 0 before and 4 after passes only if expected names it with 4. A
  // counter that moved but is not named fails, because an unnamed counter must stay at 0. A
  // labelled series first seen in after counts from 0.
  for (const auto& [key, was] : after.samples) {
    // A histogram's samples are named apart from their family: not counters.
    if (auto type = after.types.find(key.first);
        type == after.types.end() || type->second != "counter") {
      continue;
    }
    auto old = before.samples.find(key);
    double from = old == before.samples.end() ? 0 : old->second;
    auto want = expected.find(key);
    double delta = want == expected.end() ? 0 : want->second;
    EXPECT_EQ(was - from, delta) << key.first << " " << platform::dump(platform::Json(key.second));
  }
  // Series may appear but never disappear, and each named series must exist even when its expected
  // delta is 0.
  for (const auto& [key, value] : before.samples) {
    EXPECT_TRUE(after.samples.contains(key)) << key.first << " vanished";
  }
  for (const auto& [key, delta] : expected) {
    EXPECT_TRUE(after.samples.contains(key)) << key.first << " missing";
  }
}

class DispatcherPages : public ::testing::Test {
 protected:
  // The relay and forge fakes are set to accept before the dispatcher starts, so its registration
  // and comment posts succeed. Listeners a and b are passed as its two slots, in that order.
  void SetUp() override {
    acceptRegistrations(relay_);
    acceptComments(forge_);
    port_ = freePort();
    svc_.emplace(std::vector<std::string>{
        "dispatcher", "run", "--port", std::to_string(port_), "--relay", relay_.url(), "--repo",
        "marrick/tolvo", "--forgejo-url", forge_.url(), "--forgejo-token", "t", "--state-file",
        state_.file("state.json"), "--slot", a_.flag(), "--slot", b_.flag()});
    // The listening line shows the process started; the healthz poll then waits until it really
    // answers HTTP.
    ASSERT_TRUE(svc_->waitForOutput("dispatcher: listening on :", 10s)) << svc_->err();
    ASSERT_TRUE(eventually([&] {
      auto r = http("GET", port_, "/healthz");
      return r && r->status == 200;
    }));
  }

  // Posts the issue-comment event that a forge relay would send and returns the HTTP status, or 0
  // when no response came back, so callers compare against 200 in one step.
  int comment(std::int64_t issue, const std::string& text) {
    WakeupEvent e;
    e.event = "issue_comment";
    e.repo = "marrick/tolvo";
    e.issue = issue;
    e.title = "Issue " + std::to_string(issue);
    e.user = "ana";
    e.comment = text;
    auto r = http("POST", port_, "/wakeup", encodeWakeupEvent(e));
    return r ? r->status : 0;
  }

  FakeHttpServer relay_;
  FakeHttpServer forge_;
  SlotListener a_{"a"};
  SlotListener b_{"b"};
  TempDir state_{"dispatcher-pages"};
  int port_ = 0;
  // Optional so the process can be started in SetUp once the port is chosen. Declared last, it is
  // destroyed first, before the listeners and fakes it talks to.
  std::optional<Background> svc_;
};

TEST_F(DispatcherPages, PageShowsSlotsAndQueueAndFollowsTheDrain) {
  const std::string hostile = "<script>alert(1)</script>";
  // The two free slots take issues 11 and 12, a then b. Issue 13 finds none and waits in the
  // queue, and slot b is then marked as having opened PR 40.
  ASSERT_EQ(comment(11, "/claude " + hostile), 200);
  ASSERT_EQ(comment(12, "/claude tidy the parser"), 200);
  ASSERT_EQ(comment(13, "/claude write the docs"), 200);
  ASSERT_EQ(http("POST", port_, "/slot/opened-pr", R"({"slot":"b","pr":40})")->status, 200);

  // Without scripts the page is already the whole picture, escaped.
  auto raw = http("GET", port_, "/");
  ASSERT_TRUE(raw && raw->status == 200);
  EXPECT_EQ(platform::headerValue(raw->headers, "Content-Type"), "text/html; charset=utf-8");
  // The hostile intent must appear only entity-escaped, and the queue's issue link must point at
  // the forge fake's URL.
  EXPECT_NE(raw->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(raw->body.find(hostile), std::string::npos);
  EXPECT_NE(raw->body.find(forge_.url() + "/marrick/tolvo/issues/13"), std::string::npos);
  // The page must pull in nothing from elsewhere: no src attributes, linked sheets, imports or
  // url() references.
  for (const char* outside : {"src=", "<link", "@import", "url("}) {
    EXPECT_EQ(raw->body.find(outside), std::string::npos) << outside;
  }

  HeadlessBrowser browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port_) + "/"));
  // Waiting for the live indicator means the page's script has connected and redrawn before any
  // cell is read.
  ASSERT_TRUE(
      browser.waitFor("document.getElementById('live').textContent.startsWith('live')", 10s))
      << browser.text("#live");
  // Columns as checked below: 2 is the state, 3 the issue, 4 the intent and 6 the pull request.
  auto cell = [&](const std::string& slot, int column) {
    return browser.text("tr[data-slot='" + slot + "'] td:nth-child(" + std::to_string(column) +
                        ")");
  };
  EXPECT_EQ(browser.eval("document.querySelectorAll('#slots tr').length")->get<int>(), 2);
  EXPECT_EQ(cell("a", 2), "busy");
  EXPECT_EQ(cell("a", 3), "marrick/tolvo#11");
  EXPECT_EQ(cell("a", 4), hostile);
  EXPECT_EQ(cell("b", 4), "tidy the parser");
  EXPECT_EQ(cell("b", 6), "#40");
  EXPECT_EQ(browser.text("#queue"), "marrick/tolvo#13 — write the docs (ana)");
  EXPECT_EQ(*browser.eval("document.querySelector(\"#queue a\").href"),
            forge_.url() + "/marrick/tolvo/issues/13");
  // The intent is text: no element was made of it and nothing ran.
  EXPECT_EQ(browser.eval("document.scripts.length")->get<int>(), 1);
  EXPECT_EQ(browser.dialogsOpened(), 0);

  // Freeing slot a finishes issue 11 and drains the queue into a, so issue 13 moves there and the
  // queue reads empty.
  ASSERT_EQ(http("POST", port_, "/slot/free", R"({"slot":"a"})")->status, 200);
  ASSERT_TRUE(browser.waitFor("document.querySelector('#queue').textContent === 'empty'", 10s))
      << browser.text("#queue");
  EXPECT_EQ(cell("a", 3), "marrick/tolvo#13");
  EXPECT_EQ(cell("a", 4), "write the docs");
  // The finished request's text is still only text in the history.
  EXPECT_EQ(browser.text("#history tr:first-child td:nth-child(4)"), hostile);
  EXPECT_EQ(browser.text("#history tr:first-child td:nth-child(6)"), "done");
  EXPECT_EQ(browser.eval("document.scripts.length")->get<int>(), 1);
  EXPECT_EQ(browser.dialogsOpened(), 0);
}

// With a slot of another kind the live table keeps a kind column in step
// with its header, and each waiting request names the kind it waits for.
TEST(DispatcherPageByKind, KindColumnAndWaitingKindsStayInStepLive) {
  // Slot q gets its own kind through --slot-kind, while c keeps the default. Both requests need
  // q's kind: issue 1 takes q, and issue 2 waits with that kind shown after a middle dot. c stays
  // free.
  SlotListener c("c");
  SlotListener q("q");
  DispatcherProcess d;
  ASSERT_TRUE(d.start({c.flag(), q.flag()},
                      {"--slot-kind", "q=qwen", "--trigger", "claude", "--trigger", "qwen"}));
  ASSERT_EQ(d.comment(1, "/qwen one"), 200);
  ASSERT_EQ(d.comment(2, "/qwen two"), 200);

  HeadlessBrowser browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(d.port()) + "/"));
  ASSERT_TRUE(
      browser.waitFor("document.getElementById('live').textContent.startsWith('live')", 10s))
      << browser.text("#live");
  auto cell = [&](const std::string& slot, int column) {
    return browser.text("tr[data-slot='" + slot + "'] td:nth-child(" + std::to_string(column) +
                        ")");
  };
  // The Kind header sits in column 2, which moves the state to column 3 and the issue to column 4.
  EXPECT_EQ(browser.text("thead th:nth-child(2)"), "Kind");
  EXPECT_EQ(cell("c", 2), "claude");
  EXPECT_EQ(cell("c", 3), "free");
  EXPECT_EQ(cell("q", 2), "qwen");
  EXPECT_EQ(cell("q", 3), "busy");
  EXPECT_EQ(cell("q", 4), "marrick/tolvo#1");
  // The requester in brackets is the one DispatcherProcess::comment uses when none is given.
  EXPECT_EQ(browser.text("#queue"), "marrick/tolvo#2 — two (alice) · qwen");
  EXPECT_EQ(browser.dialogsOpened(), 0);
}

// The README's picture: slots at work, a queue and a history such as a
// day's use leaves them. The history of earlier hours comes from the file
// the dispatcher reads at start; the rest happens live.
TEST(DispatcherPageWithHistory, ShowsFinishedRequestsWithWaitAndWorkTimes) {
  // One now for the whole test, so ago() gives the same strings when the history is written and
  // when the first column is checked.
  const auto now = platform::Time::now();
  auto ago = [&](std::chrono::seconds s) {
    return platform::formatRFC3339(now.add(-std::chrono::duration_cast<platform::Duration>(s)));
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // An absent queued or assigned time is written as an empty string, which the page shows as a
  // dash.
  struct Past {
    const char* user;
    int issue;
    const char* intent;
    const char* slot;
    std::optional<seconds> queued, assigned;
    seconds finished;
    const char* outcome;
  };
  // #41 was queued 2h10m ago and assigned 2h6m48s ago, so it waited 3m12s; it finished 1h42m43s
  // ago, after 24m5s of work. #38, assigned 5h ago, worked 51m20s, and #40 likewise worked 12m40s.
  // #43 and #39 have no assigned time, so they show no work time.
  const Past past[] = {
      {"ana",
       39,
       "also cover the empty repository case",
       "tolvo-slot-1",
       {},
       {},
       hours(4) + minutes(32),
       "dropped"},
      {"bo",
       38,
       "the webhook retries forever when the forge is down",
       "tolvo-slot-1",
       {},
       hours(5),
       hours(5) - minutes(51) - seconds(20),
       "done"},
      {"carmen",
       40,
       "rename the Matrix room setting",
       "tolvo-slot-3",
       {},
       hours(4),
       hours(4) - minutes(12) - seconds(40),
       "stopped"},
      {"visitor", 43, "deploy this to production", "", {}, {}, hours(3), "refused"},
      {"ana", 41, "add a --json flag to tolvo search", "tolvo-slot-2", hours(2) + minutes(10),
       hours(2) + minutes(6) + seconds(48), hours(1) + minutes(42) + seconds(43), "done"},
  };
  DispatcherProcess d;
  {
    // The history is one JSON object per line, in a file beside the state file, written before
    // start because the dispatcher reads it then.
    std::ofstream out(d.stateFile() + ".history");
    for (const auto& p : past) {
      platform::OrderedJson j = {{"requester", p.user},
                                 {"source", "forge"},
                                 {"repo", "marrick/tolvo"},
                                 {"issue", p.issue},
                                 {"intent", p.intent},
                                 {"slot", p.slot},
                                 {"queued_at", p.queued ? ago(*p.queued) : ""},
                                 {"assigned_at", p.assigned ? ago(*p.assigned) : ""},
                                 {"finished_at", ago(p.finished)},
                                 {"outcome", p.outcome}};
      out << j.dump() << "\n";
    }
  }
  SlotListener s1("tolvo-slot-1");
  SlotListener s2("tolvo-slot-2");
  SlotListener s3("tolvo-slot-3");
  ASSERT_TRUE(d.start({s1.flag(), s2.flag(), s3.flag()}));
  // The three free slots take issues 47, 48 and 49 in slot order, and 50 is queued; tolvo-slot-2
  // then records PR 51.
  ASSERT_EQ(d.comment(47, "/claude show on the status page how long requests wait", "ana"), 200);
  ASSERT_EQ(d.comment(48, "/claude the load test is flaky on slow machines; find out why", "bo"),
            200);
  ASSERT_EQ(d.comment(49, "/claude document the /history route in the README", "carmen"), 200);
  ASSERT_EQ(d.comment(50, "/claude upgrade the CI image to Debian 12.8", "ana"), 200);
  ASSERT_EQ(d.post("/slot/opened-pr", R"({"slot":"tolvo-slot-2","pr":51})"), 200);

  // Without scripts the history is there already, with its durations.
  auto raw = d.call("GET", "/");
  ASSERT_TRUE(raw && raw->status == 200);
  // The server-rendered page must already hold the computed durations and the refused request's
  // requester.
  for (const char* text : {"3m 12s", "24m 5s", "51m 20s", "12m 40s", "visitor"}) {
    EXPECT_NE(raw->body.find(text), std::string::npos) << text;
  }

  // A larger viewport, for the screenshot.
  HeadlessBrowser browser(1280, 1000);
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(d.port()) + "/"));
  ASSERT_TRUE(
      browser.waitFor("document.getElementById('live').textContent.startsWith('live')", 10s))
      << browser.text("#live");
  // Only the five file entries are finished so far; the live requests are all still running or
  // queued.
  EXPECT_EQ(browser.eval("document.querySelectorAll('#history tr').length")->get<int>(), 5);
  auto row = [&](int n, int column) {
    return browser.text("#history tr:nth-child(" + std::to_string(n) + ") td:nth-child(" +
                        std::to_string(column) + ")");
  };
  // Newest first: issue, requester, slot, outcome, waited, worked.
  const std::vector<std::vector<std::string>> want = {
      {"marrick/tolvo#41", "ana", "tolvo-slot-2", "done", "3m 12s", "24m 5s"},
      {"marrick/tolvo#43", "visitor", "—", "refused", "—", "—"},
      {"marrick/tolvo#40", "carmen", "tolvo-slot-3", "stopped", "—", "12m 40s"},
      {"marrick/tolvo#38", "bo", "tolvo-slot-1", "done", "—", "51m 20s"},
      {"marrick/tolvo#39", "ana", "tolvo-slot-1", "dropped", "—", "—"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    EXPECT_EQ((std::vector<std::string>{row(n, 2), row(n, 3), row(n, 5), row(n, 6), row(n, 7),
                                        row(n, 8)}),
              want[i])
        << n;
  }
  // Column 1 is the finish time, shown as the same RFC 3339 string that was written.
  EXPECT_EQ(row(1, 1), ago(hours(1) + minutes(42) + seconds(43)));
  EXPECT_EQ(browser.text("#queue"), "marrick/tolvo#50 — upgrade the CI image to Debian 12.8 (ana)");
  // While the state file is written, its alert takes no room at all.
  EXPECT_EQ(*browser.eval("getComputedStyle(document.getElementById('saves')).display"), "none");
  takeScreenshot(browser, TempDir("dispatcher-page"), "dispatcher-page.png");

  // A request that ends now joins the top, timed, without a reload.
  ASSERT_EQ(d.post("/slot/free", R"({"slot":"tolvo-slot-3"})"), 200);
  // Freeing tolvo-slot-3 finishes issue 49, which must arrive as a sixth row at the top without a
  // reload.
  ASSERT_TRUE(browser.waitFor(
      "document.querySelectorAll('#history tr').length === 6 && "
      "document.querySelector('#history tr td:nth-child(2)').textContent === 'marrick/tolvo#49'",
      10s))
      << browser.text("#history");
  EXPECT_EQ(row(1, 6), "done");
  // Issue 49 has run only a few seconds since it was assigned, so its work time is a single-digit
  // seconds count.
  EXPECT_THAT(row(1, 8), ::testing::MatchesRegex("[0-9]s"));
  EXPECT_EQ(browser.dialogsOpened(), 0);
}

TEST_F(DispatcherPages, MetricsCountExactlyWhatHappened) {
  Exposition start = scrape(port_);
  for (const char* type :
       {"tolvo_dispatcher_http_requests_total", "tolvo_dispatcher_dispatches_total",
        "tolvo_dispatcher_slot_call_failures_total"}) {
    EXPECT_EQ(start.types[type], "counter") << type;
  }
  EXPECT_EQ(start.types["tolvo_dispatcher_queue_length"], "gauge");
  // Both slots start free.
  EXPECT_EQ(start.value("tolvo_dispatcher_slots", {{"state", "free"}}), 2);

  // Issues 1 and 2 take slots a and b. The second comment on issue 1 counts as a follow-up to its
  // running request, and issue 3 is queued.
  ASSERT_EQ(comment(1, "/claude one"), 200);
  ASSERT_EQ(comment(2, "/claude two"), 200);
  ASSERT_EQ(comment(1, "/claude more on one"), 200);
  ASSERT_EQ(comment(3, "/claude three"), 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http("GET", port_, "/slots")->status, 200);
  // An unknown path is counted under the route label other; a /slot/free body without a slot gets
  // a 400.
  ASSERT_EQ(http("GET", port_, "/no/such/page")->status, 404);
  ASSERT_EQ(http("POST", port_, "/slot/free", "{}")->status, 400);

  Exposition mid = scrape(port_);
  using Key = std::pair<std::string, std::map<std::string, std::string>>;
  auto req = [](const char* route, const char* status) {
    return Key{"tolvo_dispatcher_http_requests_total", {{"route", route}, {"status", status}}};
  };
  auto outcome = [](const char* o) {
    return Key{"tolvo_dispatcher_dispatches_total", {{"outcome", o}}};
  };
  // The single /metrics count is the start scrape: each scrape's own request shows up only in the
  // next one.
  expectCounterDeltas(start, mid,
                      {{req("/metrics", "200"), 1},
                       {req("/wakeup", "200"), 4},
                       {req("/slots", "200"), 3},
                       {req("other", "404"), 1},
                       {req("/slot/free", "400"), 1},
                       {outcome("assigned"), 2},
                       {outcome("follow-up"), 1},
                       {outcome("queued"), 1}});
  EXPECT_EQ(mid.value("tolvo_dispatcher_queue_length"), 1);
  EXPECT_EQ(mid.value("tolvo_dispatcher_slots", {{"state", "busy"}}), 2);

  // Slot a stops answering: the stop still frees it, and the drain that
  // follows fails its identity check and leaves the request queued.
  a_.server().on("GET", "/healthz", {.status = 503});
  // Slot a's healthz now answers 503. The stop comment on issue 1, which a is running, still frees
  // a. The drain then checks a's health before handing it issue 3, fails, and labels the failure
  // with slot a and call healthz.
  ASSERT_EQ(comment(1, "/claude stop"), 200);
  ASSERT_TRUE(eventually([&] {
    return scrape(port_).value("tolvo_dispatcher_slot_call_failures_total",
                               {{"slot", "a"}, {"call", "healthz"}}) >= 1;
  }));
  Exposition end = scrape(port_);
  // End state: one stopped dispatch and one stopped finish, and one work-time sample from issue 1.
  // There is no queue-wait sample, since issue 3 was never assigned. Queue length is 1, and one
  // slot, a, is free.
  EXPECT_EQ(end.value("tolvo_dispatcher_dispatches_total", {{"outcome", "stopped"}}), 1);
  EXPECT_EQ(end.value("tolvo_dispatcher_finished_requests_total", {{"outcome", "stopped"}}), 1);
  EXPECT_EQ(end.value("tolvo_dispatcher_work_seconds_count"), 1);
  EXPECT_EQ(end.value("tolvo_dispatcher_queue_wait_seconds_count"), 0);
  EXPECT_EQ(end.value("tolvo_dispatcher_queue_length"), 1);
  EXPECT_EQ(end.value("tolvo_dispatcher_slots", {{"state", "free"}}), 1);
}

// One listener with a fresh slot name on a fixed port, so a second one can
// take over the same address.
class ListenerProcess {
 public:
  // Starts a wakeup listener for every event type on the given port, logging into its own temp
  // directory and registering with the relay fake. ready needs both the ready line and a healthz
  // answer.
  ListenerProcess(const std::string& slot, int port, FakeHttpServer& relay) {
    proc.emplace(std::vector<std::string>{
        "agent", "wakeup", "--all", "--slot", slot, "--port", std::to_string(port), "--url",
        "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--relay", relay.url(),
        "--log-file", work.file("wakeup.log")});
    ready = proc->waitForOutput("wakeup listener ready on :", 10s) && eventually([&] {
              auto r = http("GET", port, "/healthz");
              return r && r->status == 200;
            });
  }
  // Declared before proc, so the process is destroyed before its working directory.
  TempDir work{"listener-page"};
  std::optional<Background> proc;
  bool ready = false;
};

class ListenerPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay accepts both registration and its removal, so the listener can start and stop
    // cleanly.
    relay_.on("POST", "/register", {.status = 200});
    relay_.on("DELETE", "/register", {.status = 204});
    // A unique slot keeps this test's session log apart from other runs. The log is removed first,
    // so stale lines cannot reach the page.
    slot_ = uniqueSlotName("page");
    port_ = freePort();
    std::filesystem::remove(sessionLog());
  }
  void TearDown() override {
    // Both files are located by slot name, so they are removed here.
    std::filesystem::remove(sessionLog());
    std::filesystem::remove(wakeupLogPath(slot_));
  }
  std::string sessionLog() const { return sessionLogPath(slot_); }
  // Opens in append mode and closes on every call, so each call adds one complete line for the
  // listener to pick up.
  void append(const std::string& line) {
    std::ofstream out(sessionLog(), std::ios::app);
    out << line << "\n";
  }

  FakeHttpServer relay_;
  std::string slot_;
  int port_ = 0;
};

TEST_F(ListenerPages, TranscriptFollowsTheLogAndSurvivesARestart) {
  auto listener = std::make_unique<ListenerProcess>(slot_, port_, relay_);
  ASSERT_TRUE(listener->ready) << listener->proc->err();
  HeadlessBrowser browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port_) + "/"));
  EXPECT_EQ(browser.text("#slot"), slot_);
  ASSERT_TRUE(browser.waitFor(
      "document.getElementById('state').textContent === 'waiting for session'", 10s))
      << browser.text("#state");

  // An init line, an assistant turn with a tool call, and that tool's result; the page must show
  // all three.
  append(R"({"type":"system","subtype":"init","session_id":"s-1"})");
  append(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Reading the parser."},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"parser.cpp"}}]}})");
  append(
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"int parse();"}]}})");
  auto appended = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      browser.waitFor("document.getElementById('log').textContent.includes('int parse();')", 5s))
      << browser.text("#log");
  // New lines must reach the page within a second of being written.
  EXPECT_LT(std::chrono::steady_clock::now() - appended, 1s);
  std::string log = browser.text("#log");
  EXPECT_NE(log.find("session s-1 started"), std::string::npos) << log;
  EXPECT_NE(log.find("Reading the parser."), std::string::npos) << log;
  // A tool call shows as an arrow, the tool name and its input as compact JSON.
  EXPECT_NE(log.find("→ Read{\"file_path\":\"parser.cpp\"}"), std::string::npos) << log;

  // What the session wrote is shown as text and runs nothing.
  append(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"<script>alert(1)</script><img src=x onerror=alert(2)>"}]}})");
  ASSERT_TRUE(browser.waitFor(
      "document.getElementById('log').textContent.includes('<img src=x onerror=alert(2)>')", 5s));
  // The log area must contain neither a script element nor an img element.
  EXPECT_EQ(browser.eval("document.querySelectorAll('#log script, #log img').length")->get<int>(),
            0);
  EXPECT_EQ(browser.dialogsOpened(), 0);

  // Paused, new lines wait behind the button; resuming shows them.
  ASSERT_TRUE(browser.eval("document.getElementById('pause').click(), true"));
  append(R"({"type":"result","subtype":"success","result":"all done"})");
  // The one line written while paused is counted on the button and kept out of the log until
  // resume.
  ASSERT_TRUE(
      browser.waitFor("document.getElementById('pause').textContent === 'Resume (1 new)'", 5s))
      << browser.text("#pause");
  EXPECT_EQ(browser.text("#log").find("all done"), std::string::npos);
  ASSERT_TRUE(browser.eval("document.getElementById('pause').click(), true"));
  // After resume, the result line shows its subtype in parentheses, followed by its text.
  EXPECT_NE(browser.text("#log").find("result (success)all done"), std::string::npos)
      << browser.text("#log");

  // The listener goes away and another takes its port: the page notices the
  // drop, reconnects by itself and follows the log again.
  listener.reset();
  // Destroying the listener ends the stream, and the page must report that it is disconnected.
  ASSERT_TRUE(browser.waitFor(
      "document.getElementById('state').textContent.startsWith('disconnected')", 10s));
  // A second listener with the same slot and port. The page must reconnect by itself, show a line
  // written after the restart, and report connected.
  listener = std::make_unique<ListenerProcess>(slot_, port_, relay_);
  ASSERT_TRUE(listener->ready) << listener->proc->err();
  append(R"({"type":"result","subtype":"success","result":"after the restart"})");
  EXPECT_TRUE(browser.waitFor(
      "document.getElementById('log').textContent.includes('after the restart')", 10s))
      << browser.text("#log");
  EXPECT_EQ(browser.text("#state"), "connected");
}

// The README's picture of a session at work.
TEST_F(ListenerPages, ShowsASessionAtWork) {
  // Renaming the slot after SetUp means the new name's log is cleared here; TearDown then removes
  // the new name's files.
  slot_ = uniqueSlotName("tolvo-slot");  // as an operator would name it
  std::filesystem::remove(sessionLog());
  ListenerProcess listener(slot_, port_, relay_);
  ASSERT_TRUE(listener.ready) << listener.proc->err();
  // Every line is written before the page opens, so the page must replay the existing log.
  append(R"({"type":"system","subtype":"init","session_id":"7f3c2a9e"})");
  append(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"The queue wait is measured from when a request is queued; let me see where requests are queued."},{"type":"tool_use","id":"t1","name":"Grep","input":{"pattern":"enqueue(","path":"tools/kitwell/dispatcher"}}]}})");
  append(
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"routing.cpp:372:  const auto queued = table_.enqueue(request);"}]}})");
  append(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"cmake --build build --target unit_tests && build/tests/unit_tests --gtest_filter='Dispatcher*'"}}]}})");
  append(
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"[==========] 61 tests from 14 test suites ran. (883 ms total)\n[  PASSED  ] 61 tests."}]}})");
  append(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"All dispatcher tests pass. Opening the pull request."}]}})");
  append(
      R"({"type":"result","subtype":"success","result":"Opened #57: the status page shows how long requests waited."})");
  HeadlessBrowser browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port_) + "/"));
  ASSERT_TRUE(
      browser.waitFor("document.getElementById('log').textContent.includes('Opened #57')", 10s))
      << browser.text("#log");
  const std::string log = browser.text("#log");
  EXPECT_NE(log.find("session 7f3c2a9e started"), std::string::npos) << log;
  EXPECT_NE(log.find("→ Grep"), std::string::npos) << log;
  EXPECT_NE(log.find("→ Bash"), std::string::npos) << log;
  EXPECT_NE(log.find("[  PASSED  ] 61 tests."), std::string::npos) << log;
  // Saved in the listener's work directory unless TOLVO_SCREENSHOT_DIR is set.
  takeScreenshot(browser, listener.work, "listener-page.png");
}

TEST_F(ListenerPages, MetricsCountEventsAndViewers) {
  ListenerProcess listener(slot_, port_, relay_);
  ASSERT_TRUE(listener.ready) << listener.proc->err();
  Exposition start = scrape(port_);
  EXPECT_EQ(start.types["tolvo_listener_events_received_total"], "counter");
  EXPECT_EQ(start.value("tolvo_listener_thoughts_viewers"), 0);

  // Two issue comments and one made-up event type, which the counter labels other.
  for (const char* body :
       {R"({"event":"issue_comment","repo":"o/r","issue":1})",
        R"({"event":"issue_comment","repo":"o/r","issue":2})", R"({"event":"made-up \"kind\""})"}) {
    ASSERT_EQ(http("POST", port_, "/wakeup", body)->status, 200);
  }
  // A raw connection held open on /thoughts counts as a viewer for as long as it stays open.
  RawConnection viewer(port_);
  ASSERT_TRUE(viewer.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the waiting line confirms the server has taken on the viewer before the next scrape.
  ASSERT_TRUE(viewer.readUntil(": waiting for session"));

  Exposition mid = scrape(port_);
  using Key = std::pair<std::string, std::map<std::string, std::string>>;
  expectCounterDeltas(
      start, mid,
      {{Key{"tolvo_listener_http_requests_total", {{"route", "/metrics"}, {"status", "200"}}}, 1},
       {Key{"tolvo_listener_http_requests_total", {{"route", "/wakeup"}, {"status", "200"}}}, 3},
       {Key{"tolvo_listener_http_requests_total", {{"route", "/thoughts"}, {"status", "200"}}}, 1},
       {Key{"tolvo_listener_events_received_total", {{"type", "issue_comment"}}}, 2},
       {Key{"tolvo_listener_events_received_total", {{"type", "other"}}}, 1}});
  EXPECT_EQ(mid.value("tolvo_listener_thoughts_viewers"), 1);
  // All three events stay pending, and the pipe-write and on-dispatch counters stay at zero.
  EXPECT_EQ(mid.value("tolvo_listener_pending_events"), 3);
  EXPECT_EQ(mid.value("tolvo_listener_pipe_writes_total"), 0);
  EXPECT_EQ(mid.value("tolvo_listener_on_dispatch_runs_total"), 0);

  // Closing the connection must bring the viewer gauge back to zero; it is polled because the drop
  // is not seen at once.
  viewer.close();
  EXPECT_TRUE(
      eventually([&] { return scrape(port_).value("tolvo_listener_thoughts_viewers") == 0; }));
}

}  // namespace
}  // namespace tolvo::testing
