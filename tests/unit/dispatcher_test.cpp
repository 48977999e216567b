// The dispatcher's decisions against fake slots and a fake forge: no sockets.
#include "dispatcher/dispatcher.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using platform::HttpServerRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Slot listeners behind one fake HTTP client, keyed by base URL.
class FakeSlots final : public platform::HttpClient {
 public:
  // Scripted behaviour and recorded calls for one listener; every field is read and written only
  // under FakeSlots::mu_, so tests change it through with() while dispatcher threads may be
  // calling send().
  struct Slot {
    // When set, each healthz or wakeup call to this slot fails with "connection refused", but only
    // after any delay or hold has passed, so a down slot can still be slow.
    bool down = false;
    // Status the identity check sees; the tests below treat 503, 404 and 500 as a failed check,
    // and 200 as passing.
    int healthzStatus = 200;
    std::string healthzBody;  // empty: the answer names no slot
    // A wakeup answered with status 300 or more is not recorded in received, so a slot that
    // refuses a POST leaves received() empty.
    int wakeupStatus = 200;
    std::string wakeupBody;
    std::vector<std::string> received;  // bodies POSTed to /wakeup
    int healthzCalls = 0;
    // Every call waits this long before it is answered (or fails, when down).
    std::chrono::milliseconds delay{0};
    // Every call waits until the test lets it go (see hold()).
    bool held = false;
    // Count of send() calls blocked on held at this moment; hanging() waits for it to become
    // positive.
    int waiting = 0;  // calls held right now
  };

  // Registering a URL again replaces its Slot whole, so recorded bodies and counters start over;
  // the default healthz answer names the slot, which lets the dispatcher's identity check pass.
  void add(const std::string& name, std::string url) {
    std::lock_guard lock(mu_);
    Slot s;
    // Doubled braces are fmt's escape for a literal brace: for "slot-a" the body is
    // {"slot":"slot-a","status":"ok"}.
    s.healthzBody = fmt::format(R"({{"slot":"{}","status":"ok"}})", name);
    // Slots are keyed by base URL without a trailing slash; send() matches requests against base +
    // "/".
    slots_[std::move(url)] = std::move(s);
  }
  template <class F>
  void with(const std::string& url, F f) {
    // Holding mu_ while f runs makes all of a test's changes to one slot visible to send() at
    // once; at() throws for a URL that was never added.
    std::lock_guard lock(mu_);
    f(slots_.at(url));
  }
  std::vector<std::string> received(const std::string& url) {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller reads it without keeping the lock.
    return slots_.at(url).received;
  }
  int healthzCalls(const std::string& url) {
    std::lock_guard lock(mu_);
    return slots_.at(url).healthzCalls;
  }

  // Calls to the slot hang until let go, as a listener that stopped
  // answering does, without the test depending on how long anything takes.
  void hold(const std::string& url) {
    // Later calls block; calls already past the wait in send() are not affected.
    std::lock_guard lock(mu_);
    slots_.at(url).held = true;
  }
  void letGo(const std::string& url) {
    std::lock_guard lock(mu_);
    // Clearing held and notifying under the same mutex guarantees that every waiter in send()
    // re-checks the predicate and sees false.
    slots_.at(url).held = false;
    // The condition variable is shared by held calls and by hanging(), so notify_all wakes both
    // kinds of waiter.
    released_.notify_all();
  }
  // Whether a call to the slot is hanging now (waits up to 10 s for one).
  bool hanging(const std::string& url) {
    // unique_lock is needed because wait_for releases and re-acquires the mutex.
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns the predicate's last value, so this is false if no call
    // was held within 10 s.
    return released_.wait_for(lock, 10s, [&] { return slots_.at(url).waiting > 0; });
  }

  // Answers in two locked phases: first it finds the slot by URL prefix, copies its delay and
  // blocks while held; then it sleeps unlocked; then it relocks and answers by exact URL and
  // method. The unlocked sleep keeps a slow slot from stalling calls to other slots.
  Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    // Stays zero when no slot prefix matches, so an unknown URL fails at once.
    std::chrono::milliseconds delay{0};
    {
      std::unique_lock lock(mu_);
      for (auto& [base, slot] : slots_) {
        if (!req.url.starts_with(base + "/")) continue;
        delay = slot.delay;
        if (slot.held) {
          // Raised and announced before waiting so hanging() can observe that the call really is
          // blocked.
          ++slot.waiting;
          released_.notify_all();
          // wait_for releases mu_ while blocked, so letGo() can take it; the 20 s cap turns a test
          // that never lets go into a failure instead of a hang.
          const bool let = released_.wait_for(lock, 20s, [&] { return !slot.held; });
          // Lowered whether or not the wait succeeded, so waiting counts only calls still blocked.
          --slot.waiting;
          // A call held past the cap fails with a client-style error, as a listener that never
          // answers would look.
          if (!let) return platform::failf("Get \"{}\": held too long", req.url);
        }
      }
    }
    // Sleeping outside the lock lets other slots answer and lets the test call with() while this
    // call is delayed.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    for (auto& [base, slot] : slots_) {
      // Only an exact GET of base + "/healthz" counts; the counter is raised even when the slot is
      // down, so healthzCalls() measures attempts, not successes.
      if (req.url == base + "/healthz" && req.method == "GET") {
        ++slot.healthzCalls;
        // Down is checked after counting and after the delay, matching a connection that fails
        // late.
        if (slot.down) return platform::failf("Get \"{}\": connection refused", req.url);
        return platform::HttpResponse{slot.healthzStatus, {}, slot.healthzBody, req.url};
      }
      if (req.url == base + "/wakeup" && req.method == "POST") {
        if (slot.down) return platform::failf("Post \"{}\": connection refused", req.url);
        // Each wakeup POST the dispatcher sends must declare JSON; a mismatch fails the running
        // test from inside the fake.
        EXPECT_EQ(platform::headerValue(req.headers, "Content-Type"), "application/json");
        // Only accepted bodies are recorded: with wakeupStatus 500 the POST is answered but
        // received() stays empty.
        if (slot.wakeupStatus < 300) slot.received.push_back(req.body);
        return platform::HttpResponse{slot.wakeupStatus, {}, slot.wakeupBody, req.url};
      }
    }
    // Any other URL or method, such as GET /wakeup, is answered like an unreachable host.
    return platform::failf("{} \"{}\": connection refused", req.method, req.url);
  }

 private:
  // Guards slots_ and every Slot inside it; held waiters and hanging() both wait on released_ with
  // this mutex.
  std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, Slot> slots_;
};

// Remembers the last request and answers with a set status and body, or with a transport error
// when fail is set; it has no lock and is only used from one thread at a time.
class RecordingClient final : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    // Recorded before the failure check, so a test can inspect the request shape even when the
    // call fails.
    last = req;
    if (fail) return platform::fail("Post \"x\": timeout: no answer within 10s");
    return platform::HttpResponse{status, {}, body, req.url};
  }
  platform::HttpRequest last;
  // Default 201 is the status a forge uses for a created comment.
  int status = 201;
  std::string body;
  bool fail = false;
};

// One post or one edit as FakeForge saw it; for edits the issue field holds the comment's id
// instead of an issue number.
struct Comment {
  std::string as;  // which commenter posted it
  std::string repo;
  std::int64_t issue;
  std::string body;
  // Defaulted equality compares all four fields, which lets ElementsAre and EXPECT_EQ match whole
  // comments.
  friend bool operator==(const Comment&, const Comment&) = default;
  // Gives gtest a readable form when a Comment comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Comment& c) {
    return os << c.as << " " << c.repo << "#" << c.issue << ": " << c.body;
  }
};

// Collects posts and edits from any number of Commenters into shared lists under one mutex; each
// Commenter stamps its records with the identity string it was built with.
class FakeForge {
 public:
  // A commenter that writes into its FakeForge instead of calling a forge.
  class Commenter final : public ForgejoCommenter {
   public:
    // Keeps a reference, so the FakeForge must outlive every Commenter made from it; in the
    // fixture forge_ outlives the dispatchers built in each test body.
    Commenter(FakeForge& forge, std::string as) : forge_(forge), as_(std::move(as)) {}
    Status postComment(const std::string& repo, std::int64_t issue,
                       const std::string& body) override {
      std::lock_guard lock(forge_.mu_);
      // The post is recorded before the failure switch is checked, so comments() also lists posts
      // that were answered with an error.
      forge_.comments_.push_back({as_, repo, issue, body});
      if (forge_.fail_) return platform::fail("Forgejo returned HTTP 500: boom");
      return {};
    }
    Result<std::int64_t> postEditableComment(const std::string& repo, std::int64_t issue,
                                             const std::string& body) override {
      std::lock_guard lock(forge_.mu_);
      forge_.comments_.push_back({as_, repo, issue, body});
      if (forge_.fail_) return platform::fail("Forgejo returned HTTP 500: boom");
      // The id is the number of posts so far plus 100, counted across all commenters: the first
      // post gets 101, the second 102. The progress tests rely on these ids.
      return static_cast<std::int64_t>(forge_.comments_.size()) + 100;
    }
    Status editComment(const std::string& repo, std::int64_t id, const std::string& body) override {
      std::lock_guard lock(forge_.mu_);
      // Edits go to their own list with the comment id in the issue field; a failing edit is still
      // recorded.
      forge_.edits_.push_back({as_, repo, id, body});
      // Edit failure has its own switch, separate from post failure.
      if (forge_.failEdits_) return platform::fail("Forgejo returned HTTP 404: gone");
      return {};
    }

   private:
    FakeForge& forge_;
    std::string as_;
  };

  std::vector<Comment> comments() {
    std::lock_guard lock(mu_);
    return comments_;
  }
  // From now on every post fails; edits keep succeeding unless failEdits() is also called.
  void failAll() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Edits: issue holds the comment's id.
  std::vector<Comment> edits() {
    std::lock_guard lock(mu_);
    return edits_;
  }
  // From now on every edit fails; posts are unaffected.
  void failEdits() {
    std::lock_guard lock(mu_);
    failEdits_ = true;
  }

 private:
  // Shared by all Commenters of this forge, so concurrent posts from dispatcher threads are
  // serialised.
  std::mutex mu_;
  std::vector<Comment> comments_;
  std::vector<Comment> edits_;
  bool fail_ = false;
  bool failEdits_ = false;
};

