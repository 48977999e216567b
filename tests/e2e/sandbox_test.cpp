// The tolvo-sandbox service as the demo uses it: relay registrations over
// HTTP, deliveries of intake events, and the forge comment stand-in.
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A wakeup endpoint that records what reaches it. A path can be told to
// hold its answer until another path has been reached, which only works
// when the relay delivers both at once.
class FakeListener {
 public:
  FakeListener() {
    for (const char* path :
         {"/wakeup", "/issue7", "/branch", "/other", "/first", "/second", "/stuck"}) {
      server_.route(
          path, {.methods = {"POST"},
                 .methodNotAllowedText = "method not allowed",
                 .body = platform::BodyLimit::refuse(1 << 20),
                 .handler = [this](const platform::HttpServerRequest& r) { return handle(r); }});
    }
    EXPECT_TRUE(server_.bind("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~FakeListener() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.stopNow();
    thread_.join();
  }

  int port() const { return server_.port(); }

  std::map<std::string, std::vector<std::string>> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  platform::HttpAnswer handle(const platform::HttpServerRequest& request) {
    std::unique_lock lock(mu_);
    received_[request.path].push_back(request.body);
    cv_.notify_all();
    if (request.path == "/first") {
      bool both = cv_.wait_for(lock, 5s, [&] { return closing_ || received_.contains("/second"); });
      return platform::HttpAnswer::empty(both ? 200 : 504);
    }
    if (request.path == "/stuck") {
      cv_.wait_for(lock, 10s, [&] { return closing_; });
    }
    return platform::HttpAnswer::empty(request.path == "/other" ? 500 : 200);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;                                      // guarded by mu_
  std::map<std::string, std::vector<std::string>> received_;  // guarded by mu_
  platform::HttpServer server_;
  std::thread thread_;
};

// tolvo-sandbox serve on a port it picks itself.
class Sandbox {
 public:
  explicit Sandbox(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"serve", "--port", "0"});
    process_.emplace(TOLVO_SANDBOX_BINARY, flags);
    EXPECT_TRUE(process_->waitForMatch(R"(listening on http://127\.0\.0\.1:\d+)", 10s)) << log();
    std::smatch m;
    auto text = log();
    if (std::regex_search(text, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))")))
      base_ = m[1].str();
  }
  ~Sandbox() {
    EXPECT_TRUE(process_->signal(SIGTERM));
    auto end = process_->wait(10s);
    EXPECT_TRUE(end && end->exitCode == 0) << log();
  }

  std::string log() const { return process_->err(); }

  platform::HttpResponse send(const std::string& method, const std::string& path,
                              const std::string& body = "",
                              platform::HttpHeaders headers = {
                                  {"Content-Type", "application/json"}}) {
    auto answer = platform::httpSend({.method = method,
                                      .url = base_ + path,
                                      .headers = std::move(headers),
                                      .body = body,
                                      .timeout = 30s});
    EXPECT_TRUE(answer) << answer.error().message();
    return answer.value_or(platform::HttpResponse{});
  }

  void registerURL(const std::string& record) {
    auto answer = send("POST", "/register", record);
    EXPECT_EQ(answer.status, 200) << record << ": " << answer.body;
  }

 private:
  std::optional<testing::Background> process_;
  std::string base_ = "http://127.0.0.1:1";
};

TEST(SandboxService, RefusesBadRegistrationsAndEventsWithTheReason) {
  Sandbox sandbox({});
  auto bad =
      sandbox.send("POST", "/register", R"({"repo":"widgets","url":"http://127.0.0.1:1/wakeup"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("owner/name"));
  bad = sandbox.send("POST", "/register", R"({"repo":"demo/widgets","url":"file:///etc/passwd"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("\"url\""));
  bad = sandbox.send("POST", "/events",
                     R"({"event":"issue_comment","repo":"demo/widgets","issue":"7"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("\"issue\""));
  EXPECT_EQ(sandbox.send("GET", "/events").status, 405);
  EXPECT_EQ(sandbox.send("GET", "/nothing/here").status, 404);
  EXPECT_EQ(nlohmann::json::parse(sandbox.send("GET", "/register").body), nlohmann::json::array());
}

TEST(SandboxService, DeliversEachEventToTheMatchingRegistrationsOnLoopback) {
  FakeListener listener;
  Sandbox sandbox({"--deliver-to-loopback"});
  // Registered under a host that cannot be reached: with delivery to
  // loopback only the port and path count.
  auto url = [&](const char* path) {
    return "http://lan-host.invalid:" + std::to_string(listener.port()) + path;
  };
  sandbox.registerURL(R"({"repo":"demo/widgets","url":")" + url("/wakeup") + R"("})");
  sandbox.registerURL(R"({"repo":"demo/widgets","issue":7,"url":")" + url("/issue7") + R"("})");
  sandbox.registerURL(R"({"repo":"demo/widgets","branch":"main","url":")" + url("/branch") +
                      R"("})");
  sandbox.registerURL(R"({"repo":"demo/gadgets","url":")" + url("/other") + R"("})");
  sandbox.registerURL(R"({"repo":"demo/widgets","url":")" + url("/wakeup") + R"("})");  // a refresh
  EXPECT_EQ(nlohmann::json::parse(sandbox.send("GET", "/register").body).size(), 4u);

