// The built dispatcher's guards against a fake relay, forge, homeserver and
// slot listeners, all on 127.0.0.1: the forge write-access check, the Matrix
// sender list, the advertised URL and the slot token file.
#include "dispatcher/dispatcher.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/dispatcher_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_matrix.hpp"
#include "support/harness.hpp"
#include "support/json.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The forge handler strips this prefix and the trailing "/permission" to get the user whose answer
// it looks up in answers_.
constexpr const char* kPermissionPrefix = "/api/v1/repos/marrick/tolvo/collaborators/";
// The text after this prefix is the pull number, used as the key into pullStates_.
constexpr const char* kPullsPrefix = "/api/v1/repos/marrick/tolvo/pulls/";

// Fixture with one slot named "a", a relay that accepts registrations, and a forge whose answers
// the tests change while the dispatcher runs. start() launches the dispatcher binary against these
// fakes.
class DispatcherAccessE2E : public ::testing::Test {
 protected:
  // SetUp runs before any start(), so the fakes are ready to answer the dispatcher's first
  // request.
  void SetUp() override {
    acceptRegistrations(relay_);
    // The healthz answer names the slot "a", which matches the --slot a=... flag in start(), so
    // the slot's identity check passes.
    slot_.on("GET", "/healthz", {.status = 200, .body = R"({"slot":"a"})"});
    slot_.on("POST", "/wakeup", {.status = 200});
    // One handler serves three routes: comment posts get 201, pull lookups read pullStates_, and
    // permission lookups read answers_. Any other request gets std::nullopt.
    forge_.onRequest([this](const RecordedRequest& r) -> std::optional<FakeAnswer> {
      if (r.method == "POST" && r.path.ends_with("/comments")) {
        return FakeAnswer{.status = 201, .body = "{}"};
      }
      if (r.method == "GET" && r.path.starts_with(kPullsPrefix)) {
        std::lock_guard lock(answersMu_);
        // For example, a GET of kPullsPrefix + "7" looks up the key "7", which is the key that
        // setPullState(7, ...) writes.
        auto it = pullStates_.find(r.path.substr(std::string_view(kPullsPrefix).size()));
        // An unknown pull number gets a 404 rather than a state.
        if (it == pullStates_.end()) return FakeAnswer{.status = 404, .body = "{}"};
        return FakeAnswer{.status = 200, .body = R"({"state":")" + it->second + R"("})"};
      }
      if (r.method == "GET" && r.path.starts_with(kPermissionPrefix) &&
          r.path.ends_with("/permission")) {
        // Worked example: ".../collaborators/reader/permission" becomes "reader/permission" after
        // substr, and resize then drops the 11 characters of "/permission", leaving "reader".
        std::string user = r.path.substr(std::string_view(kPermissionPrefix).size());
        user.resize(user.size() - std::string_view("/permission").size());
        // The lock is taken only around the map read. setAnswers may replace the map from the test
        // thread while the forge's threads are answering.
        std::lock_guard lock(answersMu_);
        if (auto it = answers_.find(user); it != answers_.end()) return it->second;
        // A user with no entry, such as "stranger" in the first test, gets 404. The dispatcher
        // logs that user's permission as "none".
        return FakeAnswer{.status = 404, .body = R"({"message":"user does not exist"})"};
      }
      return std::nullopt;
    });
  }

  // level("write") builds a 200 answer whose body is {"permission":"write"}, the shape the
  // permission handler returns for known users.
  static FakeAnswer level(const std::string& permission) {
    return {.status = 200, .body = R"({"permission":")" + permission + R"("})"};
  }

