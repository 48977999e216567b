/*
 * Tests the Matrix client and its sync loop against FakeHomeserver, an in-process HttpClient that
 * records every request and answers whoami, join and sync by URL path. The MatrixSyncClient tests
 * check URL building, percent-escaping, auth headers and error messages. MatrixSyncerTest runs
 * MatrixSyncer::run on a jthread, collects delivered messages and log lines under a mutex, then
 * stops the thread and inspects what was requested. Sync answers are queued before the loop
 * starts, and once the queue is empty a sync blocks until it is cancelled, so reaching the nth
 * sync means every earlier answer was handled.
 */
#include "chat/matrix_client.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;

// A homeserver at the HTTP seam: records every request and answers sync
// requests from a script; with the script used up, a sync blocks like a
// long poll until its request is cancelled.
class FakeHomeserver : public platform::HttpClient {
 public:
  // transportError makes send return a failure instead of a response, ignoring status and body.
  struct Answer {
    int status = 200;
    std::string body{};
    bool transportError = false;
  };

  // The request is recorded and waiters are woken before routing, so waitRequests and snapshot see
  // a sync even while it is blocked. A path matching none of the routes gets a default Answer,
  // status 200 with an empty body.
  Result<HttpResponse> send(const HttpRequest& req) override {
    std::unique_lock lock(mu);
    requests.push_back(req);
    cv.notify_all();
    // The query is stripped so that a URL like /sync?since=b1&timeout=8000 still matches the
    // ends_with test.
    std::string path = req.url.substr(0, req.url.find('?'));
    Answer answer;
    if (path.ends_with("/account/whoami")) {
      answer = whoami;
    } else if (path.find("/join/") != std::string::npos) {
      answer = join;
    } else if (path.ends_with("/sync")) {
      // The cancel callback takes mu before notifying, so the wake cannot land between the
      // waiter's predicate check and its sleep.
      std::stop_callback wake(req.cancel, [this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      cv.wait(lock, [&] { return !syncs.empty() || req.cancel.stop_requested(); });
      // Woken by cancellation with nothing queued, the long poll fails the way an aborted request
      // would.
      if (syncs.empty()) return platform::fail("request cancelled");
      answer = syncs.front();
      syncs.pop_front();
    }
    if (answer.transportError) return platform::fail("connection refused");
    HttpResponse resp;
    resp.status = answer.status;
    resp.body = answer.body;
    return resp;
  }

  void pushSync(Answer a) {
    std::lock_guard lock(mu);
    syncs.push_back(std::move(a));
    cv.notify_all();
  }
  // Returns a copy under the lock, so a test can iterate it while the loop thread keeps sending.
  std::vector<HttpRequest> snapshot() {
    std::lock_guard lock(mu);
    return requests;
  }
  // Waits until n requests have been seen.
  bool waitRequests(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return requests.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<HttpRequest> requests;
  std::deque<Answer> syncs;
  // Its user ID is the bot's own, which the syncer tests expect to be filtered out of delivery.
  Answer whoami{200, R"({"user_id":"@bot:x"})"};
  Answer join{200, "{}"};
};

std::string header(const HttpRequest& req, const std::string& name) {
  return platform::headerValue(req.headers, name);
}

TEST(MatrixSyncClient, RequestForms) {
  auto fake = std::make_shared<FakeHomeserver>();
  fake->pushSync({200, R"({"next_batch":"b1"})"});
  fake->pushSync({200, R"({"next_batch":"b2"})"});
  MatrixSyncClient client("http://hs.test:8008///", "tok", fake);
  EXPECT_EQ(client.homeserver(), "http://hs.test:8008");

  ASSERT_EQ(client.whoami().value(), "@bot:x");
  // An empty since token leaves the since parameter out, as the second request's URL shows.
  ASSERT_TRUE(client.sync({}, ""));
  ASSERT_TRUE(client.sync({}, "s 1/&x"));
  ASSERT_TRUE(client.joinRoom("!abc:hs.test"));
  ASSERT_TRUE(client.joinRoom("#room name/ü@hs.test"));

  auto reqs = fake->snapshot();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "http://hs.test:8008/_matrix/client/v3/account/whoami");
  EXPECT_EQ(reqs[1].url, "http://hs.test:8008/_matrix/client/v3/sync?timeout=8000");
  // The since value is query-encoded: the space becomes +, / becomes %2F and & becomes %26, while
  // timeout stays fixed at 8000.
  EXPECT_EQ(reqs[2].url,
            "http://hs.test:8008/_matrix/client/v3/sync?since=s+1%2F%26x&timeout=8000");
  EXPECT_EQ(reqs[3].method, "POST");
  // Room IDs are path-escaped: ! becomes %21 while : is kept.
  EXPECT_EQ(reqs[3].url, "http://hs.test:8008/_matrix/client/v3/join/%21abc:hs.test");
  EXPECT_EQ(reqs[3].body, "{}");
  EXPECT_EQ(header(reqs[3], "Content-Type"), "application/json");
  // # becomes %23, the space %20, / %2F, and ü is encoded as its two UTF-8 bytes, %C3%BC.
  EXPECT_EQ(reqs[4].url,
            "http://hs.test:8008/_matrix/client/v3/join/%23room%20name%2F%C3%BC@hs.test");
  // Every request carries the bearer token, but only the POSTs carry a body and a JSON content
  // type.
  for (const auto& r : reqs) {
    EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    if (r.method == "GET") {
      EXPECT_EQ(header(r, "Content-Type"), "");
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(MatrixSyncClient, PathEscapeKeepsOnlyItsSet) {
  // The first set passes through unchanged; each character in the second is encoded as a percent
  // sign and two uppercase hex digits.
  EXPECT_EQ(matrixPathEscape("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  EXPECT_EQ(matrixPathEscape("!#/?% ,;'"), "%21%23%2F%3F%25%20%2C%3B%27");
}

TEST(MatrixSyncClient, Failures) {
  auto fake = std::make_shared<FakeHomeserver>();
  MatrixSyncClient client("http://hs", "tok", fake);
  // The error message trims the body's surrounding whitespace and names the path without the host.
  fake->whoami = {401, "  {\"errcode\":\"M_UNKNOWN_TOKEN\"}\n"};
  EXPECT_EQ(
      client.whoami().error().message(),
      "Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: {\"errcode\":\"M_UNKNOWN_TOKEN\"}");
  fake->join = {403, "forbidden"};
  EXPECT_EQ(client.joinRoom("!r:x").error().message(),
            "Matrix POST /_matrix/client/v3/join/%21r:x: HTTP 403: forbidden");
  // A transport failure is passed through unchanged, with no method or path added.
  fake->join = {.transportError = true};
  EXPECT_EQ(client.joinRoom("!r:x").error().message(), "connection refused");
  fake->pushSync({200, "not json"});
  EXPECT_TRUE(client.sync({}, "x").error().message().starts_with("parsing sync response: "));
  // A next_batch that is not a string is a parse failure, just as malformed JSON is.
  fake->pushSync({200, R"({"next_batch":5})"});
  EXPECT_TRUE(client.sync({}, "x").error().message().starts_with("parsing sync response: "));
  fake->pushSync({500, "busy"});
  // The error path for a sync omits its query string.
  EXPECT_EQ(client.sync({}, "x").error().message(),
            "Matrix GET /_matrix/client/v3/sync: HTTP 500: busy");
}

// Builds a sync response with next_batch plus the rooms.join and rooms.invite maps, whose keys are
// room IDs.
std::string syncBody(const std::string& batch, const std::string& joinJSON,
                     const std::string& inviteJSON = "{}") {
  return R"({"next_batch":")" + batch + R"(","rooms":{"join":)" + joinJSON + R"(,"invite":)" +
         inviteJSON + "}}";
}

std::string timeline(const std::string& eventsJSON) {
  return R"({"timeline":{"events":)" + eventsJSON + "}}";
}

std::string textEvent(const std::string& sender, const std::string& body,
                      const std::string& msgtype = "m.text") {
  return R"({"type":"m.room.message","sender":")" + sender + R"(","content":{"msgtype":")" +
         msgtype + R"(","body":")" + body + R"("}})";
}

struct Delivered {
  std::string room, sender, body;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

class MatrixSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ = std::make_shared<FakeHomeserver>(); }
  void TearDown() override { stopAndJoin(); }

  void start(bool watchAll, std::string mxid = "",
             const std::function<void(MatrixSyncer&)>& configure = {}) {
    // The callback appends each delivered message under mu_, because it runs on the loop thread.
    syncer_ = std::make_unique<MatrixSyncer>(
        std::make_unique<MatrixSyncClient>("http://hs", "tok", fake_), std::move(mxid), watchAll,
        [this](const std::string& room, const std::string& sender, const std::string& body) {
          std::lock_guard lock(mu_);
          delivered_.push_back({room, sender, body});
        });
    // A short retry delay keeps the tests that go through retries quick.
    syncer_->retryDelay = 50ms;
    syncer_->logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    // configure runs before the thread starts, so options it sets are in place before run reads
    // them.
    if (configure) configure(*syncer_);
    // result_ is written by the loop thread and read by the test only after join.
    runner_ = std::jthread([this](std::stop_token stop) { result_ = syncer_->run(stop); });
  }
  // The joinable check makes a second call, such as the one TearDown makes after a test has
  // already stopped, do nothing. request_stop cancels the blocked sync through its stop token.
  void stopAndJoin() {
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
  }
  // Waits until the loop has asked for the sync after the given number.
  void waitSyncs(size_t n) {
    bool asked = testing::eventually(
        [&] {
          size_t count = 0;
          for (const auto& r : fake_->snapshot()) count += r.url.find("/sync") != std::string::npos;
          return count >= n;
        },
        5s);
    // FAIL only returns from this helper, so the calling test carries on after the failure is
    // reported.
    if (!asked) FAIL() << "sync " << n << " never requested";
  }

  std::shared_ptr<FakeHomeserver> fake_;
  std::unique_ptr<MatrixSyncer> syncer_;
  std::jthread runner_;
  platform::Status result_;
  std::mutex mu_;
  std::vector<Delivered> delivered_;
  std::vector<std::string> logs_;
};

// The first answer is the initial sync. Its invite to !inv1:x is accepted, and the message already
// in !joined:x is not delivered. In the second answer, !joined:x and the now-joined !inv1:x are
// watched, while !other:x, which first appears after the initial sync, is not. The bot's own
// message, the notice, the empty body, the reaction and the non-object content are all dropped.
TEST_F(MatrixSyncerTest, DeliversOnlyOthersPlainTextInWatchedRooms) {
  fake_->pushSync(
      {200,
       syncBody("b1", R"({"!joined:x":)" + timeline("[" + textEvent("@a:x", "old") + "]") + "}",
                R"({"!inv1:x":{}})")});
  fake_->pushSync(
      {200,
       syncBody(
           "b2",
           "{"
           R"("!joined:x":)" +
               timeline(
                   "[" + textEvent("@a:x", "first") + "," + textEvent("@bot:x", "mine") + "," +
                   textEvent("@a:x", "note", "m.notice") + "," + textEvent("@a:x", "") + "," +
                   R"({"type":"m.reaction","sender":"@a:x","content":{"msgtype":"m.text","body":"r"}},)" +
                   R"({"type":"m.room.message","sender":"@a:x","content":"oops"},)" +
                   textEvent("@b:x", "second") + "]") +
               "," + R"("!inv1:x":)" + timeline("[" + textEvent("@c:x", "in invited") + "]") + "," +
               R"("!other:x":)" + timeline("[" + textEvent("@a:x", "unwatched") + "]") + "}",
           R"({"!inv2:x":{}})")});
  start(/*watchAll=*/false);
  syncer_->addRoom("");  // ignored
  // Three syncs means the loop has handled both queued answers and is parked on the third.
  waitSyncs(3);
  stopAndJoin();
  ASSERT_TRUE(result_) << result_.error().message();

  std::lock_guard lock(mu_);
  // Delivery lists !inv1:x before !joined:x, although the response names !joined:x first.
  EXPECT_EQ(delivered_, (std::vector<Delivered>{{"!inv1:x", "@c:x", "in invited"},
                                                {"!joined:x", "@a:x", "first"},
                                                {"!joined:x", "@b:x", "second"}}));
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "matrix sync: running as @bot:x",
                       "matrix sync: accepting pending invite to !inv1:x",
                       "matrix sync: initial sync complete, entering loop",
                       "matrix sync: accepting invite to !inv2:x",
                   }));
  auto reqs = fake_->snapshot();
  ASSERT_GE(reqs.size(), 6u);
  EXPECT_TRUE(reqs[0].url.ends_with("/account/whoami"));
  EXPECT_EQ(reqs[1].url, "http://hs/_matrix/client/v3/sync?timeout=8000");
  // Each invite's join is sent before the next sync, so the join requests fall between the sync
  // URLs.
  EXPECT_EQ(reqs[2].url, "http://hs/_matrix/client/v3/join/%21inv1:x");
  EXPECT_EQ(reqs[3].url, "http://hs/_matrix/client/v3/sync?since=b1&timeout=8000");
  EXPECT_EQ(reqs[4].url, "http://hs/_matrix/client/v3/join/%21inv2:x");
  EXPECT_EQ(reqs[5].url, "http://hs/_matrix/client/v3/sync?since=b2&timeout=8000");
}