class Logs {
 public:
  // The returned sink captures this, so the Logs object must outlive every dispatcher that holds
  // the sink.
  LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so callers can read it while the dispatcher keeps
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches only a whole line exactly; tests that need part of a line use joined() with HasSubstr.
  bool has(std::string_view line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Each line ends with "\n" in the result, so a substring such as ") — marking free\n" also
  // checks where a line ends.
  std::string joined() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Dereferences the parse result without checking it; only text the test expects to be valid JSON
// is passed here.
platform::Json json(const std::string& text) { return *platform::parse(text); }

// The dispatcher's own base URL, sent to slots as dispatcher_url.
constexpr const char* kSelf = "http://10.9.9.9:18081";
// The two slot listeners differ only in port.
constexpr const char* kURLA = "http://127.0.0.1:1001";
constexpr const char* kURLB = "http://127.0.0.1:1002";

// Builds an issue_comment on the served repository with title "Issue N"; the default user is an
// ordinary non-bot name.
WakeupEvent commentEvent(std::int64_t issue, std::string text, std::string user = "alice") {
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "marrick/tolvo";
  e.issue = issue;
  e.title = "Issue " + std::to_string(issue);
  e.user = std::move(user);
  e.comment = std::move(text);
  return e;
}

// Hands a request to one of the dispatcher's routes as the server does once
// the method is one the route takes.
platform::HttpAnswer call(Dispatcher& d, std::string_view path, const HttpServerRequest& req) {
  // Finds the route by exact path and calls its handler directly, skipping the server's method
  // check and body limits; two tests below go through a real HTTP server for those.
  for (auto& [routePath, route] : d.router()) {
    if (routePath == path) return route.handler(req);
  }
  // The odd status 599 only signals an unknown path to the caller; ADD_FAILURE already failed the
  // test.
  ADD_FAILURE() << "no route " << path;
  return platform::HttpAnswer::empty(599);
}

// Builds a server-side request from the loopback address, which /broadcast requires; a test sets
// remoteAddr itself to act as an outside caller.
HttpServerRequest request(std::string method, std::string body = "") {
  HttpServerRequest r;
  r.method = std::move(method);
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1";
  return r;
}

// Base fixture: two healthy listeners, one fake forge and one log collector shared by every
// dispatcher a test builds.
class DispatcherTest : public ::testing::Test {
 protected:
  // Registers both listeners with default healthy answers; tests that replace slots_ call SetUp()
  // again or add slots themselves.
  void SetUp() override {
    slots_->add("slot-a", kURLA);
    slots_->add("slot-b", kURLB);
  }

  // An empty config means slot-a then slot-b, with no token and no room; an empty stateFile turns
  // persistence off, and an empty botToken sends no chat token.
  std::unique_ptr<Dispatcher> make(std::vector<SlotConfig> cfg = {}, std::string stateFile = "",
                                   std::string botToken = "") {
    // SlotConfig is given as name, URL, token and reply room.
    if (cfg.empty()) cfg = {{"slot-a", kURLA, "", ""}, {"slot-b", kURLB, "", ""}};
    auto d = std::make_unique<Dispatcher>(
        kSelf, botToken, cfg, std::make_shared<FakeForge::Commenter>(forge_, "dispatcher"),
        stateFile,
        Dispatcher::Deps{.slotClient = slots_, .log = logs_.sink(), .repos = {"marrick/tolvo"}});
    // Every dispatcher made here talks to the fixture's slots_, forge_ and logs_, so a second one
    // in the same test shares recorded calls and comments.
    return d;
  }

  // Issues 1 and 2 go to the two slots, 3 and 4 wait in the queue.
  static void fillBothSlotsAndQueueTwo(Dispatcher& d) {
    // Issues 1 and 2 are dispatched in slot order and 3 and 4 queued, which posts four comments in
    // that order; several tests index comments or comment ids 101 to 104 by this.
    for (int issue = 1; issue <= 4; ++issue) {
      d.handleEvent(commentEvent(issue, "/claude task " + std::to_string(issue)));
    }
  }

  // Held by shared_ptr so a test can swap in a fresh FakeSlots; dispatchers already built keep the
  // old one.
  std::shared_ptr<FakeSlots> slots_ = std::make_shared<FakeSlots>();
  FakeForge forge_;
  Logs logs_;
};

// The first slot in name order is tried first; when its identity check fails the request moves on
// to the next slot.
TEST_F(DispatcherTest, FreeSlotGetsRequestAfterIdentityCheckAndIsAcknowledged) {
  auto d = make();
  // slot-a's healthz now names another slot, so its identity check fails.
  slots_->with(kURLA, [](auto& s) { s.healthzBody = R"({"slot":"slot-z"})"; });  // mismatch
  // The command may sit mid-text; the intent is the rest of that line only, so the text after the
  // newline is not sent.
  d->handleEvent(commentEvent(42, "please /claude fix the parser\nmore"));

  EXPECT_TRUE(slots_->received(kURLA).empty());
  auto got = slots_->received(kURLB);
  ASSERT_EQ(got.size(), 1u);
  // The payload's keys come out in alphabetical order, and the issue is a JSON number.
  EXPECT_EQ(
      got[0],
      R"({"dispatcher_url":"http://10.9.9.9:18081","event":"dispatch","intent":"fix the parser",)"
      R"("issue":42,"repo":"marrick/tolvo","title":"Issue 42","user":"alice"})");
  auto table = d->slotsSnapshot();
  EXPECT_EQ(table["slot-b"].status, SlotStatus::Busy);
  EXPECT_EQ(table["slot-b"].assignedIssue, 42);
  EXPECT_EQ(table["slot-b"].assignedRepo, "marrick/tolvo");
  // Assignment stamps a time; a free slot's time is zero.
  EXPECT_FALSE(table["slot-b"].assignedAt.isZero());
  EXPECT_THAT(
      forge_.comments(),
      ElementsAre(Comment{"dispatcher", "marrick/tolvo", 42,
                          "Picked up by **slot-b** — I'll get started on: fix the parser"}));
  EXPECT_TRUE(logs_.has(
      R"(dispatcher: slot slot-a identity check failed: identity mismatch: expected "slot-a", got "slot-z")"));
  EXPECT_TRUE(logs_.has("dispatcher: assigned issue=42 repo=marrick/tolvo to slot=slot-b"));
}

TEST_F(DispatcherTest, UnreachableOrRefusingSlotsAreSkipped) {
  // One way of breaking slot-a and the log line the dispatcher must write for it.
  struct Case {
    const char* name;
    std::function<void(FakeSlots::Slot&)> breakA;
    const char* log;
  };
  // The first two cases fail at the identity check; the third passes it and is refused at wakeup,
  // which the dispatcher logs as unreachable.
  const Case cases[] = {
      {"down", [](auto& s) { s.down = true; },
       R"(dispatcher: slot slot-a identity check failed: healthz unreachable: Get "http://127.0.0.1:1001/healthz": connection refused)"},
      {"healthz 503", [](auto& s) { s.healthzStatus = 503; },
       "dispatcher: slot slot-a identity check failed: healthz returned 503"},
      {"wakeup 500",
       [](auto& s) {
         s.wakeupStatus = 500;
         // The wakeup answer's body is trimmed in the log: "  busy\n" appears as "busy".
         s.wakeupBody = "  busy\n";
       },
       "dispatcher: slot slot-a unreachable: slot returned HTTP 500: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeSlots per case keeps one case's broken slot-a from carrying into the next; the
    // shared forge_ collects comments from all cases but is not checked.
    slots_ = std::make_shared<FakeSlots>();
    slots_->add("slot-a", kURLA);
    slots_->add("slot-b", kURLB);
    // with() takes the std::function as its callable, so one table serves every case.
    slots_->with(kURLA, c.breakA);
    Logs logs;
    auto d = std::make_unique<Dispatcher>(
        kSelf, "", std::vector<SlotConfig>{{"slot-a", kURLA, "", ""}, {"slot-b", kURLB, "", ""}},
        std::make_shared<FakeForge::Commenter>(forge_, "d"), "",
        Dispatcher::Deps{.slotClient = slots_, .log = logs.sink(), .repos = {"marrick/tolvo"}});
    d->handleEvent(commentEvent(7, "/claude go"));
    EXPECT_EQ(slots_->received(kURLB).size(), 1u);
    // A failed slot is left free, not marked busy.
    EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Free);
    EXPECT_TRUE(logs.has(c.log)) << logs.joined();
  }
}

// The identity check is lenient: only a string slot name that differs from the configured one
// fails it.
TEST_F(DispatcherTest, IdentityAnswerWithoutSlotNamePasses) {
  auto d = make({{"slot-a", kURLA, "", ""}});
  // Empty text, text that is not JSON, JSON without a slot member and a non-string slot member all
  // pass.
  for (const char* body : {"", "not json", R"({"status":"ok"})", R"({"slot":7})"}) {
    SCOPED_TRACE(body);
    slots_->with(kURLA, [&](auto& s) { s.healthzBody = body; });
    d->handleEvent(commentEvent(1, "/claude x"));
    EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Busy);
    // Each round frees slot-a again so the next body is checked on a fresh assignment.
    ASSERT_TRUE(call(*d, "/slot/free", request("POST", R"({"slot":"slot-a"})")).status == 200);
    // Freeing starts a queue drain in the background; waiting for it keeps the next round from
    // overlapping it.
    ASSERT_TRUE(d->waitForDrains(std::chrono::seconds(5)));
  }
}

TEST_F(DispatcherTest, FollowUpGoesToBusySlotWithoutIdentityCheck) {
  // slot-a's token is forwarded to it in its payloads as forgejo_token.
  auto d = make({{"slot-a", kURLA, "tok-a", ""}, {"slot-b", kURLB, "", ""}});
  d->handleEvent(commentEvent(42, "/claude fix it"));
  d->handleEvent(commentEvent(43, "/claude other"));
  // Counted after both assignments, so the later check isolates what the follow-up itself does.
  const int checks = slots_->healthzCalls(kURLA);
  // A check would now fail, so a second check would send the follow-up elsewhere.
  slots_->with(kURLA, [](auto& s) { s.healthzStatus = 500; });  // would fail a check
  // Same issue as slot-a's work, so this is a follow-up routed to the slot already holding it.
  d->handleEvent(commentEvent(42, "/claude also add tests"));

  EXPECT_EQ(slots_->healthzCalls(kURLA), checks);
  auto got = slots_->received(kURLA);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json(got[1])["intent"], "also add tests");
  EXPECT_EQ(json(got[1])["forgejo_token"], "tok-a");
  EXPECT_EQ(forge_.comments().back(),
            (Comment{"dispatcher", "marrick/tolvo", 42,
                     "**slot-a** received your follow-up: also add tests"}));
  EXPECT_TRUE(logs_.has(
      "dispatcher: routed follow-up for issue=42 repo=marrick/tolvo to existing slot=slot-a"));
}

// A follow-up is bound to its slot: when that slot cannot be reached, the request is answered and
// dropped rather than queued or sent to another slot.
TEST_F(DispatcherTest, FailedFollowUpIsDroppedNotQueued) {
  auto d = make({{"slot-a", kURLA, "", ""}});
  d->handleEvent(commentEvent(42, "/claude fix it"));
  // The sticky slot goes down only after it took the first request.
  slots_->with(kURLA, [](auto& s) { s.down = true; });
  const auto before = forge_.comments().size();
  d->handleEvent(commentEvent(42, "/claude more"));
  EXPECT_TRUE(d->queueSnapshot().empty());
  // Answered once, under the dispatcher's own name: the slot cannot speak.
  ASSERT_EQ(forge_.comments().size(), before + 1);
  EXPECT_EQ(forge_.comments().back(),
            (Comment{"dispatcher", "marrick/tolvo", 42,
                     "@alice, I could not reach **slot-a** to pass this on — please ask again in a "
                     "moment."}));
  EXPECT_TRUE(logs_.has(
      R"(dispatcher: sticky slot slot-a unreachable: Post "http://127.0.0.1:1001/wakeup": connection refused)"));
}

// A slot that reported a pull request is preferred for a command on that number, ahead of slot-a,
// which name order would try first; taking the work clears the recorded PR.
TEST_F(DispatcherTest, PROwnerSlotPreferredAndItsOpenedPRCleared) {
  auto d = make();
  // The route handler answers 200 for a known slot with a positive PR number.
  ASSERT_EQ(call(*d, "/slot/opened-pr", request("POST", R"({"slot":"slot-b","pr":12})")).status,
            200);
  d->handleEvent(commentEvent(12, "/claude address review"));
  auto table = d->slotsSnapshot();
  EXPECT_EQ(table["slot-b"].status, SlotStatus::Busy);
  EXPECT_EQ(table["slot-b"].assignedIssue, 12);
  EXPECT_EQ(table["slot-b"].openedPR, 0);
  EXPECT_EQ(table["slot-a"].status, SlotStatus::Free);
  EXPECT_TRUE(logs_.has(
      "dispatcher: routed PR follow-up for issue=12 repo=marrick/tolvo to PR-owner slot=slot-b"));
  EXPECT_EQ(forge_.comments().back().body,
            "Picked up by **slot-b** — I'll get started on: address review");
}

// When the slot that owns the PR fails its check, the request is not moved to another slot or
// queued; the PR stays recorded against it.
TEST_F(DispatcherTest, PROwnerThatFailsItsCheckDropsTheRequest) {
  auto d = make();
  ASSERT_EQ(call(*d, "/slot/opened-pr", request("POST", R"({"slot":"slot-b","pr":12})")).status,
            200);
  // Only slot-b's check fails; slot-a stays healthy and must still receive nothing.
  slots_->with(kURLB, [](auto& s) { s.healthzStatus = 404; });
  d->handleEvent(commentEvent(12, "/claude address review"));
  EXPECT_TRUE(slots_->received(kURLA).empty());
  EXPECT_TRUE(d->queueSnapshot().empty());
  EXPECT_EQ(d->slotsSnapshot()["slot-b"].openedPR, 12);
  EXPECT_TRUE(
      logs_.has("dispatcher: PR-owner slot slot-b identity check failed: healthz returned 404"));
  ASSERT_FALSE(forge_.comments().empty());
  EXPECT_EQ(forge_.comments().back(),
            (Comment{"dispatcher", "marrick/tolvo", 12,
                     "@alice, I could not reach **slot-b** to pass this on — please ask again in a "
                     "moment."}));
}

// When both slots are busy, requests queue in arrival order; a second command for a queued issue
// replaces its intent in place, and a freed slot takes the queue head.
TEST_F(DispatcherTest, AllBusyQueuesThenUpdatesInPlaceThenFreeDrains) {
  auto d = make();
  fillBothSlotsAndQueueTwo(*d);
  // Issue 3 is already queued, so this updates its intent instead of adding a second entry.
  d->handleEvent(commentEvent(3, "/claude three, better"));

  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].evt.issue, 3);
  EXPECT_EQ(queue[0].intent, "three, better");
  EXPECT_EQ(queue[1].evt.issue, 4);
  EXPECT_TRUE(logs_.has("dispatcher: queued issue=4 repo=marrick/tolvo (queue len=2)"));
  EXPECT_TRUE(logs_.has("dispatcher: updated queued intent for issue=3 repo=marrick/tolvo"));
  auto comments = forge_.comments();
  // comments holds, in order, the two pick-up acks, the queued notices for 3 and 4, and the update
  // notice for 3.
  EXPECT_EQ(comments[2].body,
            "All slots are currently busy — your request has been queued and will be picked up "
            "when one becomes available.");
  EXPECT_EQ(comments[4].body,
            "Your request is already queued — updated the intent to: three, better");

  // Which slot took issue 1 is read from the table rather than assumed.
  const std::string who = d->slotsSnapshot()["slot-a"].assignedIssue == 1 ? "slot-a" : "slot-b";
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":")" + who + R"("})")).status, 200);
  // The drain started by freeing runs in the background; waitForDrains blocks until it ends or 5 s
  // pass.
  ASSERT_TRUE(d->waitForDrains(std::chrono::seconds(5)));
  auto table = d->slotsSnapshot();
  EXPECT_EQ(table[who].status, SlotStatus::Busy);
  EXPECT_EQ(table[who].assignedIssue, 3);
  // Only the head was taken; issue 4 still waits.
  ASSERT_EQ(d->queueSnapshot().size(), 1u);
  EXPECT_TRUE(
      logs_.has("dispatcher: queue drain: assigned issue=3 repo=marrick/tolvo to slot=" + who));
  EXPECT_EQ(forge_.comments().back(),
            (Comment{"dispatcher", "marrick/tolvo", 3,
                     "Picked up by **" + who + "** — I'll get started on: three, better"}));
}

// A drain whose slot fails leaves the request at the queue head; a later drain offers the same
// request to another slot.
TEST_F(DispatcherTest, FailedDrainKeepsRequestAtHeadAndNextDrainTriesAnotherSlot) {
  auto d = make();
  fillBothSlotsAndQueueTwo(*d);
  // Both slots become free; slot-a's listener is down.
  slots_->with(kURLA, [](auto& s) { s.down = true; });
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":"slot-a"})")).status, 200);
  ASSERT_TRUE(d->waitForDrains(std::chrono::seconds(5)));
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":"slot-b"})")).status, 200);
  ASSERT_TRUE(d->waitForDrains(std::chrono::seconds(5)));
  // At most three more drains, and only while slot-b is still free, so the outcome does not depend
  // on whether the drain that slot-b's free started was the one that assigned it.
  for (int i = 0; i < 3 && d->slotsSnapshot()["slot-b"].status == SlotStatus::Free; ++i) {
    d->tryDrainQueue();
  }
  auto table = d->slotsSnapshot();
  EXPECT_EQ(table["slot-a"].status, SlotStatus::Free);
  EXPECT_EQ(table["slot-b"].status, SlotStatus::Busy);
  // Issue 3 kept its place through the failed drain.
  EXPECT_EQ(table["slot-b"].assignedIssue, 3);  // the oldest, never reordered
  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].evt.issue, 4);
  EXPECT_THAT(logs_.joined(),
              HasSubstr("dispatcher: queue drain: slot slot-a identity check failed: "
                        "healthz unreachable:"));
}