  // Picks a fresh port on each call and appends the extra flags after the fixed ones. It then
  // waits for the listening line on stderr and for /healthz to answer 200. Either failure is
  // recorded together with stderr, but the test is not stopped.
  std::unique_ptr<Background> start(std::vector<std::string> extra, RunOptions options = {}) {
    port_ = freePort();
    std::vector<std::string> args = {"dispatcher",      "run",
                                     "--port",          std::to_string(port_),
                                     "--relay",         relay_.url(),
                                     "--forgejo-url",   forge_.url(),
                                     "--forgejo-token", "forge-secret",
                                     "--state-file",    dir_.file("state.json"),
                                     "--slot",          "a=" + slot_.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto svc = std::make_unique<Background>(args, options);
    EXPECT_TRUE(svc->waitForOutput("dispatcher: listening on :", 10s)) << svc->err();
    EXPECT_TRUE(eventually([&] {
      auto r = call("GET", "/healthz");
      return r && r->status == 200;
    })) << svc->err();
    return svc;
  }

  // Targets port_ from the latest start(). The 30s timeout is longer than the 12s delay in the
  // slow-forge test, so the test itself never gives up first.
  platform::Result<platform::HttpResponse> call(const std::string& method, const std::string& path,
                                                const std::string& body = "") const {
    platform::HttpRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.body = body;
    req.timeout = 30s;
    return platform::httpSend(req);
  }

  // Returns 0 when the request could not be sent, after recording a failure, so later status
  // comparisons fail instead of crashing.
  int comment(std::int64_t issue, const std::string& text, const std::string& user) const {
    auto r = call("POST", "/wakeup", commentEventBody(issue, text, user));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->status : 0;
  }

  // Collects only comments posted on issue 7 and reads the text from each JSON body's "body"
  // field. Refusals and acknowledgements are both included.
  std::vector<std::string> commentBodies() const {
    std::vector<std::string> out;
    for (const auto& r : forge_.requests("POST", "/api/v1/repos/marrick/tolvo/issues/7/comments")) {
      out.push_back(json(r.body)["body"]);
    }
    return out;
  }
  // Counts every forge request whose path ends in "/permission", whatever the user or method.
  std::size_t permissionQueries() const {
    std::size_t n = 0;
    for (const auto& r : forge_.requests()) n += r.path.ends_with("/permission") ? 1 : 0;
    return n;
  }
  // Returns an empty string when /slots cannot be fetched, and no expected status matches that.
  std::string slotStatus() const {
    auto r = call("GET", "/slots");
    return r ? json(r->body)["slots"]["a"]["status"].get<std::string>() : "";
  }
  // Returns the size of the /queue JSON. A failed call also yields 0.
  std::size_t queueLength() const {
    auto r = call("GET", "/queue");
    return r ? json(r->body).size() : 0;
  }

  // Replaces the whole map under the lock, so any user missing from the new map gets the 404
  // answer.
  void setAnswers(std::map<std::string, FakeAnswer> answers) {
    std::lock_guard lock(answersMu_);
    answers_ = std::move(answers);
  }
  void setPullState(std::int64_t number, std::string state) {
    std::lock_guard lock(answersMu_);
    pullStates_[std::to_string(number)] = std::move(state);
  }
  // Like comment(), but takes a hand-built event, so tests can set fields that comment() fills in
  // for them.
  int post(const std::string& path, const WakeupEvent& evt) const {
    auto r = call("POST", path, encodeWakeupEvent(evt));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->status : 0;
  }

  // Before the servers, so that they outlive the forge's last answer.
  std::mutex answersMu_;
  std::map<std::string, FakeAnswer> answers_;  // read by the forge's threads
  // Maps a pull number, as text, to the state the forge reports for it. It is guarded by
  // answersMu_ together with answers_.
  std::map<std::string, std::string> pullStates_;
  FakeHttpServer relay_;
  FakeHttpServer forge_;
  FakeHttpServer slot_;
  // Holds the state file named in start() and any token files that the tests write.
  TempDir dir_{"dispatcher-access"};
  // Stays 0 until start() picks a port, and call() builds its URLs from it.
  int port_ = 0;
};

TEST_F(DispatcherAccessE2E, WritersPassOthersAreRefusedOnTheIssue) {
  setAnswers({{"writer", level("write")},
              {"boss", level("admin")},
              {"founder", level("owner")},
              {"reader", level("read")}});
  // With --require-write-access, each request waits for the forge's permission answer before it is
  // dispatched.
  auto svc = start({"--require-write-access"});

  // Each passing user gets the slot in turn; a stop from a writer is obeyed.
  for (const std::string user : {"writer", "boss", "founder"}) {
    SCOPED_TRACE(user);
    // Counting before and after each step isolates this user's dispatch from those of the users
    // before.
    const auto before = slot_.requests("POST", "/wakeup").size();
    EXPECT_EQ(comment(7, "/claude fix it", user), 200);
    ASSERT_EQ(slot_.requests("POST", "/wakeup").size(), before + 1);
    EXPECT_EQ(json(slot_.requests("POST", "/wakeup").back().body)["user"], user);
    // The stop frees the slot, so the next user finds it free instead of being queued behind this
    // one.
    EXPECT_EQ(comment(7, "/claude stop", user), 200);
    EXPECT_EQ(slotStatus(), "free");
  }
  // Only writer's permission path is counted here. Its Authorization header must carry the
  // --forgejo-token given in start().
  auto query = forge_.requests("GET", std::string(kPermissionPrefix) + "writer/permission");
  ASSERT_EQ(query.size(), 1u);  // the stop was answered from the cache
  EXPECT_EQ(query[0].header("Authorization"), "token forge-secret");

  // A reader and a stranger: refused once each, as the dispatcher, nothing dispatched.
  const auto dispatched = slot_.requests("POST", "/wakeup").size();
  // Snapshots taken here, so the checks below see only what the reader and the stranger cause.
  const auto said = commentBodies().size();
  EXPECT_EQ(comment(7, "/claude fix it", "reader"), 200);
  EXPECT_EQ(comment(7, "/claude stop", "stranger"), 200);
  EXPECT_EQ(slot_.requests("POST", "/wakeup").size(), dispatched);
  EXPECT_EQ(slotStatus(), "free");
  EXPECT_EQ(queueLength(), 0u);
  auto bodies = commentBodies();
  // One refusal comment per refused user, in the order they asked: reader first, then stranger.
  ASSERT_EQ(bodies.size(), said + 2);
  EXPECT_EQ(bodies[said],
            "@reader, only collaborators with write access can ask for an agent here.");
  EXPECT_EQ(bodies[said + 1],
            "@stranger, only collaborators with write access can ask for an agent here.");
  auto refusals = forge_.requests("POST", "/api/v1/repos/marrick/tolvo/issues/7/comments");
  EXPECT_EQ(refusals.back().header("Authorization"), "token forge-secret");
  // The log records the permission level behind each refusal. The stranger, unknown to the forge,
  // is logged as "none".
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: refused request from user=\"reader\" "
                                    "repo=marrick/tolvo issue=7: permission \"read\""));
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: refused request from user=\"stranger\" "
                                    "repo=marrick/tolvo issue=7: permission \"none\""));

  // A busy slot stays busy when a reader asks to stop it, and a reader's
  // request is not queued behind it.
  EXPECT_EQ(comment(7, "/claude fix it", "writer"), 200);
  // Reader's stop is refused, so writer's work keeps the slot. Reader's request on issue 8 is
  // neither dispatched nor queued.
  EXPECT_EQ(comment(7, "/claude stop", "reader"), 200);
  EXPECT_EQ(comment(8, "/claude other", "reader"), 200);
  EXPECT_EQ(slotStatus(), "busy");
  EXPECT_EQ(queueLength(), 0u);

  // A pull request's close names no user to check; the forge confirms it.
  const auto queries = permissionQueries();
  // The forge reports pull 7 as closed, and the dispatcher acts only after its own GET confirms
  // this.
  setPullState(7, "closed");
  // A hand-built close event that carries no user at all.
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "marrick/tolvo";
  closed.issue = 7;
  closed.status = "closed";
  ASSERT_TRUE(call("POST", "/wakeup", encodeWakeupEvent(closed)));
  EXPECT_EQ(slotStatus(), "free");
  EXPECT_EQ(permissionQueries(), queries);
  // Exactly one lookup of pull 7: the close was confirmed once.
  EXPECT_EQ(forge_.requests("GET", std::string(kPullsPrefix) + "7").size(), 1u);
  // The forge token appears nowhere in the dispatcher's log.
  EXPECT_THAT(svc->err(), Not(HasSubstr("forge-secret")));
}