// With watchAll, messages from a room never added are delivered, but only listed senders get
// through; an unlisted sender is dropped with a log line.
TEST_F(MatrixSyncerTest, AllowedSendersAndWatchAll) {
  fake_->pushSync({200, syncBody("b1", "{}")});
  fake_->pushSync({200, syncBody("b2", R"({"!any:x":)" +
                                           timeline("[" + textEvent("@a:x", "hi") + "," +
                                                    textEvent("@stranger:x", "let me in") + "]") +
                                           "}")});
  // Own ID given: no whoami.
  start(/*watchAll=*/true, "@me:x", [](MatrixSyncer& s) {
    s.setAllowedSenders({"@a:x"});
    EXPECT_TRUE(s.shouldProcess("!never-added:x"));
    EXPECT_FALSE(s.senderAllowed("@b:x"));
  });
  waitSyncs(3);
  stopAndJoin();
  std::lock_guard lock(mu_);
  EXPECT_EQ(delivered_, (std::vector<Delivered>{{"!any:x", "@a:x", "hi"}}));
  EXPECT_EQ(logs_.front(), "matrix sync: running as @me:x");
  EXPECT_EQ(logs_.back(), "matrix sync: dropping message from unlisted sender @stranger:x");
  EXPECT_FALSE(fake_->snapshot()[0].url.ends_with("/whoami"));

  // An empty sender list lets everyone through again.
  syncer_->setAllowedSenders({});
  EXPECT_TRUE(syncer_->senderAllowed("@b:x"));
}