// A stop frees the slot at once even when the stop message cannot be delivered, and the drain that
// follows also fails on the down slot.
TEST_F(DispatcherTest, StopFreesSlotSendsStopAndAcknowledges) {
  auto d = make({{"slot-a", kURLA, "tok-a", ""}});
  // The slot's recorded PR is cleared by the stop.
  ASSERT_EQ(call(*d, "/slot/opened-pr", request("POST", R"({"slot":"slot-a","pr":9})")).status,
            200);
  d->handleEvent(commentEvent(42, "/claude fix"));
  // Queued behind issue 42 because slot-a is the only slot.
  d->handleEvent(commentEvent(50, "/claude queued meanwhile"));
  // Kept to show that a stop leaves the assignment time as it was, unlike /slot/free, which zeroes
  // it.
  const auto assignedAt = d->slotsSnapshot()["slot-a"].assignedAt;
  slots_->with(kURLA, [](auto& s) { s.down = true; });  // drain after the stop must fail
  // The trigger word is matched regardless of case, and "cancel" acts as a stop.
  d->handleEvent(commentEvent(42, "/Claude CANCEL"));
  ASSERT_TRUE(d->waitForDrains(std::chrono::seconds(5)));

  // Only the first dispatch was received; the stop message failed on the down slot.
  EXPECT_EQ(slots_->received(kURLA).size(), 1u);  // the stop could not be delivered
  auto s = d->slotsSnapshot()["slot-a"];
  EXPECT_EQ(s.status, SlotStatus::Free);
  EXPECT_EQ(s.assignedIssue, 0);
  EXPECT_EQ(s.assignedRepo, "");
  EXPECT_EQ(s.openedPR, 0);
  // The assignment time survives the stop.
  EXPECT_EQ(s.assignedAt, assignedAt);
  // The drain after the stop failed, so issue 50 is still waiting.
  EXPECT_EQ(d->queueSnapshot().size(), 1u);
  EXPECT_EQ(forge_.comments().back(),
            (Comment{"dispatcher", "marrick/tolvo", 42, "Stopping work on this issue."}));
  EXPECT_THAT(logs_.joined(), HasSubstr("dispatcher: stop signal to slot slot-a failed: "));
  EXPECT_TRUE(logs_.has("dispatcher: slot slot-a marked free after stop"));
}

// A closed pull request stops the slot working on that number with the same stop message, and
// posts no comment.
TEST_F(DispatcherTest, StopPayloadAndClosedPullRequest) {
  auto d = make();
  d->handleEvent(commentEvent(12, "/claude work"));
  // Holds the URL of whichever slot took issue 12.
  const std::string who = d->slotsSnapshot()["slot-a"].status == SlotStatus::Busy ? kURLA : kURLB;
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "marrick/tolvo";
  closed.issue = 12;
  // The status text is quoted into the log line.
  closed.status = "merged";
  const auto before = forge_.comments().size();
  d->handleEvent(closed);
  ASSERT_TRUE(d->waitForDrains(std::chrono::seconds(5)));
  // The stop payload carries only event, issue and repo, with keys in alphabetical order.
  EXPECT_EQ(slots_->received(who).back(), R"({"event":"stop","issue":12,"repo":"marrick/tolvo"})");
  EXPECT_EQ(forge_.comments().size(), before);
  EXPECT_TRUE(
      logs_.has("dispatcher: PR#12 merged in repo=marrick/tolvo — stopping any assigned slot"));
  // Every slot is free afterwards.
  for (auto& [name, s] : d->slotsSnapshot()) EXPECT_EQ(s.status, SlotStatus::Free) << name;

  // Nothing busy with it any more: only the log, and for a comment the ack.
  d->handleEvent(commentEvent(12, "/claude stop"));
  EXPECT_TRUE(logs_.has("dispatcher: no busy slot found for stop: repo=marrick/tolvo issue=12"));
  EXPECT_EQ(forge_.comments().back().body, "Stopping work on this issue.");
}

// Bot comments, plain chat, CI results and unknown event types reach no slot and post nothing;
// only the log lines listed below are written.
TEST_F(DispatcherTest, IgnoredAndNonCommandEvents) {
  auto d = make();
  // The third argument sets the commenting user; this name is treated as a bot.
  d->handleEvent(commentEvent(1, "/claude do it", "forgejo-actions"));
  // A comment without the trigger word is dropped without even a log line, as the exact log list
  // shows.
  d->handleEvent(commentEvent(1, "just chatting"));
  WakeupEvent run;
  run.event = "action_run";
  run.repo = "marrick/tolvo";
  run.branch = "main";
  run.status = "success";
  d->handleEvent(run);
  WakeupEvent other;
  // An event type holding a newline is logged with the newline escaped, as the expected text
  // shows.
  other.event = "push\n";
  d->handleEvent(other);
  EXPECT_TRUE(slots_->received(kURLA).empty());
  EXPECT_TRUE(slots_->received(kURLB).empty());
  EXPECT_TRUE(forge_.comments().empty());
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(
          R"(dispatcher: ignoring issue_comment from bot user "forgejo-actions")",
          "dispatcher: action_run event repo=marrick/tolvo branch=main status=success (no action)",
          R"(dispatcher: ignoring event type "push\n")"));
}

// A chat request carries its room and the bot token to the slot and posts no forge comment; a
// forge request to a slot with a reply room carries the slot's room instead.
TEST_F(DispatcherTest, MatrixRequestsCarryRoomAndGetNoForgeComment) {
  // One slot with its own reply room, and a bot token the dispatcher passes on.
  auto d = make({{"slot-a", kURLA, "", "!home:x"}}, "", "bot-secret");
  // Surrounding spaces are trimmed from the chat text before it becomes the intent.
  d->handleMatrixMessage(matrixRequestEvent("@bob:x", "!room:x", "  fix the login page "));
  auto got = slots_->received(kURLA);
  ASSERT_EQ(got.size(), 1u);
  auto payload = json(got[0]);
  EXPECT_EQ(payload["matrix_room_id"], "!room:x");
  EXPECT_EQ(payload["matrix_source"], true);
  EXPECT_EQ(payload["matrix_bot_token"], "bot-secret");
  // A chat request has an empty repository and issue 0 in the payload.
  EXPECT_EQ(payload["repo"], "");
  EXPECT_EQ(payload["issue"], 0);
  EXPECT_EQ(payload["intent"], "fix the login page");
  EXPECT_TRUE(logs_.has(
      R"(dispatcher: matrix_message room=!room:x user=@bob:x intent="fix the login page")"));
  // The next Matrix request is a follow-up of the busy Matrix work.
  d->handleMatrixMessage(matrixRequestEvent("@carol:x", "!other:x", ""));
  got = slots_->received(kURLA);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json(got[1])["intent"], "(no specific instructions)");
  EXPECT_TRUE(forge_.comments().empty());

  // A forge request to a slot with a reply room: the slot's room, no matrix_source.
  slots_->add("slot-b", kURLB);
  // A second dispatcher with its own state, sharing the fixture's slots, forge and log.
  auto d2 = make({{"slot-b", kURLB, "", "!home:x"}}, "", "bot-secret");
  d2->handleEvent(commentEvent(5, "/claude x"));
  auto forge = json(slots_->received(kURLB).at(0));
  EXPECT_EQ(forge["matrix_room_id"], "!home:x");
  EXPECT_EQ(forge["matrix_bot_token"], "bot-secret");
  // matrix_source is left out entirely for a forge request rather than sent as false.
  EXPECT_FALSE(forge.contains("matrix_source"));
}

// With a slotCommenter set, the pick-up ack is posted under the slot's own token; acks not tied to
// a slot, such as the queued notice, use the dispatcher's token.
TEST_F(DispatcherTest, AcknowledgementsUseTheSlotsOwnIdentity) {
  auto forgeClient = std::make_shared<RecordingClient>();
  // A real forge client over the recording transport, so the request URL and headers can be
  // checked.
  auto forge = ForgejoClient::atBaseURL("https://forge", "main-token", forgeClient);
  auto d = std::make_unique<Dispatcher>(
      kSelf, "", std::vector<SlotConfig>{{"slot-a", kURLA, "tok-a", ""}}, forge, "",
      Dispatcher::Deps{.slotClient = slots_,
                       .log = logs_.sink(),
                       .writeAccess = nullptr,
                       .slotCommenter =
                           [forge](const std::string& token) {
                             // Builds a commenter with the slot's token on the same forge and
                             // transport.
                             return std::shared_ptr<ForgejoCommenter>(forge->withToken(token));
                           },
                       .repos = {"marrick/tolvo"}});
  d->handleEvent(commentEvent(1, "/claude x"));
  EXPECT_EQ(forgeClient->last.url, "https://forge/api/v1/repos/marrick/tolvo/issues/1/comments");
  EXPECT_EQ(platform::headerValue(forgeClient->last.headers, "Authorization"), "token tok-a");
  // The queued acknowledgement speaks for the dispatcher, not a slot.
  d->handleEvent(commentEvent(2, "/claude y"));
  EXPECT_EQ(platform::headerValue(forgeClient->last.headers, "Authorization"), "token main-token");
  EXPECT_EQ(json(forgeClient->last.body)["body"],
            "All slots are currently busy — your request has been queued and will be picked up "
            "when one becomes available.");
}

// A failed acknowledgement is only logged; the slot stays assigned.
TEST_F(DispatcherTest, CommentFailuresDoNotUndoAssignment) {
  auto d = make();
  forge_.failAll();
  d->handleEvent(commentEvent(1, "/claude x"));
  EXPECT_TRUE(logs_.has("dispatcher: post ack comment failed: Forgejo returned HTTP 500: boom"));
  int busy = 0;
  // bool converts to 0 or 1, so busy counts the busy slots.
  for (auto& [name, s] : d->slotsSnapshot()) busy += s.status == SlotStatus::Busy;
  EXPECT_EQ(busy, 1);
}

// ---- routes ------------------------------------------------------------------

TEST_F(DispatcherTest, RouteRefusals) {
  auto d = make();
  // The expected refusal text is the library's constant with a newline added, as the handlers
  // answer.
  const std::string issueText(kBadBroadcastIssue);
  const std::string issueAnswer = issueText + "\n";
  const char* badIssue = issueAnswer.c_str();
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* text;
  };
  // /wakeup refuses bad JSON, a string or fractional issue and a non-object body; an unknown event
  // type is accepted with an empty 200. The last /broadcast case is one more than the largest
  // signed 64-bit value.
  const Case cases[] = {
      {"/wakeup", "{", 400, "invalid JSON\n"},
      {"/wakeup", R"({"issue":"12"})", 400, "invalid JSON\n"},
      {"/wakeup", R"({"issue":1.5})", 400, "invalid JSON\n"},
      {"/wakeup", "[]", 400, "invalid JSON\n"},
      {"/wakeup", R"({"event":"nothing"})", 200, ""},
      {"/slot/free", R"({"slot":""})", 400, "slot is required\n"},
      {"/slot/free", "nope", 400, "slot is required\n"},
      {"/slot/free", R"({"slot":3})", 400, "slot is required\n"},
      {"/slot/free", R"({"slot":"ghost"})", 404, "unknown slot\n"},
      {"/slot/opened-pr", R"({"slot":"slot-a","pr":0})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"slot":"slot-a"})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"pr":3})", 400, "slot and pr are required\n"},
      {"/slot/opened-pr", R"({"slot":"ghost","pr":3})", 404, "unknown slot\n"},
      {"/broadcast", "[1]", 400, "invalid JSON\n"},
      {"/broadcast", "\"hi\"", 400, "invalid JSON\n"},
      {"/broadcast", "null", 400, "invalid JSON\n"},
      {"/broadcast", R"({"issue":"12","message":"hi"})", 400, badIssue},
      {"/broadcast", R"({"issue":1.5})", 400, badIssue},
      {"/broadcast", R"({"issue":9223372036854775808})", 400, badIssue},
  };
  // Every case goes through the same dispatcher, so nothing any of them did may reach slot-a.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto answer = call(*d, c.path, request("POST", c.body));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
  }
  EXPECT_TRUE(slots_->received(kURLA).empty());
}

// The routes name their methods; the server refuses any other before a
// handler runs.
TEST_F(DispatcherTest, RoutesRefuseOtherMethodsOverHTTP) {
  // A real HTTP server on a free port checks what call() skips: the method each route allows.
  auto d = make();
  platform::HttpServer server;
  // Each route is moved into the server, so only the server serves them from here on.
  for (auto& [path, route] : d->router()) server.route(path, std::move(route));
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  // serve() blocks, so it runs on its own thread; stopNow() and join() end it.
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });
  // Each case uses a method its route does not take, including GETs on POST routes and a POST on a
  // GET route.
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/wakeup"}, {"GET", "/slot/free"}, {"PUT", "/slot/opened-pr"},
      {"POST", "/slots"}, {"DELETE", "/queue"},  {"GET", "/broadcast"},
  };
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto answer = platform::httpSend(
        {.method = method,
         .url = fmt::format("http://127.0.0.1:{}{}", server.port(), path),
         .body = std::string(method) == "GET" ? "" : R"({"slot":"slot-a","pr":3})",
         .timeout = 5s});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 405);
    EXPECT_EQ(answer->body, "method not allowed\n");
  }
  server.stopNow();
  serving.join();
  EXPECT_TRUE(slots_->received(kURLA).empty());
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].openedPR, 0);
}

// A slot's bodies are a few bytes: anything much larger is refused before
// it is read, while an event is cut at 64 KiB and still handled.
TEST_F(DispatcherTest, RouteBodiesAreLimitedToWhatTheyCarry) {
  // Each route's body limit fits what it carries: slot routes and GET views refuse a large body
  // with 413 before reading it, while /wakeup reads up to its limit and parses what it got.
  auto d = make();
  platform::HttpServer server;
  for (auto& [path, route] : d->router()) server.route(path, std::move(route));
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });
  // Valid JSON of about 8000 bytes, so a 413 can only come from size.
  const std::string padded = R"({"slot":"slot-a","pr":3,"pad":")" + std::string(8000, 'p') + "\"}";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/slot/free", padded, 413},
      {"POST", "/slot/opened-pr", padded, 413},
      {"GET", "/slots", padded, 413},
      {"GET", "/healthz", padded, 413},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-a","pr":3})", 200},
      // Cut, not refused: what remains is no longer JSON.
      {"POST", "/wakeup", std::string(100 * 1024, ' ') + "{}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer =
        platform::httpSend({.method = c.method,
                            .url = fmt::format("http://127.0.0.1:{}{}", server.port(), c.path),
                            .body = c.body,
                            .timeout = 5s});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.status == 413) {
      EXPECT_EQ(answer->body, "request body too large\n");
    }
  }
  server.stopNow();
  serving.join();
  // Only the small opened-pr request reached the handler.
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].openedPR, 3);
}

