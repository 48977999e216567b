// The tolvo-sandbox service as the demo uses it: relay registrations over
// HTTP, deliveries of intake events, and the forge stand-in's comments and
// signed webhooks.
#include "platform/hmac.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/url.hpp"
#include "sandbox/forge.hpp"
#include "support/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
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
  // Every path gets the same handler, accepts only POST, and refuses bodies over 1 << 20 = 1048576
  // bytes. Binding to port 0 lets the OS pick the port, and serve() runs on its own thread until
  // stopNow().
  FakeListener() {
    for (const char* path : {"/wakeup", "/issue7", "/branch", "/other", "/first", "/second",
                             "/stuck", "/hook", "/hook-form", "/hook-off", "/forgejo/webhook"}) {
      server_.route(
          path, {.methods = {"POST"},
                 .methodNotAllowedText = "method not allowed",
                 .body = platform::BodyLimit::refuse(1 << 20),
                 .handler = [this](const platform::HttpServerRequest& r) { return handle(r); }});
    }
    EXPECT_TRUE(server_.bind("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  // closing_ is set under the lock and waiters are woken before the server stops. That way
  // handlers parked on /first or /stuck return at once instead of sitting out their 5 s or 10 s
  // wait, and join() does not hang on them.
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

  // Returns a copy taken under the lock, so callers can inspect it while deliveries are still
  // arriving.
  std::map<std::string, std::vector<std::string>> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // The requests to `path` once there are at least `n` (fewer after 10 s).
  std::vector<platform::HttpServerRequest> awaitRequests(const std::string& path, std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return requests_[path].size() >= n; });
    return requests_[path];
  }

 private:
  // Each request is recorded and announced before any waiting. notify_all wakes both awaitRequests
  // callers and a /first handler waiting for /second. wait_for releases mu_ while it waits, so
  // other handlers can still record their requests.
  platform::HttpAnswer handle(const platform::HttpServerRequest& request) {
    std::unique_lock lock(mu_);
    received_[request.path].push_back(request.body);
    requests_[request.path].push_back(request);
    cv_.notify_all();
    if (request.path == "/first") {
      // /first holds its own answer while it waits. /second can therefore only be recorded in that
      // window if the relay sends both requests at once; otherwise /first answers 504 after 5 s.
      bool both = cv_.wait_for(lock, 5s, [&] { return closing_ || received_.contains("/second"); });
      return platform::HttpAnswer::empty(both ? 200 : 504);
    }
    // Holds the answer for up to 10 s or until the destructor sets closing_. That is longer than
    // the 2 s --delivery-timeout the tests pass.
    if (request.path == "/stuck") {
      cv_.wait_for(lock, 10s, [&] { return closing_; });
    }
    // /other answering 500 is how the tests get a failing listener; /stuck and all other paths
    // answer 200.
    return platform::HttpAnswer::empty(request.path == "/other" ? 500 : 200);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Set only by the destructor; it releases handlers blocked in wait_for.
  bool closing_ = false;                                                      // guarded by mu_
  // Request bodies per path, in arrival order.
  std::map<std::string, std::vector<std::string>> received_;                  // guarded by mu_
  std::map<std::string, std::vector<platform::HttpServerRequest>> requests_;  // guarded by mu_
  platform::HttpServer server_;
  std::thread thread_;
};

// tolvo-sandbox serve on a port it picks itself.
class Sandbox {
 public:
  // The sandbox picks its own port, which is then read back from its log. If the listening line
  // never appears, base_ keeps its default, and later sends fail rather than reaching some other
  // server.
  explicit Sandbox(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"serve", "--port", "0"});
    process_.emplace(TOLVO_SANDBOX_BINARY, flags);
    EXPECT_TRUE(process_->waitForMatch(R"(listening on http://127\.0\.0\.1:\d+)", 10s)) << log();
    std::smatch m;
    auto text = log();
    if (std::regex_search(text, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))")))
      base_ = m[1].str();
  }
  // A sandbox that ignores SIGTERM for 10 s or exits nonzero fails whichever test owns it.
  ~Sandbox() {
    EXPECT_TRUE(process_->signal(SIGTERM));
    auto end = process_->wait(10s);
    EXPECT_TRUE(end && end->exitCode == 0) << log();
  }

  std::string log() const { return process_->err(); }
  const std::string& base() const { return base_; }
  bool waitForLog(const std::string& pattern) { return process_->waitForMatch(pattern, 10s); }

  // Passing headers replaces the whole default set. Callers that give only Authorization therefore
  // send no Content-Type. A failed send records a test failure and returns a default-constructed
  // response, whose status the caller then compares.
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
  // Optional so it can be built in the constructor body after the serve flags have been prepended.
  std::optional<testing::Background> process_;
  std::string base_ = "http://127.0.0.1:1";
};