// The room check comes before the sender check, so an unlisted sender in an unwatched room is
// dropped without the log line the previous test expects.
TEST_F(MatrixSyncerTest, UnlistedSenderInUnwatchedRoomIsSilent) {
  fake_->pushSync({200, syncBody("b1", "{}")});
  fake_->pushSync({200, syncBody("b2", R"({"!other:x":)" +
                                           timeline("[" + textEvent("@s:x", "x") + "]") + "}")});
  start(false, "@me:x", [](MatrixSyncer& s) { s.setAllowedSenders({"@a:x"}); });
  waitSyncs(3);
  stopAndJoin();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(logs_.back(), "matrix sync: initial sync complete, entering loop");
}

// Startup failures end run on their own, without a stop request: whoami errors get a "whoami: "
// prefix, and a failed initial sync gets "initial sync: " and is not retried.
TEST_F(MatrixSyncerTest, StartFailuresEndRun) {
  fake_->whoami = {401, "bad token\n"};
  start(false);
  runner_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message(),
            "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: bad token");

  fake_->pushSync({401, R"({"errcode":"M_UNKNOWN_TOKEN"})"});
  // The first runner has been joined, so start can replace the syncer and thread.
  start(false, "@me:x");
  runner_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message(),
            "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 401: "
            "{\"errcode\":\"M_UNKNOWN_TOKEN\"}");
}