// /slots and /queue are JSON views with fixed shapes, slots listed by name whatever the config
// order, and no slot token shown.
TEST_F(DispatcherTest, SlotsAndQueueViews) {
  // Config lists slot-b first; the view still starts with slot-a.
  auto d = make({{"slot-b", kURLB, "secret-b", "!r:x"}, {"slot-a", kURLA, "", ""}});
  auto empty = call(*d, "/queue", request("GET"));
  // An empty queue is written as an empty array with a trailing newline.
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.contentType, "application/json");

  ASSERT_EQ(call(*d, "/slot/opened-pr", request("POST", R"({"slot":"slot-a","pr":12})")).status,
            200);
  // With slot-b down, issue 7 can only go to slot-a, and issue 8 then queues.
  slots_->with(kURLB, [](auto& s) { s.down = true; });
  d->handleEvent(commentEvent(7, "/claude <b>"));  // to slot-a
  d->handleEvent(commentEvent(8, "/claude queued"));

  auto view = call(*d, "/slots", request("GET"));
  EXPECT_EQ(view.contentType, "application/json");
  auto doc = json(view.body);
  EXPECT_EQ(doc["queue_length"], 1);
  EXPECT_EQ(doc["slots"]["slot-a"]["status"], "busy");
  EXPECT_EQ(doc["slots"]["slot-a"]["assigned_issue"], 7);
  // The recorded PR stays while the slot works on a different number.
  EXPECT_EQ(doc["slots"]["slot-a"]["opened_pr"], 12);
  const std::string assignedAt = doc["slots"]["slot-a"]["assigned_at"];
  // assigned_at is an RFC 3339 time.
  EXPECT_TRUE(platform::parseRFC3339(assignedAt));
  // Exact shape of a free slot, with the token left out.
  EXPECT_THAT(
      view.body,
      HasSubstr(
          R"("slot-b":{"Config":{"Name":"slot-b","URL":"http://127.0.0.1:1002",)"
          R"("MatrixRoomID":"!r:x"},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}})"));
  EXPECT_THAT(view.body,
              ::testing::StartsWith(R"({"queue_length":1,"slots":{"slot-a":{"Config":)"));
  EXPECT_THAT(view.body, ::testing::EndsWith("}}\n"));
  EXPECT_THAT(view.body, ::testing::Not(HasSubstr("secret-b")));

  auto queue = call(*d, "/queue", request("GET"));
  // A queued entry shows the event's fields and the intent.
  EXPECT_EQ(
      queue.body,
      R"([{"evt":{"event":"issue_comment","repo":"marrick/tolvo","issue":8,"title":"Issue 8",)"
      R"("user":"alice","comment":"/claude queued"},"intent":"queued"}])"
      "\n");
}

// Freeing clears the assignment and zeroes its time, but keeps the recorded PR so a later command
// on that PR finds its slot.
TEST_F(DispatcherTest, SlotFreeKeepsOpenedPRAndClearsAssignment) {
  auto d = make({{"slot-a", kURLA, "", ""}});
  ASSERT_EQ(call(*d, "/slot/opened-pr", request("POST", R"({"slot":"slot-a","pr":12})")).status,
            200);
  d->handleEvent(commentEvent(7, "/claude x"));
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":"slot-a"})")).status, 200);
  // The drain started by the free must end before the snapshot is read.
  ASSERT_TRUE(d->waitForDrains(std::chrono::seconds(5)));
  auto s = d->slotsSnapshot()["slot-a"];
  EXPECT_EQ(s.status, SlotStatus::Free);
  EXPECT_EQ(s.assignedIssue, 0);
  EXPECT_EQ(s.assignedRepo, "");
  EXPECT_TRUE(s.assignedAt.isZero());
  EXPECT_EQ(s.openedPR, 12);
  EXPECT_TRUE(logs_.has("dispatcher: slot slot-a marked free"));
  EXPECT_TRUE(logs_.has("dispatcher: slot slot-a recorded opened PR #12"));
}

// Broadcast posts the body to every slot and answers with counts; a body without event gets
// "broadcast", keys are sorted at every depth, and non-loopback callers are refused.
TEST_F(DispatcherTest, BroadcastCountsAndPayload) {
  slots_->add("slot-c", "http://127.0.0.1:1003");
  auto d = make({{"slot-a", kURLA, "", ""},
                 {"slot-b", kURLB, "", ""},
                 {"slot-c", "http://127.0.0.1:1003", "", ""}});
  // slot-b is down, so one of three sends fails.
  slots_->with(kURLB, [](auto& s) { s.down = true; });
  auto answer = call(*d, "/broadcast", request("POST", R"({"message":"hi","b":{"z":1,"a":2}})"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "application/json");
  // The counts come back as JSON with sorted keys.
  EXPECT_EQ(answer.body, "{\"failed\":1,\"sent\":2}\n");
  EXPECT_EQ(slots_->received(kURLA).at(0),
            R"({"b":{"a":2,"z":1},"event":"broadcast","message":"hi"})");
  EXPECT_TRUE(logs_.has("dispatcher: broadcast sent=2 failed=1"));
  EXPECT_THAT(logs_.joined(), HasSubstr("dispatcher: broadcast to slot slot-b failed: "));

  // An event the caller names is kept as given.
  ASSERT_EQ(call(*d, "/broadcast", request("POST", R"({"event":"restart"})")).status, 200);
  EXPECT_EQ(slots_->received(kURLA).at(1), R"({"event":"restart"})");
  ASSERT_EQ(call(*d, "/broadcast", request("POST", R"({"issue":42,"message":"m"})")).status, 200);
  EXPECT_EQ(slots_->received(kURLA).at(2), R"({"event":"broadcast","issue":42,"message":"m"})");

  // A caller off the host is refused for that, whatever its body holds.
  for (std::string peer : {"192.0.2.7", "::ffff:10.0.0.1", "2001:db8::1"}) {
    for (const char* body : {R"({"event":"from outside"})", R"({"issue":"1"})"}) {
      auto outside = request("POST", body);
      outside.remoteAddr = peer;
      auto refused = call(*d, "/broadcast", outside);
      EXPECT_EQ(refused.status, 403) << peer;
      EXPECT_EQ(refused.body, "broadcast is accepted from loopback only\n");
    }
  }
  // Only the three loopback broadcasts reached slot-a.
  EXPECT_EQ(slots_->received(kURLA).size(), 3u);
  for (auto& [name, s] : d->slotsSnapshot()) EXPECT_EQ(s.status, SlotStatus::Free);
}

// ---- state file ----------------------------------------------------------------

// slot-a runs the default kind, slot-b qwen; nothing runs gemini, though a
// word asks for it.
TEST_F(DispatcherTest, EachWordAsksForItsKindAndAKindNoSlotRunsIsRefused) {
  // slot-b runs the qwen kind; slot-a keeps the default.
  SlotConfig qwen{"slot-b", kURLB, "", ""};
  qwen.kind = "qwen";
  // triggerWords lists the words commands may use; gemini is listed, but no slot runs that kind.
  Dispatcher d(kSelf, "", {{"slot-a", kURLA, "", ""}, qwen},
               std::make_shared<FakeForge::Commenter>(forge_, "dispatcher"), "",
               Dispatcher::Deps{.slotClient = slots_,
                                .log = logs_.sink(),
                                .repos = {"marrick/tolvo"},
                                .triggerWords = {"claude", "qwen", "gemini"}});
  // The word is found mid-text and regardless of case; an unlisted word is not a command.
  EXPECT_EQ(d.commandIn("ask /Qwen to look").word, "qwen");
  EXPECT_FALSE(d.commandIn("/codex go").found);

  // Each request goes to a slot running its word's kind, whatever the name order.
  d.handleEvent(commentEvent(1, "/qwen fix the parser"));
  d.handleEvent(commentEvent(2, "/claude fix the lexer"));
  ASSERT_EQ(slots_->received(kURLB).size(), 1u);
  EXPECT_EQ(json(slots_->received(kURLB)[0])["intent"], "fix the parser");
  ASSERT_EQ(slots_->received(kURLA).size(), 1u);
  EXPECT_EQ(json(slots_->received(kURLA)[0])["issue"], 2);

  d.handleEvent(commentEvent(3, "/gemini write the docs"));
  // A chat request with an explicit word is refused the same way, but has no thread to answer in.
  d.handleMatrixMessage(matrixRequestEvent("@bob:x", "!r:x", "hello"), EventOrigin::MatrixSync,
                        "gemini");
  EXPECT_TRUE(d.queueSnapshot().empty());
  EXPECT_EQ(forge_.comments().back(), (Comment{"dispatcher", "marrick/tolvo", 3,
                                               "@alice, no slot runs gemini agents here."}));
  EXPECT_TRUE(
      logs_.has("dispatcher: refused issue=3 repo=marrick/tolvo: no slot runs gemini agents"));
  // The chat refusal is logged with issue 0 and an empty repository.
  EXPECT_TRUE(logs_.has("dispatcher: refused issue=0 repo=: no slot runs gemini agents"));
  const auto posted = forge_.comments();
  const auto refused = std::count_if(posted.begin(), posted.end(), [](const Comment& c) {
    return c.body.find("no slot runs") != std::string::npos;
  });
  EXPECT_EQ(refused, 1);  // the chat request has no thread to answer in

  // A follow-up, and a stop, reach the slot on the issue whatever the word.
  d.handleEvent(commentEvent(1, "/claude and the tests"));
  ASSERT_EQ(slots_->received(kURLB).size(), 2u);
  EXPECT_EQ(json(slots_->received(kURLB)[1])["intent"], "and the tests");
  // A stop under any word reaches the slot on the issue.
  d.handleEvent(commentEvent(2, "/qwen stop"));
  ASSERT_TRUE(d.waitForDrains(5s));
  ASSERT_EQ(slots_->received(kURLA).size(), 2u);
  EXPECT_EQ(json(slots_->received(kURLA)[1])["event"], "stop");
  EXPECT_EQ(d.slotsSnapshot()["slot-a"].status, SlotStatus::Free);
}

// With no trigger words configured, only the default word is a command; another word is silently
// ignored.
TEST_F(DispatcherTest, WithoutTriggerWordsOnlyTheDefaultWordAsks) {
  auto d = make();
  d->handleEvent(commentEvent(1, "/qwen fix the parser"));
  EXPECT_TRUE(slots_->received(kURLA).empty());
  EXPECT_TRUE(slots_->received(kURLB).empty());
  EXPECT_TRUE(forge_.comments().empty());
}

// The state file's exact text: two-space indent, slots in name order, zero-valued fields left out
// except status and assigned_at, and HTML-sensitive characters escaped.
TEST(DispatcherState, EncodingIsExact) {
  DispatcherState st;
  SlotState busy;
  busy.status = SlotStatus::Busy;
  busy.assignedIssue = 42;
  busy.assignedRepo = "marrick/tolvo";
  // fromUnix takes seconds, nanoseconds and an offset in seconds: 120000000 ns and +3600 s encode
  // as ".12+01:00", trailing zeros trimmed.
  busy.assignedAt = platform::Time::fromUnix(1700000000, 120000000, 3600);
  busy.openedPR = 9;
  SlotState never;
  // A free slot with only a recorded PR still writes opened_pr.
  never.openedPR = 3;
  st.slots["b"] = busy;
  st.slots["a"] = never;
  st.slots["c"] = SlotState{};
  // The queued chat event has no issue member in the output, while its empty repo is still
  // written.
  WakeupEvent matrix = matrixRequestEvent("@bob:x", "!r:x", "hi <there> & you");
  st.queue.push_back({matrix, "hi"});

  EXPECT_EQ(encodeState(st),
            "{\n"
            "  \"slots\": {\n"
            "    \"a\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"opened_pr\": 3\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 42,\n"
            "      \"assigned_repo\": \"marrick/tolvo\",\n"
            "      \"assigned_at\": \"2023-11-14T23:13:20.12+01:00\",\n"
            "      \"opened_pr\": 9\n"
            "    },\n"
            "    \"c\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": [\n"
            "    {\n"
            "      \"evt\": {\n"
            "        \"event\": \"matrix_message\",\n"
            "        \"repo\": \"\",\n"
            "        \"title\": \"Matrix message from @bob:x\",\n"
            "        \"user\": \"@bob:x\",\n"
            "        \"comment\": \"hi \\u003cthere\\u003e \\u0026 you\",\n"
            "        \"matrix_room_id\": \"!r:x\",\n"
            "        \"matrix_source\": true\n"
            "      },\n"
            "      \"intent\": \"hi\"\n"
            "    }\n"
            "  ]\n"
            "}");

  // Empty collections encode differently: slots as {}, queue as null.
  st.queue.clear();
  st.slots.clear();
  EXPECT_EQ(encodeState(st), "{\n  \"slots\": {},\n  \"queue\": null\n}");
}

// Only the exact lowercase "busy" marks a slot busy; "Busy", other words and a missing status all
// read as free.
TEST(DispatcherState, OnlyBusyClaimsASlot) {
  auto state = decodeState(
      R"({"slots":{"a":{"status":"busy"},"b":{"status":"Busy"},"c":{"status":"idle"},"d":{}}})");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->slots["a"].status, SlotStatus::Busy);
  for (const char* name : {"b", "c", "d"})
    EXPECT_EQ(state->slots[name].status, SlotStatus::Free) << name;
  EXPECT_EQ(toString(SlotStatus::Busy), "busy");
  EXPECT_EQ(toString(SlotStatus::Free), "free");
}

// Decoding undoes encoding, keeping the time's offset and nanoseconds; unreadable files fail as a
// whole, while damaged records are dropped one by one.
TEST(DispatcherState, DecodeRoundTripAndErrors) {
  DispatcherState st;
  SlotState busy;
  busy.status = SlotStatus::Busy;
  busy.assignedIssue = 42;
  busy.assignedRepo = "r/x";
  // 5 ns and an offset of -7200 s must survive the round trip.
  busy.assignedAt = platform::Time::fromUnix(1700000000, 5, -7200);
  st.slots["s"] = busy;
  st.queue.push_back({commentEvent(0, "c"), "i"});
  auto back = decodeState(encodeState(st));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->slots["s"].status, SlotStatus::Busy);
  EXPECT_EQ(back->slots["s"].assignedAt, busy.assignedAt);
  EXPECT_EQ(platform::formatRFC3339Nano(back->slots["s"].assignedAt),
            "2023-11-14T20:13:20.000000005-02:00");
  ASSERT_EQ(back->queue.size(), 1u);
  EXPECT_EQ(back->queue[0], st.queue[0]);
  // Issue 0 round-trips even though the encoder leaves it out.
  EXPECT_EQ(back->queue[0].evt.issue, 0);

  // Whole-file failures: empty text, cut-off JSON, a top-level array, slots as an array, queue as
  // an object.
  for (const char* bad : {"", "{", "[]", R"({"slots":[]})", R"({"queue":{}})"}) {
    EXPECT_FALSE(decodeState(bad)) << bad;
  }
  // A record that cannot be read costs only itself.
  struct Partial {
    const char* text;
    std::size_t slots;
    std::size_t queued;
    const char* dropped;
  };
  // Each row: input, slots and queued items kept, and the start of the first dropped-record
  // message.
  const Partial partial[] = {
      {R"({"slots":{"a":{"assigned_issue":"1"},"b":{"status":"busy"}}})", 1, 0, "slot \"a\": "},
      {R"({"slots":{"a":{"assigned_at":"yesterday"}}})", 0, 0, "slot \"a\": "},
      {R"({"slots":{"a":7}})", 0, 0, "slot \"a\": not an object"},
      {R"({"queue":[{"evt":{"issue":1},"intent":"x"},{"evt":5},{"evt":{"issue":"x"}}]})", 0, 1,
       "queued item 2: "},
  };
  for (const Partial& p : partial) {
    auto got = decodeState(p.text);
    ASSERT_TRUE(got) << p.text;
    EXPECT_EQ(got->slots.size(), p.slots) << p.text;
    EXPECT_EQ(got->queue.size(), p.queued) << p.text;
    ASSERT_FALSE(got->dropped.empty()) << p.text;
    EXPECT_THAT(got->dropped[0], ::testing::StartsWith(p.dropped)) << p.text;
  }
  EXPECT_EQ(decodeState(partial[3].text)->dropped.size(), 2u);
  // Null slots and queue are accepted, and an unknown top-level member is ignored.
  auto minimal = decodeState(R"({"slots":null,"queue":null,"extra":1})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->slots.empty());
}

// State-file fixture with a private directory per process and test name, so parallel runs never
// share a file.
class DispatcherStateFile : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("dispatcher-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "state.json").string();
  }
  // Removes the directory with the state file and anything kept beside it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(DispatcherStateFile, SavedOnEveryChangeAndRestoredAfterRestart) {
  {
    // After one opened PR and three requests, slot-a and slot-b are busy and one request waits;
    // leaving the block destroys the dispatcher.
    auto d = make({}, path_);
    ASSERT_EQ(call(*d, "/slot/opened-pr", request("POST", R"({"slot":"slot-a","pr":12})")).status,
              200);
    d->handleEvent(commentEvent(1, "/claude one"));
    d->handleEvent(commentEvent(2, "/claude two"));
    d->handleEvent(commentEvent(3, "/claude three"));
  }
  auto st = std::filesystem::status(path_);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The atomic write leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  auto text = platform::readFile(path_);
  ASSERT_TRUE(text);
  auto saved = decodeState(*text);
  ASSERT_TRUE(saved) << *text;
  ASSERT_EQ(saved->queue.size(), 1u);

  // slot-b's listener is gone after the restart: it comes back free.
  slots_->with(kURLB, [](auto& s) { s.down = true; });
  auto d = make({}, path_);
  // load() restores the file; checkRestoredSlots() then checks each restored busy slot and frees
  // the ones that fail.
  d->load();
  d->checkRestoredSlots();
  auto table = d->slotsSnapshot();
  const auto& a = table["slot-a"];
  const auto& b = table["slot-b"];
  EXPECT_EQ(a.status, SlotStatus::Busy);
  EXPECT_EQ(a.assignedRepo, "marrick/tolvo");
  EXPECT_EQ(a.assignedAt, saved->slots["slot-a"].assignedAt);
  EXPECT_EQ(b.status, SlotStatus::Free);
  EXPECT_EQ(b.assignedIssue, 0);
  EXPECT_EQ(d->queueSnapshot().size(), 1u);
  EXPECT_TRUE(logs_.has(
      fmt::format("dispatcher: load: restored slot slot-a busy (issue={} repo=marrick/tolvo)",
                  a.assignedIssue)));
  EXPECT_THAT(logs_.joined(),
              HasSubstr(fmt::format("dispatcher: load: slot slot-b was busy (issue={}) but healthz "
                                    "failed (healthz unreachable: ",
                                    saved->slots["slot-b"].assignedIssue)));
  // The failure reason is quoted inside parentheses and the line ends in this text.
  EXPECT_THAT(logs_.joined(), HasSubstr(") — marking free\n"));
  EXPECT_TRUE(logs_.has("dispatcher: load: restored 1 queued items"));
  // Loading does not write the file back.
  EXPECT_EQ(*platform::readFile(path_), *text);
}