TEST_F(DispatcherAccessE2E, AForgeThatCannotAnswerRefusesWithoutAComment) {
  // Three ways the check can fail: a server error, a 403, and a write answer delayed by 12s.
  setAnswers({
      {"broken", {.status = 500, .body = "boom\n"}},
      {"forbidden", {.status = 403, .body = R"({"message":"forbidden"})"}},
      {"slow", {.status = 200, .body = R"({"permission":"write"})", .delay = 12s}},
  });
  auto svc = start({"--require-write-access"});
  EXPECT_EQ(comment(7, "/claude go", "broken"), 200);
  EXPECT_EQ(comment(7, "/claude go", "forbidden"), 200);
  // The slow answer must be given up before its 12s delay ends. The log below shows a 10s limit.
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(comment(7, "/claude go", "slow"), 200);
  // The /wakeup answer returns in under 12s, so the dispatcher did not wait out the delayed
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 12s);

  EXPECT_TRUE(slot_.requests("POST", "/wakeup").empty());
  // A check that fails posts nothing on the issue, unlike a refusal for a low permission level.
  EXPECT_TRUE(commentBodies().empty());
  EXPECT_EQ(slotStatus(), "free");
  EXPECT_EQ(queueLength(), 0u);
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: write-access check failed for user=\"broken\" "
                                    "repo=marrick/tolvo issue=7, request refused: Forgejo returned "
                                    "HTTP 500: boom\n"));
  // A 403 gets an extra hint in the log: the token needs administrator rights to read collaborator
  // permissions.
  EXPECT_THAT(svc->err(),
              HasSubstr("dispatcher: write-access check failed for user=\"forbidden\" "
                        "repo=marrick/tolvo issue=7, request refused: Forgejo returned HTTP 403: "
                        "{\"message\":\"forbidden\"} (the dispatcher's token needs administrator "
                        "rights on the repository to read collaborator permissions)\n"));
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: write-access check failed for user=\"slow\" "
                                    "repo=marrick/tolvo issue=7, request refused: "));
  // The timeout text is matched separately from the line that names the user.
  EXPECT_THAT(svc->err(), HasSubstr("timeout: no complete answer within 10s"));
}