// Errors inside the loop do not end run. The since token stays b1 through the 401, the transport
// error and the parse error, and only the fifth answer moves it to b2. The sixth sync, using b2,
// then blocks. The five log lines are the start line, the entry into the loop, and one line per
// error.
TEST_F(MatrixSyncerTest, LoopErrorsRetryWithSameToken) {
  fake_->pushSync({200, syncBody("b1", "{}")});
  fake_->pushSync({401, "expired"});
  fake_->pushSync({.transportError = true});
  fake_->pushSync({200, "{not json"});
  fake_->pushSync({200, syncBody("b2", "{}")});
  start(false, "@me:x");
  waitSyncs(6);
  stopAndJoin();
  ASSERT_TRUE(result_);
  std::vector<std::string> syncURLs;
  for (const auto& r : fake_->snapshot()) syncURLs.push_back(r.url.substr(r.url.find('?')));
  EXPECT_EQ(syncURLs,
            (std::vector<std::string>{"?timeout=8000", "?since=b1&timeout=8000",
                                      "?since=b1&timeout=8000", "?since=b1&timeout=8000",
                                      "?since=b1&timeout=8000", "?since=b2&timeout=8000"}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(logs_.size(), 5u);
  EXPECT_EQ(logs_[2],
            "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 401: expired — "
            "retrying in 5s");
  EXPECT_EQ(logs_[3], "matrix sync: sync error: connection refused — retrying in 5s");
  EXPECT_TRUE(logs_[4].starts_with("matrix sync: sync error: parsing sync response: ")) << logs_[4];
}

// Both the long poll and a 60s retry wait must give way to a stop in under a second, and a stopped
// run reports success.
TEST_F(MatrixSyncerTest, StopEndsLongPollAndRetryWaitPromptly) {
  fake_->pushSync({200, syncBody("b1", "{}")});
  start(false, "@me:x");
  waitSyncs(2);  // now blocked in a long poll
  auto before = std::chrono::steady_clock::now();
  stopAndJoin();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(result_);

  fake_->pushSync({200, syncBody("b1", "{}")});
  fake_->pushSync({500, "down"});
  start(false, "@me:x", [](MatrixSyncer& s) { s.retryDelay = 60s; });
  // fake_ is shared by both runs, so its count includes the first run's two syncs. The second
  // run's initial sync is the third, and the failing one is the fourth.
  waitSyncs(4);  // the failed one, then waiting out the retry
  // The pause gives the loop time to enter its retry wait before the stop is requested.
  std::this_thread::sleep_for(20ms);
  before = std::chrono::steady_clock::now();
  stopAndJoin();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(result_);
}

}  // namespace
}  // namespace tolvo