TEST_F(DispatcherStateFile, LoadKeepsOpenedPROfFreedSlotAndIgnoresUnknownSlots) {
  // The file names a slot no longer configured and a busy slot-a whose listener will be down.
  ASSERT_TRUE(platform::writeFileAtomic(
      path_, R"({"slots":{"gone":{"status":"busy"},"slot-a":{"status":"busy","assigned_issue":4,)"
             R"("assigned_at":"0001-01-01T00:00:00Z","opened_pr":12}},"queue":null})"));
  slots_->with(kURLA, [](auto& s) { s.down = true; });
  auto d = make({}, path_);
  d->load();
  d->checkRestoredSlots();
  auto a = d->slotsSnapshot()["slot-a"];
  EXPECT_EQ(a.status, SlotStatus::Free);
  // A slot freed on restore keeps its recorded PR.
  EXPECT_EQ(a.openedPR, 12);
  EXPECT_TRUE(logs_.has(R"(dispatcher: load: ignoring state for unknown slot "gone")"));
}

TEST_F(DispatcherStateFile, AQueuedRequestKeepsItsKindOrIsDroppedWhenNoSlotRunsIt) {
  // Issue 7 was queued for qwen; issue 8 names no kind and gets the default.
  ASSERT_TRUE(platform::writeFileAtomic(
      path_, R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","repo":"marrick/tolvo",)"
             R"("issue":7},"intent":"seven","kind":"qwen"},{"evt":{"event":"issue_comment",)"
             R"("repo":"marrick/tolvo","issue":8},"intent":"eight"}]})"));
  SlotConfig qwen{"slot-b", kURLB, "", ""};
  qwen.kind = "qwen";
  {
    auto d = make({{"slot-a", kURLA, "", ""}, qwen}, path_);
    d->load();
    auto queue = d->queueSnapshot();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].kind, "qwen");
    // A record without a kind is read as the default kind "claude".
    EXPECT_EQ(queue[1].kind, "claude");
  }
  // The same file with no qwen slot: that request would never be taken.
  auto d = make({{"slot-a", kURLA, "", ""}}, path_);
  d->load();
  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].evt.issue, 8);
  EXPECT_TRUE(logs_.has(
      "dispatcher: load: dropping queued issue=7 repo=marrick/tolvo: no slot runs qwen agents"));
}

// A file that cannot be read at all leaves every slot free and is moved aside under a timestamped
// name before the first save writes a new file.
TEST_F(DispatcherStateFile, UnreadableStateIsKeptAsideBeforeTheFirstSave) {
  // slots as an array makes the whole file unreadable.
  const std::string bad = R"({"slots":[{"slot-a":{"status":"busy","assigned_issue":4}}]})";
  ASSERT_TRUE(platform::writeFileAtomic(path_, bad));
  auto d = make({}, path_);
  d->load();
  for (auto& [name, s] : d->slotsSnapshot()) EXPECT_EQ(s.status, SlotStatus::Free);
  d->handleEvent(commentEvent(1, "/claude x"));
  // The first change writes a readable file in place of the bad one.
  EXPECT_TRUE(decodeState(*platform::readFile(path_)));

  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("state.json.bad-")) {
      kept.push_back(entry.path().string());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*platform::readFile(kept[0]), bad);
  // The kept name ends in a compact UTC timestamp: eight digits, T, six digits, Z.
  EXPECT_THAT(kept[0], ::testing::MatchesRegex(".*/state\\.json\\.bad-[0-9]{8}T[0-9]{6}Z"));
  auto line = logs_.joined();
  EXPECT_THAT(line, HasSubstr("dispatcher: load: unmarshal failed: "));
  EXPECT_THAT(line, HasSubstr(" — kept it as " + kept[0] + "\n"));
}

// One bad slot and one bad queued item among 1000 good ones are dropped; the rest loads, and the
// whole original file is still kept aside.
TEST_F(DispatcherStateFile, OneBadRecordCostsOnlyItself) {
  std::string text = R"({"slots":{"slot-a":{"status":"busy","assigned_issue":4,)"
                     R"("assigned_repo":"marrick/tolvo","assigned_at":"2026-01-02T03:04:05Z"},)"
                     R"("slot-b":{"status":"busy","assigned_issue":"five"}},"queue":[)";
  // Items numbered 1 to 1000 carry issues 101 to 1100; the bad item is number 1001.
  for (int i = 1; i <= 1000; ++i) {
    text += fmt::format(R"({{"evt":{{"event":"issue_comment","repo":"marrick/tolvo","issue":{}}},)"
                        R"("intent":"task {}"}},)",
                        100 + i, i);
  }
  text +=
      R"({"evt":{"event":"issue_comment","repo":"marrick/tolvo","issue":"x"},"intent":"bad"}]})";
  ASSERT_TRUE(platform::writeFileAtomic(path_, text));
  auto d = make({}, path_);
  d->load();
  d->checkRestoredSlots();
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Busy);
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].assignedIssue, 4);
  EXPECT_EQ(d->slotsSnapshot()["slot-b"].status, SlotStatus::Free);
  ASSERT_EQ(d->queueSnapshot().size(), 1000u);
  EXPECT_EQ(d->queueSnapshot().back().intent, "task 1000");
  auto log = logs_.joined();
  EXPECT_THAT(log, HasSubstr("dispatcher: load: dropped slot \"slot-b\": "));
  EXPECT_THAT(log, HasSubstr("dispatcher: load: dropped queued item 1001: "));
  // Counts the unreadable records and names where the file was kept.
  EXPECT_THAT(log, HasSubstr("dispatcher: load: 2 unreadable record(s) left out, the rest "
                             "restored — kept it as " +
                             path_ + ".bad-"));
  // The whole file is kept aside for a person to look at.
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("state.json.bad-")) {
      ++kept;
      EXPECT_EQ(*platform::readFile(entry.path().string()), text);
    }
  }
  EXPECT_EQ(kept, 1u);
}

// beginStop() makes waiting requests go straight to the queue and be saved, without contacting
// slots; it also stops later drains from assigning anything.
TEST_F(DispatcherStateFile, StopQueuesWaitingRequestsWithoutTryingSlots) {
  // Both slots answer too late, as a slot past the time limit does.
  for (const char* url : {kURLA, kURLB}) {
    // Each call to either slot waits 300 ms and then fails.
    slots_->with(url, [](auto& s) {
      s.down = true;
      s.delay = 300ms;
    });
  }
  auto d = make({}, path_);
  std::vector<std::thread> requests;
  // Six requests on six threads; the dispatcher lets one contact slots at a time.
  for (int issue = 1; issue <= 6; ++issue) {
    requests.emplace_back([&, issue] {
      d->handleEvent(commentEvent(issue, "/claude task " + std::to_string(issue)));
    });
  }
  std::this_thread::sleep_for(100ms);  // one request is at a slot, five wait for the lock
  auto begun = std::chrono::steady_clock::now();
  d->beginStop();
  for (auto& t : requests) t.join();
  // Without the stop the six would try two slots each: 3.6 s in all.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1200ms);

  EXPECT_EQ(d->queueSnapshot().size(), 6u);
  // The queued requests were saved before the callers returned.
  auto saved = decodeState(*platform::readFile(path_));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->queue.size(), 6u);
  EXPECT_THAT(logs_.joined(), HasSubstr(" — stopping, not handed to a slot\n"));
  // A drain after the stop hands nothing out.
  slots_->with(kURLA, [](auto& s) {
    s.down = false;
    s.delay = 0ms;
  });
  d->tryDrainQueue();
  EXPECT_EQ(d->queueSnapshot().size(), 6u);
  EXPECT_TRUE(slots_->received(kURLA).empty());
}