  const std::string event =
      R"({"event":"issue_comment","repo":"demo/widgets","issue":7,"user":"alice","comment":"/claude fix it"})";
  auto answer = sandbox.send("POST", "/events", event);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto result = nlohmann::json::parse(answer.body);
  EXPECT_EQ(result["failed"], 0);
  ASSERT_EQ(result["deliveries"].size(), 2u);
  EXPECT_EQ(result["deliveries"][0]["sent_to"],
            "http://127.0.0.1:" + std::to_string(listener.port()) + "/wakeup");
  EXPECT_EQ(result["deliveries"][0]["url"], url("/wakeup"));

  auto received = listener.received();
  EXPECT_EQ(received["/wakeup"], std::vector<std::string>{event});
  EXPECT_EQ(received["/issue7"], std::vector<std::string>{event});
  EXPECT_FALSE(received.contains("/branch"));
  EXPECT_FALSE(received.contains("/other"));

  // A failing listener is reported per delivery, and a removed registration
  // receives nothing more.
  answer = sandbox.send("POST", "/events",
                        R"({"event":"action_run","repo":"demo/gadgets","branch":"main"})");
  EXPECT_EQ(nlohmann::json::parse(answer.body)["failed"], 1);
  auto removed =
      sandbox.send("DELETE", "/register",
                   R"({"repo":"demo/widgets","issue":7,"url":")" + url("/issue7") + R"("})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(sandbox
                .send("DELETE", "/register",
                      R"({"repo":"demo/widgets","issue":7,"url":")" + url("/issue7") + R"("})")
                .status,
            404);
  sandbox.send("POST", "/events", event);
  EXPECT_EQ(listener.received()["/issue7"].size(), 1u);
  EXPECT_EQ(listener.received()["/wakeup"].size(), 2u);

  auto log = sandbox.log();
  EXPECT_THAT(log, HasSubstr("relay: registered repo=demo/widgets issue=7"));
  EXPECT_THAT(log, HasSubstr("relay: deregistered repo=demo/widgets issue=7"));
  EXPECT_THAT(log, HasSubstr(": HTTP 500"));
}

TEST(SandboxService, DeliversInParallelAndGivesUpOnAStuckListener) {
  FakeListener listener;
  Sandbox sandbox({"--deliver-to-loopback", "--delivery-timeout", "2"});
  auto base = "http://127.0.0.1:" + std::to_string(listener.port());
  // "/first" answers only once "/second" has arrived: one after the other,
  // the first delivery would run into its time limit.
  sandbox.registerURL(R"({"repo":"demo/widgets","issue":1,"url":")" + base + R"(/first"})");
  sandbox.registerURL(R"({"repo":"demo/widgets","issue":1,"url":")" + base + R"(/second"})");
  auto answer = sandbox.send("POST", "/events",
                             R"({"event":"issue_comment","repo":"demo/widgets","issue":1})");
  auto result = nlohmann::json::parse(answer.body);
  EXPECT_EQ(result["failed"], 0) << answer.body;
  EXPECT_EQ(result["deliveries"][0]["status"], 200) << answer.body;

  sandbox.registerURL(R"({"repo":"demo/widgets","issue":2,"url":")" + base + R"(/stuck"})");
  sandbox.registerURL(R"({"repo":"demo/widgets","issue":2,"url":")" + base + R"(/wakeup"})");
  answer = sandbox.send("POST", "/events",
                        R"({"event":"issue_comment","repo":"demo/widgets","issue":2})");
  result = nlohmann::json::parse(answer.body);
  EXPECT_EQ(result["failed"], 1) << answer.body;
  EXPECT_EQ(result["deliveries"][0]["status"], 0);
  EXPECT_TRUE(result["deliveries"][0].contains("error"));
  EXPECT_EQ(result["deliveries"][1]["status"], 200);
}

TEST(SandboxService, ForgeKeepsCommentsAndLogsOnlyTheTokenFingerprint) {
  Sandbox sandbox({});
  const std::string path = "/api/v1/repos/demo/widgets/issues/42/comments";
  const std::string token = "s3cret-forge-token-value";
  EXPECT_EQ(sandbox.send("POST", path, R"({"body":"hello"})").status, 401);
  EXPECT_EQ(sandbox.send("POST", path, R"({"text":"hello"})", {{"Authorization", "token " + token}})
                .status,
            422);
  EXPECT_EQ(sandbox.send("DELETE", path, "", {{"Authorization", "token " + token}}).status, 405);

  auto posted = sandbox.send(
      "POST", path, R"({"body":"Picked up by **demo-slot-1** — I'll get started on: x"})",
      {{"Authorization", "token " + token}, {"Content-Type", "application/json"}});
  ASSERT_EQ(posted.status, 201) << posted.body;
  auto comment = nlohmann::json::parse(posted.body);
  EXPECT_GE(comment["id"].get<int>(), 1);
  sandbox.send("POST", path, R"({"body":"second"})", {{"Authorization", "token other"}});
  sandbox.send("POST", "/api/v1/repos/demo/widgets/issues/43/comments", R"({"body":"elsewhere"})",
               {{"Authorization", "token other"}});

  auto list = nlohmann::json::parse(sandbox.send("GET", path).body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["body"], "Picked up by **demo-slot-1** — I'll get started on: x");
  EXPECT_EQ(list[1]["body"], "second");
  EXPECT_NE(list[0]["token_fingerprint"], list[1]["token_fingerprint"]);

  auto log = sandbox.log();
  EXPECT_THAT(log, HasSubstr("forge: comment #" + std::to_string(comment["id"].get<int>()) +
                             " on demo/widgets#42 by token " +
                             list[0]["token_fingerprint"].get<std::string>()));
  EXPECT_THAT(log, Not(HasSubstr(token)));
}

}  // namespace
}  // namespace tolvo