// Each refusal names the offending field: a repo without the owner/name form, a url that is not
// http, and an issue given as a string instead of a number. GET on an empty registry returns an
// empty array.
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
  // The refresh repeats an existing repo and url, so there are 4 registrations, not 5.
  EXPECT_EQ(nlohmann::json::parse(sandbox.send("GET", "/register").body).size(), 4u);

  const std::string event =
      R"({"event":"issue_comment","repo":"demo/widgets","issue":7,"user":"alice","comment":"/claude fix it"})";
  auto answer = sandbox.send("POST", "/events", event);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto result = nlohmann::json::parse(answer.body);
  EXPECT_EQ(result["failed"], 0);
  // The issue-7 comment on demo/widgets matches the repo-wide and issue-7 registrations. It does
  // not match the branch one (an issue event) or the demo/gadgets one. The deliveries come in
  // registration order, so /wakeup is first.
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
  // An action_run on demo/gadgets main reaches only /other, which answers 500, so failed is 1.
  EXPECT_EQ(nlohmann::json::parse(answer.body)["failed"], 1);
  auto removed =
      sandbox.send("DELETE", "/register",
                   R"({"repo":"demo/widgets","issue":7,"url":")" + url("/issue7") + R"("})");
  EXPECT_EQ(removed.status, 200);
  // Removing the same registration a second time finds nothing and gives 404.
  EXPECT_EQ(sandbox
                .send("DELETE", "/register",
                      R"({"repo":"demo/widgets","issue":7,"url":")" + url("/issue7") + R"("})")
                .status,
            404);
  sandbox.send("POST", "/events", event);
  // The repeated event reaches only /wakeup: /issue7 stays at 1 and /wakeup goes to 2.
  EXPECT_EQ(listener.received()["/issue7"].size(), 1u);
  EXPECT_EQ(listener.received()["/wakeup"].size(), 2u);

  auto log = sandbox.log();
  EXPECT_THAT(log, HasSubstr("relay: registered repo=demo/widgets issue=7"));
  EXPECT_THAT(log, HasSubstr("relay: deregistered repo=demo/widgets issue=7"));
  EXPECT_THAT(log, HasSubstr(": HTTP 500"));
}