// A missing file loads silently; an empty state path never writes anything.
TEST_F(DispatcherStateFile, MissingFileAndDisabledPersistence) {
  auto d = make({}, path_);
  d->load();
  EXPECT_TRUE(logs_.lines().empty());
  auto off = make({}, "");
  off->load();
  off->handleEvent(commentEvent(1, "/claude x"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The disabled dispatcher created nothing in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A write into a directory that does not exist fails and is logged; the assignment stands.
TEST_F(DispatcherStateFile, SaveFailureIsLoggedAndServiceRunsOn) {
  auto d = make({}, (dir_ / "missing-dir" / "state.json").string());
  d->handleEvent(commentEvent(1, "/claude x"));
  EXPECT_THAT(logs_.joined(), HasSubstr("dispatcher: save: write failed: "));
  int busy = 0;
  for (auto& [name, s] : d->slotsSnapshot()) busy += s.status == SlotStatus::Busy;
  EXPECT_EQ(busy, 1);
}

// Changes that arrive while a save runs share the next one; each caller
// still answers only once a file that holds its own change is on disk.
TEST_F(DispatcherStateFile, ConcurrentChangesAreOnDiskWhenTheirCallersAnswer) {
  // Issues 1 and 2 fill the slots, so every event below queues and changes the saved state.
  auto d = make({}, path_);
  fillBothSlotsAndQueueTwo(*d);
  // Eight threads of six events give 48 distinct issues, 100 to 147.
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::int64_t issue = 100 + t * kEach + i;
          // Done is answered only when the save holding this change succeeded.
          if (d->handleEvent(commentEvent(issue, "/claude go")) != Dispatcher::Handled::Done) {
            failures[t] += fmt::format(" #{} not saved", issue);
            continue;
          }
          // A missing file reads as "", which fails to decode and counts as not held.
          auto saved = decodeState(platform::readFile(path_).value_or(""));
          const bool held =
              saved && std::any_of(saved->queue.begin(), saved->queue.end(),
                                   [&](const QueuedWork& w) { return w.evt.issue == issue; });
          if (!held) failures[t] += fmt::format(" #{} answered before it was on disk", issue);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  auto saved = decodeState(*platform::readFile(path_));
  ASSERT_TRUE(saved);
  // The two queued by fillBothSlotsAndQueueTwo plus 48.
  EXPECT_EQ(saved->queue.size(), 2u + kThreads * kEach);
}

// A queued record's text is kept between saves; a request that changes it
// must not leave the old text in the file.
TEST_F(DispatcherStateFile, AnUpdatedQueuedRequestReachesTheFile) {
  // Updating a queued request must rewrite the file's copy of that record, intent and comment
  // alike.
  auto d = make({}, path_);
  fillBothSlotsAndQueueTwo(*d);
  ASSERT_EQ(d->handleEvent(commentEvent(3, "/claude first words")), Dispatcher::Handled::Done);
  ASSERT_EQ(d->handleEvent(commentEvent(3, "/claude second words")), Dispatcher::Handled::Done);
  auto saved = decodeState(*platform::readFile(path_));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->queue.size(), 2u);
  EXPECT_EQ(saved->queue[0].evt.issue, 3);
  // Both the intent and the event's comment text carry the latest wording.
  EXPECT_EQ(saved->queue[0].intent, "second words");
  EXPECT_EQ(saved->queue[0].evt.comment, "/claude second words");
}

// While saves fail, every caller whose change they carried is answered NotSaved; the changes stay
// in memory and the next successful save writes them all.
TEST_F(DispatcherStateFile, EveryCallerOfAFailedSaveHearsItAndTheNextSaveRecovers) {
  const auto dir = dir_ / "not-yet";
  // The directory does not exist yet, so every save fails until it is created.
  const std::string path = (dir / "state.json").string();
  auto d = make({}, path);
  fillBothSlotsAndQueueTwo(*d);
  constexpr int kThreads = 8;
  // Starting at Done means a thread whose answer never arrived fails the check below.
  std::vector<Dispatcher::Handled> answers(kThreads, Dispatcher::Handled::Done);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(
          [&, t] { answers[t] = d->handleEvent(commentEvent(100 + t, "/claude go")); });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(answers[t], Dispatcher::Handled::NotSaved) << "thread " << t;
  }
  std::filesystem::create_directories(dir);
  // The next save succeeds once the directory exists.
  EXPECT_EQ(d->handleEvent(commentEvent(200, "/claude go")), Dispatcher::Handled::Done);
  auto saved = decodeState(*platform::readFile(path));
  ASSERT_TRUE(saved);
  // Two from the fill, eight from the failed saves, one from this event: 11.
  EXPECT_EQ(saved->queue.size(), 2u + kThreads + 1);
}

// Slot and bot tokens appear in no log line, state file or view; they go only in payloads to
// slots.
TEST_F(DispatcherStateFile, TokensNeverLeaveTheProcessExceptToTheirSlot) {
  auto d = make({{"slot-a", kURLA, "slot-secret", "!r:x"}, {"slot-b", kURLB, "", ""}}, path_,
                "bot-secret");
  d->handleEvent(commentEvent(1, "/claude one"));
  d->handleMatrixMessage(matrixRequestEvent("@u:x", "!r:x", "two"));
  d->handleEvent(commentEvent(3, "/claude three"));
  // One string holds every place a token could leak.
  auto everything = logs_.joined() + *platform::readFile(path_) +
                    call(*d, "/slots", request("GET")).body +
                    call(*d, "/queue", request("GET")).body;
  EXPECT_THAT(everything, ::testing::Not(HasSubstr("slot-secret")));
  EXPECT_THAT(everything, ::testing::Not(HasSubstr("bot-secret")));
}

// ---- comment poster ----------------------------------------------------------

// A forge URL given with a trailing "/" must not make "//api/v1/...": a forge
// answers such a POST with a redirect that turns it into a GET, and the
// comment would be lost without an error.
TEST(DispatcherComments, RequestShapeTrailingSlashesAndFailures) {
  auto client = std::make_shared<RecordingClient>();
  // Trailing slashes on the base are removed, so the path never starts with a double slash.
  auto c = ForgejoClient::atBaseURL("https://forge.example//", "tok", client);
  ASSERT_TRUE(c->postComment("o/r", 42, "hi <b>\n\"x\""));
  EXPECT_EQ(client->last.method, "POST");
  EXPECT_EQ(client->last.url, "https://forge.example/api/v1/repos/o/r/issues/42/comments");
  EXPECT_EQ(platform::headerValue(client->last.headers, "Authorization"), "token tok");
  EXPECT_EQ(platform::headerValue(client->last.headers, "Content-Type"), "application/json");
  // Parsed JSON is compared, so escaping and key order do not matter.
  EXPECT_EQ(json(client->last.body), json(R"({"body":"hi <b>\n\"x\""})"));

  // Only success matters here: an answer without a readable id still means
  // the comment was taken.
  client->status = 201;
  client->body = "<html>";
  EXPECT_TRUE(c->postComment("o/r", 1, "x"));
  // postComment needs only a success status; postCommentReadingID also needs an id in the body.
  EXPECT_FALSE(c->postCommentReadingID("o/r", 1, "x"));

  client->status = 422;
  client->body = "\n  bad request \n";
  auto st = c->postComment("o/r", 1, "x");
  ASSERT_FALSE(st);
  // The error names the status and the trimmed body.
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 422: bad request");
  client->status = 302;
  client->body = "";
  // A redirect status is a failure.
  EXPECT_FALSE(c->postComment("o/r", 1, "x"));
  client->fail = true;
  st = c->postComment("o/r", 1, "x");
  ASSERT_FALSE(st);
  // A transport error is passed on with its message unchanged.
  EXPECT_EQ(st.error().message(), "Post \"x\": timeout: no answer within 10s");

  // A slot's own identity keeps the forge and the client.
  client->fail = false;
  client->status = 201;
  // withToken keeps the base URL and transport and changes only the Authorization token.
  ASSERT_TRUE(c->withToken("slot-tok")->postComment("o/r", 2, "y"));
  EXPECT_EQ(client->last.url, "https://forge.example/api/v1/repos/o/r/issues/2/comments");
  EXPECT_EQ(platform::headerValue(client->last.headers, "Authorization"), "token slot-tok");
}

// ---- what a request may claim ----------------------------------------------

// Permission levels and pull-request states as the test sets them, counting
// the questions asked.
class ScriptedForge final : public ForgePermissions, public ForgePullRequests {
 public:
  Result<std::string> permission(const std::string&, const std::string& user) override {
    std::lock_guard lock(mu_);
    auto it = levels_.find(user);
    // A user the test never set has level "none".
    return it == levels_.end() ? std::string("none") : it->second;
  }
  Result<std::string> state(const std::string& repo, std::int64_t number) override {
    std::lock_guard lock(mu_);
    // Each lookup is counted, including ones that fail, so tests can prove the forge was or was
    // not asked.
    ++stateQuestions_;
    auto it = states_.find(repo + "#" + std::to_string(number));
    // A PR the test never set is unknown to the forge.
    if (it == states_.end()) return platform::fail("Forgejo returned HTTP 404: not found");
    return it->second;
  }
  // Reviews are the end-to-end tests' business; here the forge knows none.
  Result<std::vector<ForgeReview>> reviews(const std::string&, std::int64_t) override {
    return platform::fail("Forgejo returned HTTP 404: not found");
  }
  Result<std::vector<ForgeReviewComment>> reviewComments(const std::string&, std::int64_t,
                                                         std::int64_t) override {
    return platform::fail("Forgejo returned HTTP 404: not found");
  }
  void setLevel(const std::string& user, std::string level) {
    std::lock_guard lock(mu_);
    levels_[user] = std::move(level);
  }
  void setState(const std::string& pr, std::string state) {
    std::lock_guard lock(mu_);
    states_[pr] = std::move(state);
  }
  int stateQuestions() {
    std::lock_guard lock(mu_);
    return stateQuestions_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> levels_;
  std::map<std::string, std::string> states_;
  int stateQuestions_ = 0;
};

// Builds dispatchers with chosen dependencies: a write-access gate, a PR-state source, sender
// lists, wakeup keys and more repositories.
class DispatcherTrustTest : public DispatcherTest {
 protected:
  // Deps start from the fixture defaults; adjust changes them before the dispatcher is built.
  std::unique_ptr<Dispatcher> makeWith(const std::function<void(Dispatcher::Deps&)>& adjust) {
    Dispatcher::Deps deps{.slotClient = slots_, .log = logs_.sink(), .repos = {"marrick/tolvo"}};
    adjust(deps);
    return std::make_unique<Dispatcher>(
        kSelf, "", std::vector<SlotConfig>{{"slot-a", kURLA, "", ""}, {"slot-b", kURLB, "", ""}},
        std::make_shared<FakeForge::Commenter>(forge_, "dispatcher"), "", std::move(deps));
  }
  // Write access required, alice a writer, bob a reader.
  std::unique_ptr<Dispatcher> makeGated(std::vector<std::string> matrixAllow = {}) {
    forgeState_->setLevel("alice", "write");
    forgeState_->setLevel("bob", "read");
    return makeWith([&](Dispatcher::Deps& deps) {
      // The gate and the PR-state source share one ScriptedForge, so the test sets both in one
      // place.
      deps.writeAccess = std::make_shared<WriteAccessGate>(forgeState_);
      deps.pulls = forgeState_;
      deps.matrixAllowSenders = std::move(matrixAllow);
    });
  }
  // Counts every contact with either slot, wakeups and identity checks alike, so zero proves no
  // slot was touched.
  std::size_t slotCalls() {
    return slots_->received(kURLA).size() + slots_->received(kURLB).size() +
           static_cast<std::size_t>(slots_->healthzCalls(kURLA) + slots_->healthzCalls(kURLB));
  }
  static WakeupEvent closedEvent(std::int64_t pr) {
    WakeupEvent e;
    e.event = "pull_request_closed";
    e.repo = "marrick/tolvo";
    e.issue = pr;
    e.status = "merged";
    return e;
  }
  // Encodes the event as the /wakeup body the way a sender would, with the given query string.
  static HttpServerRequest wakeupRequest(std::string query, const WakeupEvent& evt) {
    HttpServerRequest req;
    req.method = "POST";
    req.path = "/wakeup";
    req.query = std::move(query);
    req.body = encodeWakeupEvent(evt);
    return req;
  }

  std::shared_ptr<ScriptedForge> forgeState_ = std::make_shared<ScriptedForge>();
};

TEST_F(DispatcherTrustTest, EventsOutsideTheServedRepositoriesAreIgnoredBeforeAnyCall) {
  // A second served repository is added beside the default one.
  auto d = makeWith([](Dispatcher::Deps& deps) { deps.repos.push_back("marrick/other"); });
  struct Case {
    std::string event;
    std::string repo;
    std::int64_t issue;
  };
  // Lookalike names with extra characters, a path, wrong case, an empty name, a negative issue, a
  // chat event with a repository and a PR closed elsewhere are all refused.
  const Case cases[] = {
      {"issue_comment", "someone/else", 1},
      {"issue_comment", "marrick/tolvo#", 1},
      {"issue_comment", "marrick/tolvo?inject=1&x=", 1},
      {"issue_comment", "../../../api/v1/admin/users", 1},
      {"issue_comment", "MARRICK/tolvo", 1},
      {"issue_comment", "", 1},  // only a chat request has no repository
      {"issue_comment", "marrick/tolvo", -5},
      {"matrix_message", "someone/else", 0},
      {"pull_request_closed", "someone/else", 1},
  };
  for (const Case& c : cases) {
    WakeupEvent evt = commentEvent(c.issue, "/claude fix it");
    evt.event = c.event;
    evt.repo = c.repo;
    d->handleEvent(evt);
    EXPECT_EQ(slotCalls(), 0u) << c.repo;
    EXPECT_TRUE(forge_.comments().empty()) << c.repo;
    // The refusal is the last log line each time.
    EXPECT_THAT(logs_.lines().back(), HasSubstr("not a repository served here")) << c.repo;
  }
  // Each added repository is served like the first.
  WakeupEvent other = commentEvent(3, "/claude fix it");
  other.repo = "marrick/other";
  d->handleEvent(other);
  ASSERT_EQ(forge_.comments().size(), 1u);
  EXPECT_EQ(forge_.comments()[0].repo, "marrick/other");
}

TEST_F(DispatcherTrustTest, WakeupNeedsTheKeyWhenOneIsSet) {
  // Keys are compared after query decoding: this key contains a space and an ampersand.
  auto d = makeWith([](Dispatcher::Deps& deps) { deps.wakeupKey = "s3 cr&t"; });
  const WakeupEvent evt = commentEvent(1, "/claude go");
  // No key, an empty key, part of the key, the key plus a character, and the right key under
  // another name are all refused.
  for (const char* query : {"", "key=", "key=s3+cr", "key=s3%20cr%26tX", "other=s3+cr%26t"}) {
    auto answer = call(*d, "/wakeup", wakeupRequest(query, evt));
    EXPECT_EQ(answer.status, 401) << query;
    EXPECT_EQ(answer.body, "invalid key\n") << query;
  }
  EXPECT_EQ(slotCalls(), 0u);
  // "+" decodes to a space and "%26" to "&", so this is exactly the key.
  EXPECT_EQ(call(*d, "/wakeup", wakeupRequest("key=s3+cr%26t", evt)).status, 200);
  EXPECT_EQ(slots_->received(kURLA).size(), 1u);
}

TEST_F(DispatcherTrustTest, NegativeIssueNumbersAreRefused) {
  auto d = make();
  // Encoded as JSON, -5 passes parsing; the route refuses it before any slot is contacted.
  auto answer = call(*d, "/wakeup", wakeupRequest("", commentEvent(-5, "/claude go")));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "invalid issue number\n");
  EXPECT_EQ(slotCalls(), 0u);
  EXPECT_TRUE(forge_.comments().empty());
}

TEST_F(DispatcherTrustTest, ChatSendersAreCheckedWhereverTheRequestArrives) {
  struct Case {
    std::vector<std::string> allow;
    bool gated;
    std::string sender;
    EventOrigin origin;
    bool obeyed;
  };
  // Each row: allowed senders, whether write access is required, sender, where the request came
  // in, and whether a slot gets it.
  const Case cases[] = {
      {{"@ok:x"}, false, "@ok:x", EventOrigin::Relay, true},
      {{"@ok:x"}, false, "@bad:x", EventOrigin::Relay, false},
      {{"@ok:x"}, false, "@bad:x", EventOrigin::MatrixSync, false},
      {{}, false, "@any:x", EventOrigin::Relay, true},
      // With write access required and no list, /wakeup cannot vouch for a sender.
      {{}, true, "@any:x", EventOrigin::Relay, false},
      {{}, true, "@any:x", EventOrigin::MatrixSync, true},
      {{"@ok:x"}, true, "@ok:x", EventOrigin::Relay, true},
  };
  for (const Case& c : cases) {
    // A fresh FakeSlots per case so received() counts only this case's request.
    slots_ = std::make_shared<FakeSlots>();
    // Re-registers both listeners on the fresh FakeSlots.
    SetUp();
    auto d = c.gated ? makeGated(c.allow)
                     : makeWith([&](Dispatcher::Deps& deps) { deps.matrixAllowSenders = c.allow; });
    const WakeupEvent evt = matrixRequestEvent(c.sender, "!room:x", "fix it");
    // Relayed requests come through handleEvent; requests from the sync loop through
    // handleMatrixMessage.
    if (c.origin == EventOrigin::Relay) {
      d->handleEvent(evt, c.origin);
    } else {
      d->handleMatrixMessage(evt, c.origin);
    }
    EXPECT_EQ(slots_->received(kURLA).size(), c.obeyed ? 1u : 0u)
        << c.sender << " gated=" << c.gated << " allow=" << c.allow.size();
  }
}

// A close that is not signed by the forge is confirmed with the forge before a slot is stopped,
// and only when a slot holds that number.
TEST_F(DispatcherTrustTest, ARelayedCloseStopsASlotOnlyWhenTheForgeSaysSo) {
  auto d = makeGated();
  d->handleEvent(commentEvent(12, "/claude go"));
  ASSERT_EQ(slots_->received(kURLA).size(), 1u);

  // No slot on it: the forge is not even asked.
  d->handleEvent(closedEvent(99));
  EXPECT_EQ(forgeState_->stateQuestions(), 0);

  // Unknown to the forge, then open: the slot keeps its work.
  d->handleEvent(closedEvent(12));
  forgeState_->setState("marrick/tolvo#12", "open");
  d->handleEvent(closedEvent(12));
  EXPECT_EQ(forgeState_->stateQuestions(), 2);
  EXPECT_EQ(slots_->received(kURLA).size(), 1u);
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Busy);
  EXPECT_TRUE(logs_.has(
      R"(dispatcher: ignoring PR#12 "merged" in repo=marrick/tolvo: the forge says it is "open")"))
      << logs_.joined();

  // Now the forge confirms the close, so the stop is sent.
  forgeState_->setState("marrick/tolvo#12", "closed");
  d->handleEvent(closedEvent(12));
  ASSERT_EQ(slots_->received(kURLA).size(), 2u);
  EXPECT_EQ(slots_->received(kURLA)[1], R"({"event":"stop","issue":12,"repo":"marrick/tolvo"})");
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Free);

  // The forge's own signed word needs no confirmation.
  d->handleEvent(commentEvent(13, "/claude go"));
  forgeState_->setState("marrick/tolvo#13", "open");
  // Signed by the forge: the slot stops without asking, so the count stays at 3.
  d->handleEvent(closedEvent(13), EventOrigin::SignedWebhook);
  EXPECT_EQ(forgeState_->stateQuestions(), 3);
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Free);
}