TEST_F(DispatcherAccessE2E, WithoutTheFlagNoPermissionIsAsked) {
  // Runs without --require-write-access.
  auto svc = start({});
  EXPECT_EQ(comment(7, "/claude go", "anyone"), 200);
  ASSERT_EQ(slot_.requests("POST", "/wakeup").size(), 1u);
  EXPECT_EQ(permissionQueries(), 0u);
  // The only forge comment is the acknowledgement naming slot a, with "go" as the intent.
  EXPECT_EQ(commentBodies(),
            std::vector<std::string>{"Picked up by **a** — I'll get started on: go"});
}

TEST_F(DispatcherAccessE2E, OnlyListedMatrixSendersStartWork) {
  // Three sync answers: an empty first batch, then a batch with one unlisted and one listed
  // sender, then an empty batch delayed by 200ms.
  FakeHttpServer hs;
  hs.on("GET", "/_matrix/client/v3/account/whoami",
        {.status = 200, .body = R"({"user_id":"@dispatcher:x"})"});
  hs.on("GET", "/_matrix/client/v3/sync",
        {.status = 200, .body = syncBody("s1", {{"!room:x", {}}})});
  hs.on("GET", "/_matrix/client/v3/sync",
        {.status = 200,
         .body = syncBody("s2", {{"!room:x",
                                  {matrixText("@mallory:x", "!claude delete everything"),
                                   matrixText("@alice:x", "!claude fix the login page")}}})});
  hs.on("GET", "/_matrix/client/v3/sync",
        {.status = 200, .body = R"({"next_batch":"s3"})", .delay = 200ms});

  // Two senders are allowed, and @mallory:x is neither of them.
  auto svc = start({"--matrix-homeserver", hs.url(), "--matrix-sync-token", "sync-secret",
                    "--matrix-allow-sender", "@alice:x", "--matrix-allow-sender", "@bob:x"});
  // A third sync request means the second batch, with both messages, has been handled.
  ASSERT_TRUE(hs.waitForRequests(3, "GET", "/_matrix/client/v3/sync")) << svc->err();
  auto got = slot_.requests("POST", "/wakeup");
  // A single dispatch: only the listed sender's message starts work.
  ASSERT_EQ(got.size(), 1u) << svc->err();
  EXPECT_EQ(json(got[0].body)["intent"], "fix the login page");
  EXPECT_EQ(json(got[0].body)["user"], "@alice:x");
  EXPECT_THAT(svc->err(),
              HasSubstr("matrix sync: dropping message from unlisted sender @mallory:x"));
  // Only the dropped message's sender is logged, never its text.
  EXPECT_THAT(svc->err(), Not(HasSubstr("delete everything")));
}

TEST_F(DispatcherAccessE2E, AdvertisedURLIsRegisteredAndSentToAgents) {
  // The advertised URL is given with a trailing slash.
  auto svc = start({"--advertise-url", "http://127.0.0.1:4242/"});
  ASSERT_TRUE(relay_.waitForRequests(1, "POST", "/register"));
  EXPECT_EQ(json(relay_.requests("POST", "/register").at(0).body)["url"],
            "http://127.0.0.1:4242/wakeup");
  EXPECT_EQ(comment(7, "/claude go", "alice"), 200);
  ASSERT_EQ(slot_.requests("POST", "/wakeup").size(), 1u);
  // Agents receive the base URL with no trailing slash and no path.
  EXPECT_EQ(json(slot_.requests("POST", "/wakeup").at(0).body)["dispatcher_url"],
            "http://127.0.0.1:4242");
}