TEST(SandboxService, DeliversInParallelAndGivesUpOnAStuckListener) {
  FakeListener listener;
  // The 2 s delivery timeout is what makes /first time out if deliveries run one after another,
  // and what cuts /stuck short.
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

  // /stuck holds for up to 10 s against the 2 s timeout. Its delivery (first, by registration
  // order) reports status 0 with an error, while the /wakeup delivery in the same event still gets
  // 200.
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
  // The three refusals: no Authorization gives 401, a body without "body" gives 422, and DELETE
  // gives 405.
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
  // Another token yields another fingerprint. The comment on issue 43 is not listed under issue
  // 42.
  sandbox.send("POST", path, R"({"body":"second"})", {{"Authorization", "token other"}});
  sandbox.send("POST", "/api/v1/repos/demo/widgets/issues/43/comments", R"({"body":"elsewhere"})",
               {{"Authorization", "token other"}});

  // Listing comments needs no Authorization header.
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

// A hook record as `tolvo dispatcher hook install` sends it.
std::string hookBody(const std::string& url, const std::string& secret,
                     const std::string& contentType = "json", bool active = true) {
  // content_type is "json" or "form" in these tests, and active false makes a hook that must
  // receive nothing.
  nlohmann::json body = {
      {"type", "forgejo"},
      {"config", {{"url", url}, {"content_type", contentType}, {"secret", secret}}},
      {"events", {"issue_comment", "issue_label", "pull_request_only"}},
      {"active", active}};
  return body.dump();
}

// Passed as the whole header set, so it repeats Content-Type, which a caller-supplied set would
// otherwise drop.
const platform::HttpHeaders kAdmin = {{"Authorization", "token admin-token"},
                                      {"Content-Type", "application/json"}};

TEST(SandboxService, HooksAPICreatesPagesAndEditsHooksAndNeverShowsTheSecret) {
  Sandbox sandbox({});
  const std::string hooks = "/api/v1/repos/demo/widgets/hooks";
  const std::string secret = "hook-secret-value-1234";
  EXPECT_EQ(sandbox.send("GET", hooks).status, 401);
  EXPECT_EQ(sandbox.send("POST", hooks, hookBody("http://127.0.0.1:1/x", secret)).status, 401);

  // The response describes the hook but must not contain its secret.
  auto created = sandbox.send("POST", hooks, hookBody("http://127.0.0.1:1/a", secret), kAdmin);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body, Not(HasSubstr(secret)));
  auto hook = nlohmann::json::parse(created.body);
  EXPECT_EQ(hook["type"], "forgejo");
  EXPECT_EQ(hook["config"]["url"], "http://127.0.0.1:1/a");
  EXPECT_EQ(hook["config"]["content_type"], "json");
  EXPECT_EQ(hook["active"], true);
  EXPECT_EQ(hook["events"][0], "issue_comment");
  // The created hook's id is used for the single-hook GET, PATCH and DELETE paths below.
  const auto id = hook["id"].get<int>();
  for (const char* path : {"/b", "/c"}) {
    EXPECT_EQ(sandbox
                  .send("POST", hooks,
                        hookBody(std::string("http://127.0.0.1:1") + path, secret, "form"), kAdmin)
                  .status,
              201);
  }

  // Forgejo's paging, with the whole count in X-Total-Count.
  auto page = [&](const std::string& query) {
    // Every page reports the full count of 3 in X-Total-Count, whatever limit and page ask for.
    auto answer = sandbox.send("GET", hooks + query, "", kAdmin);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("X-Total-Count"), "3") << query;
    std::vector<std::string> urls;
    for (const auto& h : nlohmann::json::parse(answer.body)) urls.push_back(h["config"]["url"]);
    return urls;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(page(""), (V{"http://127.0.0.1:1/a", "http://127.0.0.1:1/b", "http://127.0.0.1:1/c"}));
  // Three hooks with limit=2: page 1 holds a and b, page 2 holds c, and page 3 is empty. An
  // omitted page means page 1.
  EXPECT_EQ(page("?limit=2"), (V{"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}));
  EXPECT_EQ(page("?page=2&limit=2"), (V{"http://127.0.0.1:1/c"}));
  EXPECT_EQ(page("?page=3&limit=2"), V{});
  // A repository with no hooks answers with exactly "[]\n".
  EXPECT_EQ(sandbox.send("GET", "/api/v1/repos/demo/gadgets/hooks", "", kAdmin).body, "[]\n");

  // An edit changes what it names; the secret stays unseen.
  const auto one = hooks + "/" + std::to_string(id);
  auto edited = sandbox.send(
      "PATCH", one,
      R"({"config":{"url":"http://127.0.0.1:2/a2","content_type":"json","secret":"new-secret-5678"},"active":false})",
      kAdmin);
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(nlohmann::json::parse(edited.body)["config"]["url"], "http://127.0.0.1:2/a2");
  EXPECT_EQ(nlohmann::json::parse(edited.body)["active"], false);
  // events were not in the PATCH body, so they keep their created value.
  EXPECT_EQ(nlohmann::json::parse(sandbox.send("GET", one, "", kAdmin).body)["events"],
            hook["events"]);
  // events must be an array; the string "all" is refused with 422.
  EXPECT_EQ(sandbox.send("PATCH", one, R"({"events":"all"})", kAdmin).status, 422);
  EXPECT_EQ(sandbox.send("PATCH", hooks + "/99", R"({"active":true})", kAdmin).status, 404);
  EXPECT_EQ(sandbox.send("GET", hooks + "/99", "", kAdmin).status, 404);
  // The id exists under demo/widgets but not under demo/gadgets, so hooks are looked up per
  // repository.
  EXPECT_EQ(sandbox
                .send("PATCH", "/api/v1/repos/demo/gadgets/hooks/" + std::to_string(id),
                      R"({"active":true})", kAdmin)
                .status,
            404);
  EXPECT_EQ(sandbox.send("DELETE", one, "", kAdmin).status, 405);
  // A hook without config.content_type is refused, and the reason names the field.
  auto refused = sandbox.send(
      "POST", hooks, R"({"type":"forgejo","config":{"url":"http://127.0.0.1:1/x"}})", kAdmin);
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.body, HasSubstr("content_type"));

  auto log = sandbox.log();
  EXPECT_THAT(log, HasSubstr("forge: hook #" + std::to_string(id) +
                             " created on demo/widgets by "
                             "token " +
                             sandbox::tokenFingerprint("admin-token")));
  EXPECT_THAT(log, HasSubstr("forge: hook #" + std::to_string(id) + " edited on demo/widgets"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_THAT(log, Not(HasSubstr("new-secret-5678")));
  EXPECT_THAT(log, Not(HasSubstr("admin-token")));
}

TEST(SandboxService, SignsEachNewCommentForTheActiveHooksOfItsRepository) {
  FakeListener listener;
  // Both flag spellings, a separate value and =value, map a login to a token.
  Sandbox sandbox({"--forge-user", "alice=alice-token", "--forge-user=bob=bob-token"});
  const auto base = "http://127.0.0.1:" + std::to_string(listener.port());
  const std::string hooks = "/api/v1/repos/demo/widgets/hooks";
  struct Receiver {
    std::string path;
    std::string secret;
    std::string contentType;
  };
  const Receiver receivers[] = {{"/hook", "json-secret", "json"},
                                {"/hook-form", "form-secret", "form"}};
  for (const auto& r : receivers) {
    ASSERT_EQ(sandbox.send("POST", hooks, hookBody(base + r.path, r.secret, r.contentType), kAdmin)
                  .status,
              201);
  }
  // None of these may receive anything: inactive, another event only,
  // another repository.
  ASSERT_EQ(
      sandbox.send("POST", hooks, hookBody(base + "/hook-off", "x", "json", false), kAdmin).status,
      201);
  // This hook subscribes only to push, so a comment must not reach it.
  ASSERT_EQ(sandbox
                .send("POST", hooks,
                      R"({"type":"forgejo","config":{"url":")" + base +
                          R"(/other","content_type":"json"},"events":["push"],"active":true})",
                      kAdmin)
                .status,
            201);
  ASSERT_EQ(
      sandbox
          .send("POST", "/api/v1/repos/demo/gadgets/hooks", hookBody(base + "/other", "y"), kAdmin)
          .status,
      201);

  // Sets the title that the issue 42 payloads carry; the sandbox answers 201 here.
  auto titled = sandbox.send("PATCH", "/api/v1/repos/demo/widgets/issues/42",
                             R"({"title":"Parser chokes on empty input"})", kAdmin);
  ASSERT_EQ(titled.status, 201) << titled.body;
  EXPECT_EQ(nlohmann::json::parse(titled.body)["title"], "Parser chokes on empty input");

  const std::string comments = "/api/v1/repos/demo/widgets/issues/42/comments";
  auto posted = sandbox.send("POST", comments, R"({"body":"/claude fix the parser"})",
                             {{"Authorization", "token alice-token"}});
  ASSERT_EQ(posted.status, 201) << posted.body;
  EXPECT_EQ(nlohmann::json::parse(posted.body)["user"]["login"], "alice");
  // stranger-token was not given with --forge-user. The payload therefore names the user by the
  // token's fingerprint, and issue 7, never titled, shows as "Issue 7".
  sandbox.send("POST", "/api/v1/repos/demo/widgets/issues/7/comments", R"({"body":"who am I"})",
               {{"Authorization", "token stranger-token"}});

  std::set<std::string> deliveryIDs;
  for (const auto& r : receivers) {
    SCOPED_TRACE(r.path);
    // Each receiver must get one request per comment, issue 42's first and then issue 7's.
    auto got = listener.awaitRequests(r.path, 2);
    ASSERT_EQ(got.size(), 2u);
    std::vector<nlohmann::json> payloads;
    for (const auto& request : got) {
      // The JSON the signature covers: the body, or the form's "payload".
      auto json = r.contentType == "json" ? std::optional(request.body)
                                          : platform::formValue(request.body, "payload");
      ASSERT_TRUE(json) << request.body;
      EXPECT_EQ(request.header("X-Forgejo-Signature"), platform::hmacSha256Hex(r.secret, *json));
      // Checks that the signature depends on the hook's own secret and not only on the payload.
      EXPECT_NE(request.header("X-Forgejo-Signature"), platform::hmacSha256Hex("x", *json));
      EXPECT_EQ(request.header("X-Forgejo-Event-Type"), "issue_comment");
      EXPECT_EQ(request.header("Content-Type"),
                r.contentType == "json" ? "application/json" : "application/x-www-form-urlencoded");
      deliveryIDs.insert(request.header("X-Forgejo-Delivery"));
      payloads.push_back(nlohmann::json::parse(*json));
    }
    EXPECT_EQ(payloads[0]["action"], "created");
    EXPECT_EQ(payloads[0]["repository"]["full_name"], "demo/widgets");
    EXPECT_EQ(payloads[0]["issue"]["number"], 42);
    EXPECT_EQ(payloads[0]["issue"]["title"], "Parser chokes on empty input");
    EXPECT_EQ(payloads[0]["comment"]["body"], "/claude fix the parser");
    EXPECT_EQ(payloads[0]["comment"]["user"]["login"], "alice");
    EXPECT_EQ(payloads[0]["sender"]["login"], "alice");
    // An issue nobody titled, and a token nobody named.
    EXPECT_EQ(payloads[1]["issue"]["title"], "Issue 7");
    EXPECT_EQ(payloads[1]["comment"]["user"]["login"], sandbox::tokenFingerprint("stranger-token"));
  }
  // Two receivers times two comments gives 4 requests, each with its own non-empty delivery id.
  EXPECT_EQ(deliveryIDs.size(), 4u);
  EXPECT_FALSE(deliveryIDs.contains(""));
  auto received = listener.received();
  EXPECT_FALSE(received.contains("/hook-off"));
  EXPECT_FALSE(received.contains("/other"));

  // A delivery is logged once its answer is in, after the receiver saw it.
  EXPECT_TRUE(sandbox.waitForLog(
      R"((issue_comment of comment #[12], delivery [^\n]*: HTTP 200 [^\n]*\n[\s\S]*){4})"));
  auto log = sandbox.log();
  EXPECT_THAT(log, HasSubstr(", delivery " + *deliveryIDs.begin() + " to "));
  // Hook #2 is /hook-form, the second hook created; comment #2 is the stranger's.
  EXPECT_THAT(log, HasSubstr("forge: hook #2 issue_comment of comment #2, delivery "));
  EXPECT_THAT(log, HasSubstr(": HTTP 200"));
  for (const char* secretOrToken : {"json-secret", "form-secret", "alice-token", "stranger-token"})
    EXPECT_THAT(log, Not(HasSubstr(secretOrToken)));
}

TEST(SandboxService, WebhooksNeitherHoldTheCommentAnswerNorLeaveTheMachine) {
  FakeListener listener;
  const auto port = std::to_string(listener.port());
  {
    // Without --deliver-to-loopback, only loopback hosts are delivered to, and the 2 s timeout
    // cuts /stuck short.
    Sandbox sandbox({"--delivery-timeout", "2"});
    const std::string hooks = "/api/v1/repos/demo/widgets/hooks";
    sandbox.send("POST", hooks, hookBody("http://127.0.0.1:" + port + "/stuck", "s"), kAdmin);
    sandbox.send("POST", hooks, hookBody("http://lan-host.invalid:" + port + "/hook", "s"), kAdmin);
    sandbox.send("POST", hooks, hookBody("http://localhost:" + port + "/hook-form", "s"), kAdmin);
    const auto start = std::chrono::steady_clock::now();
    auto posted = sandbox.send("POST", "/api/v1/repos/demo/widgets/issues/1/comments",
                               R"({"body":"hello"})", {{"Authorization", "token t"}});
    EXPECT_EQ(posted.status, 201);
    // The comment is answered in under 1 s even though the first hook holds for up to 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // One after another: the stuck receiver is given up on, then the others.
    EXPECT_EQ(listener.awaitRequests("/hook-form", 1).size(), 1u) << sandbox.log();
    EXPECT_THAT(sandbox.log(), HasSubstr("/stuck\" failed after"));
    EXPECT_THAT(sandbox.log(),
                HasSubstr("lan-host.invalid:" + port + "/hook\" refused: not a loopback address"));
    EXPECT_FALSE(listener.received().contains("/hook"));
  }
  {
    // Stopping while a delivery hangs well within its time limit: the
    // delivery is cancelled and the sandbox ends cleanly (its destructor
    // checks the exit) without waiting it out.
    std::optional<Sandbox> sandbox(std::in_place, std::vector<std::string>{});
    sandbox->send("POST", "/api/v1/repos/demo/widgets/hooks",
                  hookBody("http://127.0.0.1:" + port + "/stuck", "s"), kAdmin);
    sandbox->send("POST", "/api/v1/repos/demo/widgets/issues/1/comments", R"({"body":"again"})",
                  {{"Authorization", "token t"}});
    // The listener already holds one /stuck request from the first block, so a count of 2 means
    // this sandbox's delivery is now hanging.
    ASSERT_EQ(listener.awaitRequests("/stuck", 2).size(), 2u);
    const auto start = std::chrono::steady_clock::now();
    sandbox.reset();
    // The default delivery timeout is not passed here. Under 5 s, well short of /stuck's 10 s
    // hold, shows that the stop cancelled the delivery.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // With delivery to loopback, the same URL reaches this machine's port.
  Sandbox sandbox({"--deliver-to-loopback"});
  sandbox.send("POST", "/api/v1/repos/demo/widgets/hooks",
               hookBody("http://lan-host.invalid:" + port + "/hook", "s"), kAdmin);
  sandbox.send("POST", "/api/v1/repos/demo/widgets/issues/1/comments", R"({"body":"hello"})",
               {{"Authorization", "token t"}});
  EXPECT_EQ(listener.awaitRequests("/hook", 1).size(), 1u) << sandbox.log();
}

TEST(SandboxService, DispatcherHookInstallCreatesThenUpdatesTheOneHook) {
  FakeListener listener;
  Sandbox sandbox({});
  testing::TempDir dir("sandbox-hook");
  const auto secretFile = dir.file("webhook-secret");
  const std::string dispatcherURL = "http://127.0.0.1:" + std::to_string(listener.port());
  auto install = [&](const std::string& secret) {
    // The secret file is rewritten and set to mode 0600 before each run of the tolvo CLI.
    dir.write("webhook-secret", secret + "\n");
    EXPECT_EQ(::chmod(secretFile.c_str(), 0600), 0);
    return testing::runTolvo({"dispatcher", "hook", "install", "--repo", "demo/widgets", "--url",
                              dispatcherURL, "--webhook-secret-file", secretFile, "--forgejo-url",
                              sandbox.base(), "--forgejo-token", "admin-token"});
  };
  auto created = install("first-secret-1111");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out,
            "Created webhook 1 on demo/widgets → " + dispatcherURL + "/forgejo/webhook\n");
  auto updated = install("second-secret-2222");
  ASSERT_EQ(updated.exitCode, 0) << updated.err;
  // The second install finds the hook it created and edits it. The list below still holds a single
  // hook with id 1.
  EXPECT_EQ(updated.out,
            "Updated webhook 1 on demo/widgets → " + dispatcherURL + "/forgejo/webhook\n");

  auto hooks = nlohmann::json::parse(
      sandbox.send("GET", "/api/v1/repos/demo/widgets/hooks", "", kAdmin).body);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["config"]["url"], dispatcherURL + "/forgejo/webhook");
  EXPECT_EQ(hooks[0]["active"], true);
  // The installed hook subscribes to more events than hookBody's set.
  EXPECT_EQ(
      hooks[0]["events"],
      nlohmann::json::array({"issue_comment", "issue_label", "issue_assign", "pull_request_only",
                             "pull_request_comment", "pull_request_review"}));

  // The edit replaced the secret: a delivery is signed with the new one.
  sandbox.send("POST", "/api/v1/repos/demo/widgets/issues/3/comments", R"({"body":"hi"})",
               {{"Authorization", "token t"}});
  auto got = listener.awaitRequests("/forgejo/webhook", 1);
  ASSERT_EQ(got.size(), 1u);
  // The hook uses the json content type, so the signature covers the raw body.
  EXPECT_EQ(got[0].header("X-Forgejo-Signature"),
            platform::hmacSha256Hex("second-secret-2222", got[0].body));
  EXPECT_THAT(sandbox.log(), Not(HasSubstr("secret-1111")));
  EXPECT_THAT(sandbox.log(), Not(HasSubstr("secret-2222")));
}

}  // namespace
}  // namespace tolvo