TEST_F(DispatcherTrustTest, TriggersNeverRequestAnIssueAgainWhileItIsUnderWay) {
  auto d = makeGated();
  // Sends a label event with the issue's text as intent, as a trigger would.
  auto trigger = [&](std::int64_t issue, const std::string& who) {
    WakeupEvent evt;
    evt.event = "issue_label";
    evt.repo = "marrick/tolvo";
    evt.issue = issue;
    evt.title = "Issue " + std::to_string(issue);
    evt.user = who;
    // The second argument becomes the intent sent to the slot.
    d->handleTrigger(evt, "Issue " + std::to_string(issue) + "\n\nthe body");
  };
  trigger(1, "alice");
  ASSERT_EQ(slots_->received(kURLA).size(), 1u);
  EXPECT_EQ(json(slots_->received(kURLA)[0])["intent"], "Issue 1\n\nthe body");
  trigger(1, "alice");  // labelled again, or assigned as well
  EXPECT_EQ(slots_->received(kURLA).size(), 1u);

  trigger(2, "alice");
  trigger(3, "alice");  // both slots busy: waits
  const auto commentsBefore = forge_.comments().size();
  // A second trigger for a queued issue is silent: no update notice, no second queue entry.
  trigger(3, "alice");
  EXPECT_EQ(forge_.comments().size(), commentsBefore);
  EXPECT_EQ(d->queueSnapshot().size(), 1u);

  // A reader may not start work by labelling, and an unserved repository is
  // not asked about at all.
  trigger(4, "bob");
  EXPECT_EQ(d->queueSnapshot().size(), 1u);
  EXPECT_THAT(forge_.comments().back().body, HasSubstr("@bob, only collaborators"));
  // find() == 0 means the last log line starts with this text.
  EXPECT_EQ(logs_.lines().back().find("dispatcher: refused request from user=\"bob\""), 0u);
  EXPECT_EQ(slotCalls(), 2u + 2u);  // two dispatches, each after its identity check
}

// /history lists every request newest first, with where it came from, who asked, its issue, its
// outcome and, for queued ones only, how long it waited.
TEST_F(DispatcherTrustTest, HistoryNamesWhereEachRequestCameFromAndWhoAsked) {
  auto d = makeGated();
  WakeupEvent label;
  label.event = "issue_label";
  label.repo = "marrick/tolvo";
  label.issue = 1;
  label.user = "alice";
  d->handleTrigger(label, "Issue 1\n\nthe body");
  d->handleEvent(commentEvent(2, "/claude two", "alice"));
  label.issue = 3;
  // Both slots are busy, so issue 3 queues.
  d->handleTrigger(label, "Issue 3");  // both busy: waits
  label.issue = 4;
  label.user = "bob";
  // A reader's trigger is refused and recorded as refused.
  d->handleTrigger(label, "Issue 4");  // a reader: refused
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":"slot-a"})")).status, 200);
  ASSERT_TRUE(d->waitForDrains(5s));
  // The free started the drain that gave issue 3 to slot-a.
  ASSERT_EQ(d->slotsSnapshot()["slot-a"].assignedIssue, 3);
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":"slot-b"})")).status, 200);
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":"slot-a"})")).status, 200);
  // A chat request, from the sync loop.
  d->handleMatrixMessage(matrixRequestEvent("@carol:x", "!room:x", "tidy the README"));
  ASSERT_TRUE(d->waitForDrains(5s));
  const auto busy = d->slotsSnapshot();
  // Whichever slot took the chat request is freed so its entry ends as done.
  const std::string chatSlot = busy.at("slot-a").status == SlotStatus::Busy ? "slot-a" : "slot-b";
  ASSERT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":")" + chatSlot + R"("})")).status,
            200);

  auto answer = call(*d, "/history", request("GET"));
  ASSERT_EQ(answer.status, 200);
  auto h = json(answer.body);
  // Five requests: labels for 1, 3 and 4, the comment on 2 and the chat request.
  ASSERT_EQ(h.size(), 5u) << h.dump();
  // Newest first: source, requester, issue, outcome, whether it waited.
  const std::vector<std::tuple<std::string, std::string, int, std::string, bool>> want = {
      {"matrix", "@carol:x", 0, "done", false}, {"trigger", "alice", 3, "done", true},
      {"forge", "alice", 2, "done", false},     {"trigger", "alice", 1, "done", false},
      {"trigger", "bob", 4, "refused", false},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [source, requester, issue, outcome, waited] = want[i];
    SCOPED_TRACE(h[i].dump());
    EXPECT_EQ(h[i]["source"], source);
    EXPECT_EQ(h[i]["requester"], requester);
    EXPECT_EQ(h[i]["issue"], issue);
    EXPECT_EQ(h[i]["outcome"], outcome);
    // Only the request that queued has a numeric wait_seconds.
    EXPECT_EQ(h[i]["wait_seconds"].is_number(), waited);
  }
  EXPECT_EQ(h[0]["repo"], "");
  EXPECT_EQ(h[0]["intent"], "tidy the README");
  EXPECT_EQ(h[1]["intent"], "Issue 3");
  EXPECT_EQ(h[1]["slot"], "slot-a");
}

// ---- a slot that hangs or is gone -------------------------------------------

// Runs fn on a thread of its own and says whether it ended within 5 s: a
// route that waited for a hanging slot would not.
template <class F>
bool endsWhileTheSlotHangs(F fn) {
  // std::async with launch::async runs fn on a new thread at once.
  auto done = std::async(std::launch::async, std::move(fn));
  // True only when fn finished within 5 s.
  return done.wait_for(5s) == std::future_status::ready;
}

// While one slot's check hangs, views, other issues and other slots go on; a second request for
// the same issue waits for the first one's outcome.
TEST_F(DispatcherTest, AHangingSlotHoldsUpNoOneElse) {
  auto d = make();
  // Every call to slot-a now blocks until letGo.
  slots_->hold(kURLA);
  // Issue 1 goes to slot-a first (name order), whose check hangs.
  auto first = std::async(std::launch::async,
                          [&] { return d->handleEvent(commentEvent(1, "/claude one")); });
  // Proceeds only once slot-a's check is really blocked, so the checks below run during the hang.
  ASSERT_TRUE(slots_->hanging(kURLA));

  // Each view must answer while the check hangs.
  for (const char* route : {"/slots", "/queue", "/history", "/status", "/", "/metrics"}) {
    EXPECT_TRUE(endsWhileTheSlotHangs([&] { return call(*d, route, request("GET", "")).status; }))
        << route;
  }
  // The hanging slot is reserved, not free: another issue goes to slot-b,
  // a third waits in the queue, and slot-b can free itself meanwhile.
  EXPECT_TRUE(endsWhileTheSlotHangs([&] { d->handleEvent(commentEvent(2, "/claude two")); }));
  EXPECT_EQ(d->slotsSnapshot()["slot-b"].assignedIssue, 2);
  // Both slots are taken, so issue 3 queues.
  EXPECT_TRUE(endsWhileTheSlotHangs([&] { d->handleEvent(commentEvent(3, "/claude three")); }));
  EXPECT_EQ(d->queueSnapshot().size(), 1u);
  EXPECT_TRUE(endsWhileTheSlotHangs(
      [&] { return call(*d, "/slot/free", request("POST", R"({"slot":"slot-b"})")).status; }));
  // The snapshot still shows slot-a free, and nothing has reached its wakeup.
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Free);
  EXPECT_TRUE(slots_->received(kURLA).empty());

  // A second request for issue 1 waits for the first one's outcome, then
  // follows it to its slot: one slot per issue, never two.
  auto again = std::async(std::launch::async,
                          [&] { return d->handleEvent(commentEvent(1, "/claude more")); });
  // Still blocked after 200 ms: it waits for issue 1's outcome.
  EXPECT_EQ(again.wait_for(200ms), std::future_status::timeout);
  // The check passes, issue 1 is assigned to slot-a, and the waiting request follows as a
  // follow-up.
  slots_->letGo(kURLA);
  first.get();
  again.get();
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].assignedIssue, 1);
  ASSERT_EQ(slots_->received(kURLA).size(), 2u);
  EXPECT_EQ(json(slots_->received(kURLA)[1])["intent"], "more");
  // Lets drains started by the frees end before the fixture is torn down.
  ASSERT_TRUE(d->waitForDrains(5s));
}

// A slot whose call failed is skipped by later dispatches and drains until its back-off ends; the
// status views show its failures, and a call in from the slot ends the back-off.
TEST_F(DispatcherTest, ASlotThatFailedIsNotTriedAgainUntilItsBackOffEnds) {
  auto d = make();
  slots_->with(kURLA, [](auto& s) { s.down = true; });
  d->handleEvent(commentEvent(1, "/claude one"));  // a fails, b takes it
  EXPECT_EQ(d->slotsSnapshot()["slot-b"].assignedIssue, 1);
  // One check was attempted and failed.
  EXPECT_EQ(slots_->healthzCalls(kURLA), 1);
  d->handleEvent(commentEvent(2, "/claude two"));  // a backs off: queued at once
  d->tryDrainQueue();
  // The drain skipped slot-a: still one check.
  EXPECT_EQ(slots_->healthzCalls(kURLA), 1);
  EXPECT_EQ(d->queueSnapshot().size(), 1u);

  auto status = json(call(*d, "/status", request("GET", "")).body);
  // /status lists slots in config order with failure count and back-off end, empty when not
  // backing off.
  EXPECT_EQ(status["slots"][0]["name"], "slot-a");
  EXPECT_EQ(status["slots"][0]["failed_calls"], 1);
  EXPECT_NE(status["slots"][0]["unreachable_until"], "");
  EXPECT_EQ(status["slots"][1]["unreachable_until"], "");
  auto slots = json(call(*d, "/slots", request("GET", "")).body);
  // /slots does not show failure counts.
  EXPECT_FALSE(slots["slots"]["slot-a"].contains("failed_calls"));
  EXPECT_THAT(call(*d, "/metrics", request("GET", "")).body,
              HasSubstr("tolvo_dispatcher_slot_backoff_seconds{slot=\"slot-a\"} "));
  // The plain page shows the slot as unreachable with its count.
  EXPECT_THAT(call(*d, "/", request("GET", "")).body, HasSubstr("unreachable (1 failed)"));

  // A slot that calls in is alive: its back-off ends.
  slots_->with(kURLA, [](auto& s) { s.down = false; });
  // A free from the slot itself ends its back-off, and the drain then gives it issue 2.
  EXPECT_EQ(call(*d, "/slot/free", request("POST", R"({"slot":"slot-a"})")).status, 200);
  ASSERT_TRUE(d->waitForDrains(5s));
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].assignedIssue, 2);
  // The failure count is reset.
  EXPECT_EQ(json(call(*d, "/status", request("GET", "")).body)["slots"][0]["failed_calls"], 0);
}

// maxQueue refuses new requests once that many wait, but a command that updates a queued request
// still passes.
TEST_F(DispatcherTest, TheQueueHasALimitButUpdatesStillPass) {
  auto d = std::make_unique<Dispatcher>(
      kSelf, "", std::vector<SlotConfig>{{"slot-a", kURLA, "", ""}},
      std::make_shared<FakeForge::Commenter>(forge_, "dispatcher"), "",
      Dispatcher::Deps{
          .slotClient = slots_, .log = logs_.sink(), .repos = {"marrick/tolvo"}, .maxQueue = 2});
  d->handleEvent(commentEvent(1, "/claude one"));
  d->handleEvent(commentEvent(2, "/claude two"));
  d->handleEvent(commentEvent(3, "/claude three"));
  EXPECT_EQ(
      call(*d, "/wakeup", request("POST", encodeWakeupEvent(commentEvent(4, "/claude four")))).body,
      "queue full\n");
  // Issue 2 is already queued, so this is an update, not a new entry.
  EXPECT_EQ(d->handleEvent(commentEvent(2, "/claude two, better")), Dispatcher::Handled::Done);
  ASSERT_EQ(d->queueSnapshot().size(), 2u);
  EXPECT_EQ(d->queueSnapshot()[0].intent, "two, better");
  EXPECT_EQ(forge_.comments().back(),
            (Comment{"dispatcher", "marrick/tolvo", 2,
                     "Your request is already queued — updated the intent to: two, better"}));
  auto refusals = 0;
  for (const auto& c : forge_.comments()) {
    // The refusal is posted once, on issue 4.
    if (c.body == "The queue is full — please ask again later.") {
      ++refusals;
      EXPECT_EQ(c.issue, 4);
    }
  }
  EXPECT_EQ(refusals, 1);
  EXPECT_TRUE(logs_.has("dispatcher: queue full (2 waiting), refused issue=4 repo=marrick/tolvo"));
}

// ---- progress comments ---------------------------------------------------------