TEST_F(DispatcherAccessE2E, MalformedAdvertisedURLAndExposedTokenFileAreRefusedAtStart) {
  // Minimal arguments with no --port or state file. runTolvo runs the command until it exits.
  auto base = std::vector<std::string>{"dispatcher",      "run", "--relay", relay_.url(),
                                       "--forgejo-token", "t",   "--slot",  "a=" + slot_.url()};
  auto withArgs = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return runTolvo(args);
  };
  // An advertised URL that carries a path is refused.
  auto bad = withArgs({"--advertise-url", "http://dispatcher:8080/wakeup"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err,
              HasSubstr("Error: invalid --advertise-url \"http://dispatcher:8080/wakeup\": "
                        "expected http(s)://host[:port] with no path, query or fragment"));

  dir_.write("tokens", "a=slot-secret\n");
  const std::string tokens = dir_.file("tokens");
  // Mode 0644 lets group and others read the token file.
  std::filesystem::permissions(tokens, std::filesystem::perms(0644));
  auto exposed = withArgs({"--slot-token-file", tokens});
  EXPECT_EQ(exposed.exitCode, 1);
  EXPECT_THAT(exposed.err, HasSubstr("Error: --slot-token-file \"" + tokens +
                                     "\": readable by group or others (mode 0644)"));
  // The error names the file and its mode but never prints the token.
  EXPECT_THAT(exposed.err, Not(HasSubstr("slot-secret")));
  // Both failures exit before anything is registered with the relay.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(DispatcherAccessE2E, SlotTokenFileGivesTheSlotItsIdentity) {
  // A line starting with '#' is skipped, and "a=file-secret" gives slot a its own token.
  dir_.write("tokens", "# per-slot forge tokens\na=file-secret\n");
  std::filesystem::permissions(dir_.file("tokens"), std::filesystem::perms(0600));
  auto svc = start({"--slot-token-file", dir_.file("tokens")});
  EXPECT_EQ(comment(7, "/claude go", "alice"), 200);
  ASSERT_EQ(slot_.requests("POST", "/wakeup").size(), 1u);
  // The dispatch carries the file's token, and the acknowledgement below is posted under it too.
  EXPECT_EQ(json(slot_.requests("POST", "/wakeup").at(0).body)["forgejo_token"], "file-secret");
  auto acks = forge_.requests("POST", "/api/v1/repos/marrick/tolvo/issues/7/comments");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header("Authorization"), "token file-secret");
}

// What anyone who reaches /wakeup might try: claim a name, a chat sender or
// a close, or point the dispatcher's token at another forge path.
TEST_F(DispatcherAccessE2E, ForgedClaimsOnWakeupAreRefusedOrIgnored) {
  // Only "admin" has a permission answer.
  setAnswers({{"admin", level("admin")}});
  auto svc = start({"--require-write-access"});
  // Occupies slot a with issue 7, so the checks below show that nothing displaces it.
  EXPECT_EQ(comment(7, "/claude real work", "admin"), 200);
  ASSERT_EQ(slot_.requests("POST", "/wakeup").size(), 1u);
  // Snapshot of the forge traffic. Afterwards exactly one more request is expected: the lookup of
  // pull 7.
  const auto forgeRequests = forge_.requests().size();

  // The repositories tried are one with a fragment, one with a query, a path traversal, another
  // owner and an empty name. Each is sent both as a comment and as a close.
  for (const std::string repo : {"marrick/tolvo#", "marrick/tolvo?inject=1&x=",
                                 "../../../api/v1/admin/users", "someone/else", ""}) {
    WakeupEvent evt;
    evt.event = "issue_comment";
    evt.repo = repo;
    evt.issue = 8;
    evt.user = "admin";
    evt.comment = "/claude take over";
    EXPECT_EQ(post("/wakeup", evt), 200) << repo;
    evt.event = "pull_request_closed";
    EXPECT_EQ(post("/wakeup", evt), 200) << repo;
  }
  // A negative issue number is rejected outright with 400.
  EXPECT_EQ(comment(-5, "/claude go", "admin"), 400);

  // A chat request needs a sender list once write access is required.
  EXPECT_EQ(post("/wakeup", matrixRequestEvent("@admin:x", "!room:x", "delete everything")), 200);

  // A close that the forge does not confirm stops nothing.
  setPullState(7, "open");
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "marrick/tolvo";
  closed.issue = 7;
  closed.status = "merged";
  EXPECT_EQ(post("/wakeup", closed), 200);

  EXPECT_EQ(slot_.requests("POST", "/wakeup").size(), 1u);
  EXPECT_EQ(slotStatus(), "busy");
  EXPECT_EQ(queueLength(), 0u);
  auto asked = forge_.requests();
  // The only new forge request is the GET of pull 7. None of the forged repositories reached the
  // forge.
  ASSERT_EQ(asked.size(), forgeRequests + 1) << svc->err();
  EXPECT_EQ(asked.back().method, "GET");
  EXPECT_EQ(asked.back().path, std::string(kPullsPrefix) + "7");
  EXPECT_THAT(svc->err(), HasSubstr(R"(dispatcher: ignoring "issue_comment" for )"
                                    R"(repo="../../../api/v1/admin/users" issue=8: not a )"
                                    "repository served here"));
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: refused matrix_message from \"@admin:x\" posted "
                                    "to /wakeup"));
}