TEST(ProgressComments, ElapsedTimeIsWrittenInWholeUnits) {
  // Only the difference between the two times matters.
  const auto start = platform::Time::fromUnix(1'700'000'000, 0);
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;
  };
  // Elapsed time is floored to whole seconds and shown in the largest units needed; hours do not
  // roll into days, and a negative span shows as 0s.
  const Case cases[] = {
      {0, 0, "0s"},          {0, 999'999'999, "0s"}, {45, 0, "45s"},
      {60, 0, "1m 0s"},      {192, 0, "3m 12s"},     {1445, 500, "24m 5s"},
      {3600, 0, "1h 0m 0s"}, {3725, 0, "1h 2m 5s"},  {100 * 3600 + 61, 0, "100h 1m 1s"},
      {-30, 0, "0s"},  // the clock was set back
  };
  for (const auto& c : cases) {
    const auto end = platform::Time::fromUnix(1'700'000'000 + c.seconds, c.nanos);
    EXPECT_EQ(formatElapsed(start, end), c.text) << c.seconds << "s " << c.nanos << "ns";
  }
}

// Progress records are written only when kept, read back unchanged, and damaged ones are dropped
// one by one.
TEST(ProgressComments, StateMemberRoundTripsAndOnlyWhenKept) {
  DispatcherState st;
  st.slots["a"].status = SlotStatus::Busy;
  st.slots["a"].assignedRepo = "marrick/tolvo";
  st.slots["a"].assignedIssue = 7;
  st.slots["a"].assignedAt = platform::Time::fromUnix(1'700'000'000, 0);
  // With no progress member set, the encoded text has no such key.
  const std::string without = encodeState(st);
  EXPECT_THAT(without, Not(HasSubstr("progress")));

  ProgressComments progress;
  // Slot records are keyed by slot name, queued ones by repository and issue.
  progress.bySlot["a"] = {.repo = "marrick/tolvo",
                          .id = 501,
                          .postedBy = "a",
                          .body = "Picked up by **a** — I'll get started on: x\nOpened #9",
                          .since = platform::Time::fromUnix(1'700'000'000, 0)};
  progress.byQueuedIssue[{"marrick/tolvo", 8}] = {
      .repo = "marrick/tolvo",
      .id = 502,
      .postedBy = "",
      .body = "All slots are currently busy",
      .since = platform::Time::fromUnix(1'700'000'100, 5)};
  st.progress = progress;
  auto back = decodeState(encodeState(st));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->progress);
  EXPECT_EQ(*back->progress, progress);
  // A clean round trip drops nothing.
  EXPECT_TRUE(back->dropped.empty());

  // An old file has no member; a damaged record costs only itself.
  auto old = decodeState(without);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->progress);
  // Slot "a" has comment id 0 and the queued record an unreadable time; slot "b" is valid.
  auto damaged = decodeState(
      R"({"slots":{},"queue":null,"progress":{"slots":{"a":{"repo":"o/r","comment_id":0,)"
      R"("posted_by":"","body":"x","since":"2026-01-01T00:00:00Z"},"b":{"repo":"o/r",)"
      R"("comment_id":3,"posted_by":"b","body":"y","since":"2026-01-01T00:00:00Z"}},)"
      R"("queue":[{"repo":"o/r","issue":4,"comment_id":5,"since":"yesterday"}]}})");
  ASSERT_TRUE(damaged);
  ASSERT_TRUE(damaged->progress);
  EXPECT_EQ(damaged->progress->bySlot.size(), 1u);
  EXPECT_EQ(damaged->progress->bySlot.at("b").id, 3);
  EXPECT_TRUE(damaged->progress->byQueuedIssue.empty());
  EXPECT_THAT(damaged->dropped,
              ElementsAre("progress comment of slot \"a\": no comment id",
                          ::testing::StartsWith("progress comment of queued item 1: ")));
}

// Dispatchers with progress comments on and a state file; slot-a's commenter is tagged "token
// tok-a", so edits show which identity made them.
class DispatcherProgress : public DispatcherStateFile {
 protected:
  // slot-a speaks with its own token; slot-b as the dispatcher.
  std::unique_ptr<Dispatcher> make(bool progress = true, std::string linkBase = "") {
    return std::make_unique<Dispatcher>(
        kSelf, "",
        std::vector<SlotConfig>{{"slot-a", kURLA, "tok-a", ""}, {"slot-b", kURLB, "", ""}},
        std::make_shared<FakeForge::Commenter>(forge_, "dispatcher"), path_,
        Dispatcher::Deps{.slotClient = slots_,
                         .log = logs_.sink(),
                         .slotCommenter =
                             [this](const std::string& token) {
                               // Each slot token gets its own commenter tagged with that token.
                               return std::make_shared<FakeForge::Commenter>(forge_,
                                                                             "token " + token);
                             },
                         .repos = {"marrick/tolvo"},
                         .progressComments = progress,
                         .sessionLinkBase = std::move(linkBase)});
  }
  // The edits once every one started has been sent.
  std::vector<Comment> editsOf(Dispatcher& d) {
    // Edits are sent in the background, so every drain and edit is waited for before reading them.
    EXPECT_TRUE(d.waitForDrains(std::chrono::seconds(10)));
    return forge_.edits();
  }
  // POSTs a body to a route and returns the status.
  int post(Dispatcher& d, std::string_view path, const std::string& body) {
    return call(d, path, request("POST", body)).status;
  }
};

// The pick-up ack is posted under slot-a's token, and each later step edits that same comment
// under the same identity.
TEST_F(DispatcherProgress, AssignedRequestGrowsUnderTheIdentityThatPostedIt) {
  auto d = make();
  d->handleEvent(commentEvent(42, "/claude fix it"));
  ASSERT_EQ(forge_.comments().size(), 1u);
  const Comment ack = forge_.comments()[0];
  EXPECT_EQ(ack, (Comment{"token tok-a", "marrick/tolvo", 42,
                          "Picked up by **slot-a** — I'll get started on: fix it"}));
  const std::int64_t id = 101;  // the fake forge's id of the first comment

  ASSERT_EQ(post(*d, "/slot/opened-pr", R"({"slot":"slot-a","pr":57})"), 200);
  auto edits = editsOf(*d);
  ASSERT_EQ(edits.size(), 1u);
  // Opening a PR appends a line to the ack's text.
  EXPECT_EQ(edits[0], (Comment{"token tok-a", "marrick/tolvo", id, ack.body + "\nOpened #57"}));

  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-a"})"), 200);
  edits = editsOf(*d);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[1].as, "token tok-a");
  EXPECT_EQ(edits[1].issue, id);
  // Freeing appends a done line with the time elapsed, a single digit of seconds in this test.
  EXPECT_THAT(edits[1].body, ::testing::MatchesRegex(
                                 "Picked up by \\*\\*slot-a\\*\\* — I'll get started on: fix it\n"
                                 "Opened #57\nDone after [0-9]s"));
  // Finished: a later word from the slot edits nothing.
  ASSERT_EQ(post(*d, "/slot/opened-pr", R"({"slot":"slot-a","pr":58})"), 200);
  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-a"})"), 200);
  EXPECT_EQ(editsOf(*d).size(), 2u);
  EXPECT_EQ(forge_.comments().size(), 1u);
}

// A queued notice is edited, not replaced, when a drain hands the request out, and its done line
// goes on the same comment.
TEST_F(DispatcherProgress, QueuedCommentIsEditedWhenADrainHandsItOut) {
  // With a session link base, each pick-up adds a live link ending in the slot's name.
  auto d = make(true, "https://tolvo.example.org/live");
  fillBothSlotsAndQueueTwo(*d);  // issues 3 and 4 wait; comments 101 to 104
  auto comments = forge_.comments();
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_EQ(comments[0].body,
            "Picked up by **slot-a** — I'll get started on: task 1\n"
            "Watch live: https://tolvo.example.org/live/slot-a/");
  const std::string queued =
      "All slots are currently busy — your request has been queued and will be picked up when "
      "one becomes available.";
  EXPECT_EQ(comments[2], (Comment{"dispatcher", "marrick/tolvo", 3, queued}));
  auto editsOfComment = [&](std::int64_t id) {
    std::vector<Comment> out;
    for (const auto& e : editsOf(*d)) {
      if (e.issue == id) out.push_back(e);
    }
    return out;
  };

  // slot-b frees: its own comment is done, and issue 3's queued comment
  // follows it instead of a new comment.
  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-b"})"), 200);
  // Two edits: slot-b's ack for issue 2 ends, and issue 3's queued notice records the pick-up.
  EXPECT_EQ(editsOf(*d).size(), 2u);
  ASSERT_EQ(editsOfComment(103).size(), 1u);
  // The queued notice was posted by the dispatcher, so the dispatcher edits it.
  EXPECT_EQ(editsOfComment(103)[0].as, "dispatcher");
  EXPECT_THAT(editsOfComment(103)[0].body,
              ::testing::MatchesRegex("All slots are currently busy — .*\n"
                                      "Picked up by \\*\\*slot-b\\*\\* after [0-9]s\n"
                                      "Watch live: https://tolvo.example.org/live/slot-b/"));
  EXPECT_EQ(forge_.comments().size(), 4u);
  EXPECT_EQ(d->slotsSnapshot()["slot-b"].assignedIssue, 3);

  // slot-a has a token of its own; issue 4's comment, which the dispatcher
  // posted, is still edited by the dispatcher.
  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-a"})"), 200);
  ASSERT_EQ(editsOfComment(101).size(), 1u);
  // slot-a edits its own ack with its token.
  EXPECT_EQ(editsOfComment(101)[0].as, "token tok-a");
  EXPECT_THAT(editsOfComment(101)[0].body, HasSubstr("\nDone after "));
  ASSERT_EQ(editsOfComment(104).size(), 1u);
  EXPECT_EQ(editsOfComment(104)[0].as, "dispatcher");
  // The dispatcher's queued notice for issue 4 is still edited as the dispatcher.
  EXPECT_THAT(editsOfComment(104)[0].body, HasSubstr("\nPicked up by **slot-a** after "));

  // The picked-up request's end goes on the same queued comment.
  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-b"})"), 200);
  const auto third = editsOfComment(103);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[1].as, "dispatcher");
  // The queued comment ends with the done line.
  EXPECT_THAT(third[1].body, ::testing::MatchesRegex(".*\nPicked up by .*\nWatch live: .*\n"
                                                     "Done after [0-9]s"));
  // No new comment was posted all along.
  EXPECT_EQ(forge_.comments().size(), 4u);
}

// A stop ends the comment with its reason: who asked, or that the PR was closed.
TEST_F(DispatcherProgress, StopsEndTheCommentWithWhy) {
  auto d = make();
  d->handleEvent(commentEvent(5, "/claude work"));
  d->handleEvent(commentEvent(12, "/claude the PR"));
  // The stop is asked by a different user, who is named in the edit.
  d->handleEvent(commentEvent(5, "/claude stop", "carol"));
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "marrick/tolvo";
  closed.issue = 12;
  closed.status = "closed";
  d->handleEvent(closed);
  auto edits = editsOf(*d);
  ASSERT_EQ(edits.size(), 2u);
  // Edits arrive from background work, so they are sorted by comment id before comparing.
  std::sort(edits.begin(), edits.end(),
            [](const Comment& x, const Comment& y) { return x.issue < y.issue; });
  EXPECT_EQ(edits[0], (Comment{"token tok-a", "marrick/tolvo", 101,
                               "Picked up by **slot-a** — I'll get started on: work\n"
                               "Stopped (asked by @carol)"}));
  EXPECT_EQ(edits[1], (Comment{"dispatcher", "marrick/tolvo", 102,
                               "Picked up by **slot-b** — I'll get started on: the PR\n"
                               "Stopped (the pull request was closed)"}));
}

// A failed edit is logged and nothing else changes; the kept text still grows, so the next edit
// includes the step that failed.
TEST_F(DispatcherProgress, FailedEditIsLoggedAndChangesNothingElse) {
  auto d = make();
  d->handleEvent(commentEvent(42, "/claude fix it"));
  forge_.failEdits();
  ASSERT_EQ(post(*d, "/slot/opened-pr", R"({"slot":"slot-a","pr":57})"), 200);
  ASSERT_EQ(editsOf(*d).size(), 1u);
  EXPECT_TRUE(
      logs_.has("dispatcher: edit progress comment 101 failed: Forgejo returned HTTP 404: gone"));
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].openedPR, 57);
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Busy);
  // The next step still carries the step whose edit failed.
  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-a"})"), 200);
  auto edits = editsOf(*d);
  ASSERT_EQ(edits.size(), 2u);
  // The opened PR line, whose own edit failed, is in the next edit.
  EXPECT_THAT(edits[1].body, HasSubstr("\nOpened #57\nDone after "));
  EXPECT_EQ(d->slotsSnapshot()["slot-a"].status, SlotStatus::Free);
}

// Comment ids and kept texts are saved in the state file, so a restarted dispatcher edits the same
// comments.
TEST_F(DispatcherProgress, CommentIdsSurviveARestart) {
  {
    auto d = make();
    fillBothSlotsAndQueueTwo(*d);
  }
  auto text = platform::readFile(path_);
  ASSERT_TRUE(text);
  // The state file holds a progress member.
  EXPECT_THAT(*text, HasSubstr("\"progress\""));
  auto d = make();
  d->load();
  d->checkRestoredSlots();
  ASSERT_EQ(post(*d, "/slot/opened-pr", R"({"slot":"slot-a","pr":9})"), 200);
  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-b"})"), 200);
  auto edits = editsOf(*d);
  std::map<std::int64_t, std::string> byID;
  for (const auto& e : edits) byID[e.issue] = e.body;
  // Edited from the saved text, as the first dispatcher would have.
  EXPECT_EQ(byID[101], "Picked up by **slot-a** — I'll get started on: task 1\nOpened #9");
  EXPECT_THAT(byID[102], HasSubstr("task 2\nDone after "));
  EXPECT_THAT(byID[103], HasSubstr("\nPicked up by **slot-b** after "));
  EXPECT_EQ(forge_.comments().size(), 4u);
}

// With progress comments off, nothing is edited or saved; a drain posts a new pick-up comment
// instead.
TEST_F(DispatcherProgress, WithoutTheFlagNothingIsEditedOrKept) {
  {
    auto d = make(false);
    fillBothSlotsAndQueueTwo(*d);
    ASSERT_EQ(post(*d, "/slot/opened-pr", R"({"slot":"slot-a","pr":9})"), 200);
    ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"slot-b"})"), 200);
    EXPECT_TRUE(editsOf(*d).empty());
    // The drain posts its own pick-up comment, as always.
    ASSERT_EQ(forge_.comments().size(), 5u);
    EXPECT_EQ(forge_.comments()[4],
              (Comment{"dispatcher", "marrick/tolvo", 3,
                       "Picked up by **slot-b** — I'll get started on: task 3"}));
  }
  auto text = platform::readFile(path_);
  ASSERT_TRUE(text);
  // The state file has no progress member.
  EXPECT_THAT(*text, Not(HasSubstr("progress")));
}

}  // namespace
}  // namespace tolvo