TEST_F(DispatcherAccessE2E, AKeyInTheRelayURLAndEveryServedRepositoryRegistered) {
  // The key holds a space, a plus and an ampersand to exercise URL encoding. The trailing newline
  // is not part of the key.
  dir_.write("key", "k3y with+room&more\n");
  std::filesystem::permissions(dir_.file("key"), std::filesystem::perms(0600));
  // --extra-repo adds a second served repository, and each one gets its own registration.
  auto svc = start({"--wakeup-key-file", dir_.file("key"), "--extra-repo", "marrick/other",
                    "--advertise-url", "http://127.0.0.1:4242"});
  ASSERT_TRUE(relay_.waitForRequests(2, "POST", "/register"));
  std::set<std::string> repos;
  for (const auto& r : relay_.requests("POST", "/register")) {
    // The key is encoded in the query: a space becomes '+', '+' becomes %2B and '&' becomes %26.
    EXPECT_EQ(json(r.body)["url"], "http://127.0.0.1:4242/wakeup?key=k3y+with%2Broom%26more");
    repos.insert(json(r.body)["repo"].get<std::string>());
  }
  EXPECT_EQ(repos, (std::set<std::string>{"marrick/tolvo", "marrick/other"}));

  // A missing key, a prefix of the key, and the encoded key short by its last letter are all
  // answered 401.
  for (const std::string query : {"", "?key=k3y", "?key=k3y+with%2Broom%26mor"}) {
    auto r = call("POST", "/wakeup" + query, commentEventBody(7, "/claude go", "alice"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << query;
    EXPECT_EQ(r->body, "invalid key\n");
  }
  // None of the rejected requests reached the slot.
  EXPECT_TRUE(slot_.requests("POST", "/wakeup").empty());
  auto r = call("POST", "/wakeup?key=k3y+with%2Broom%26more",
                commentEventBody(7, "/claude go", "alice"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(slot_.requests("POST", "/wakeup").size(), 1u);
  // The log shows the key as an ellipsis, and no part of "k3y" appears anywhere in it.
  EXPECT_THAT(svc->err(), HasSubstr("url=http://127.0.0.1:4242/wakeup?key=…"));
  EXPECT_THAT(svc->err(), Not(HasSubstr("k3y")));
}

TEST_F(DispatcherAccessE2E, BadRepositoriesAndExposedKeysAreRefusedAtStart) {
  dir_.write("key", "k3y\n");
  // Mode 0640 gives the group read access, which is enough to be refused.
  std::filesystem::permissions(dir_.file("key"), std::filesystem::perms(0640));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case is checked separately: a repository with a query, a path-like extra repository, and
  // a key file readable by the group.
  const Case cases[] = {
      {{"--repo", "marrick/tolvo?x=1"},
       R"(Error: --repo "marrick/tolvo?x=1": not a repository in owner/name form)"},
      {{"--extra-repo", "../admin"},
       R"(Error: --extra-repo "../admin": not a repository in owner/name form)"},
      {{"--wakeup-key-file", dir_.file("key")},
       "Error: --wakeup-key-file \"" + dir_.file("key") +
           "\": readable by group or others (mode 0640); it holds a secret, so chmod 600 it"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"dispatcher",      "run", "--relay", relay_.url(),
                                     "--forgejo-token", "t",   "--slot",  "a=" + slot_.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runTolvo(args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    // The key's contents never appear in any error.
    EXPECT_THAT(r.err, Not(HasSubstr("k3y")));
  }
  // Every case exits before any registration.
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace tolvo::testing
