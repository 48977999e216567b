// The built binary's dispatcher against a fake relay, a fake forge and fake
// slot listeners, all on 127.0.0.1. The dispatcher derives its own URL from
// the machine's LAN address; these tests only record that URL and never
// connect to it.
#include "dispatcher/dispatcher.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/dispatcher_process.hpp"
#include "support/exposition.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_matrix.hpp"
#include "support/harness.hpp"
#include "support/json.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture with a relay and a forge fake plus a state directory. Each test builds its own slot
// listeners and passes their flags to start().
class DispatcherE2E : public ::testing::Test {
 protected:
  // acceptComments lets the forge take comment posts, and comments() reads them back.
  void SetUp() override {
    acceptRegistrations(relay_);
    acceptComments(forge_);
  }

  // Builds the arguments without any --slot flag, so callers add their own. The start-up failure
  // tests reuse it with ports that are never bound.
  std::vector<std::string> baseArgs(int port) {
    return {"dispatcher",      "run",          "--port",        std::to_string(port),
            "--relay",         relay_.url(),   "--forgejo-url", forge_.url(),
            "--forgejo-token", "forge-secret", "--state-file",  state_.file("state.json")};
  }

  // Starts the dispatcher and waits until it answers on its port.
  std::unique_ptr<Background> start(const std::vector<std::string>& slotFlags,
                                    std::vector<std::string> extra = {}, RunOptions options = {}) {
    port_ = freePort();
    auto args = baseArgs(port_);
    // Each slot string becomes its own --slot pair, kept in the given order.
    for (const auto& s : slotFlags) args.insert(args.end(), {"--slot", s});
    args.insert(args.end(), extra.begin(), extra.end());
    auto svc = std::make_unique<Background>(args, options);
    EXPECT_TRUE(svc->waitForOutput("dispatcher: listening on :", 10s)) << svc->err();
    EXPECT_TRUE(eventually([&] {
      auto r = call("GET", "/healthz");
      return r && r->status == 200;
    })) << svc->err();
    return svc;
  }

  // Targets port_ from the latest start(). A JSON Content-Type header is set only when there is a
  // body.
  platform::Result<platform::HttpResponse> call(const std::string& method, const std::string& path,
                                                const std::string& body = "") const {
    platform::HttpRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = 30s;
    return platform::httpSend(req);
  }

  // Returns 0 when the request could not be sent, after recording a failure.
  int post(const std::string& path, const std::string& body) const {
    auto r = call("POST", path, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->status : 0;
  }

  // The user defaults to "alice", which the acknowledgement and refusal texts then name.
  int comment(std::int64_t issue, const std::string& text,
              const std::string& user = "alice") const {
    return post("/wakeup", commentEventBody(issue, text, user));
  }

  // Returns the "slots" object keyed by slot name, or a null Json if the call failed.
  platform::Json slots() const {
    auto r = call("GET", "/slots");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json(r->body)["slots"] : platform::Json();
  }
  // Returns the queue as a JSON array, or a null Json if the call failed.
  platform::Json queue() const {
    auto r = call("GET", "/queue");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json(r->body) : platform::Json();
  }

  std::vector<RecordedRequest> comments() const { return commentsTo(forge_); }

  FakeHttpServer relay_;
  FakeHttpServer forge_;
  TempDir state_{"dispatcher-e2e"};
  int port_ = 0;
};

TEST_F(DispatcherE2E, RequestWalksFromCommentToAssignmentToAcknowledgementAndFree) {
  SlotListener a("tolvo-slot-1");
  // --slot-token name=token gives this slot its own forge identity.
  auto svc = start({a.flag()}, {"--slot-token", "tolvo-slot-1=slot-secret"});

  // Registered as a wildcard for the repository, with its own LAN-derived URL.
  ASSERT_TRUE(relay_.waitForRequests(1, "POST", "/register"));
  auto reg = json(relay_.requests("POST", "/register").at(0).body);
  EXPECT_EQ(reg["repo"], "marrick/tolvo");
  // No issue field: the registration is a wildcard covering the whole repository.
  EXPECT_FALSE(reg.contains("issue"));
  const std::string wakeupURL = reg["url"];
  // The host is a dotted IPv4 address of the machine, and the port is the dispatcher's own.
  EXPECT_THAT(wakeupURL,
              ::testing::MatchesRegex("http://[0-9.]+:" + std::to_string(port_) + "/wakeup"));
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: registered wildcard with relay relay=" +
                                    relay_.url() + " repo=marrick/tolvo url=" + wakeupURL));

  // Only the line starting with /claude counts. The text after the word, "fix the parser", becomes
  // the intent, and the lines around it are dropped.
  EXPECT_EQ(comment(42, "Thanks!\n/claude fix the parser\nDetails below."), 200);
  ASSERT_TRUE(a.waitForReceived(1));
  auto dispatch = a.received().at(0);
  EXPECT_EQ(dispatch["event"], "dispatch");
  EXPECT_EQ(dispatch["intent"], "fix the parser");
  EXPECT_EQ(dispatch["issue"], 42);
  EXPECT_EQ(dispatch["forgejo_token"], "slot-secret");
  // dispatcher_url plus "/wakeup" must equal the URL registered with the relay.
  EXPECT_EQ(dispatch["dispatcher_url"].get<std::string>() + "/wakeup", wakeupURL);

  // Acknowledged once, as the slot's own forge identity.
  auto acks = comments();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].path, "/api/v1/repos/marrick/tolvo/issues/42/comments");
  // The acknowledgement goes out under the slot's token, not the dispatcher's.
  EXPECT_EQ(acks[0].header("Authorization"), "token slot-secret");
  EXPECT_EQ(json(acks[0].body)["body"],
            "Picked up by **tolvo-slot-1** — I'll get started on: fix the parser");

  auto table = slots();
  EXPECT_EQ(table["tolvo-slot-1"]["status"], "busy");
  EXPECT_EQ(table["tolvo-slot-1"]["assigned_issue"], 42);
  // The slot's config shown on /slots has no Token field.
  EXPECT_FALSE(table["tolvo-slot-1"]["Config"].contains("Token"));

  EXPECT_EQ(post("/slot/free", R"({"slot":"tolvo-slot-1"})"), 200);
  EXPECT_EQ(slots()["tolvo-slot-1"]["status"], "free");
  // Neither the log nor the saved state contains any of the secrets.
  EXPECT_THAT(svc->err(), Not(HasSubstr("secret")));
  EXPECT_THAT(state_.read("state.json"), Not(HasSubstr("secret")));
  // No sync token: nothing about Matrix.
  EXPECT_THAT(svc->err(), Not(HasSubstr("matrix")));
}

TEST_F(DispatcherE2E, MismatchedAndDownSlotsAreSkipped) {
  // This listener answers healthz as slot-9 although it is flagged as slot-1.
  SlotListener impostor("tolvo-slot-1", {.answersAs = "tolvo-slot-9"});
  SlotListener good("tolvo-slot-3");
  // freePort gives a port with nothing listening on it, so this slot is unreachable.
  const std::string down = "tolvo-slot-2=http://127.0.0.1:" + std::to_string(freePort());
  // Order: impostor, down, good. The first two fail their identity checks, and the request reaches
  // the third.
  auto svc = start({impostor.flag(), down, good.flag()});

  EXPECT_EQ(comment(7, "/claude go"), 200);
  ASSERT_TRUE(good.waitForReceived(1));
  EXPECT_TRUE(impostor.received().empty());
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: slot tolvo-slot-1 identity check failed: identity "
                                    "mismatch: expected \"tolvo-slot-1\", got \"tolvo-slot-9\""));
  EXPECT_THAT(
      svc->err(),
      HasSubstr("dispatcher: slot tolvo-slot-2 identity check failed: healthz unreachable: "));
  EXPECT_EQ(slots()["tolvo-slot-3"]["status"], "busy");
}

TEST_F(DispatcherE2E, FollowUpAndPROwnerAndIgnoredBot) {
  SlotListener a("a");
  SlotListener b("b");
  auto svc = start({a.flag(), b.flag()});

  // Slot b reports that it opened PR 12, so a comment on 12 goes to b even though a is free.
  EXPECT_EQ(post("/slot/opened-pr", R"({"slot":"b","pr":12})"), 200);
  EXPECT_EQ(comment(12, "/claude address the review"), 200);
  ASSERT_TRUE(b.waitForReceived(1));
  EXPECT_TRUE(a.received().empty());
  auto table = slots();
  EXPECT_EQ(table["b"]["assigned_issue"], 12);
  // Once the slot is assigned, the opened_pr field no longer appears in the table.
  EXPECT_FALSE(table["b"].contains("opened_pr"));

  // A follow-up goes to the same slot, even with its identity check broken.
  b.server().on("GET", "/healthz", {.status = 500});
  EXPECT_EQ(comment(12, "/claude also fix the typo"), 200);
  ASSERT_TRUE(b.waitForReceived(2));
  EXPECT_EQ(b.received().at(1)["intent"], "also fix the typo");
  EXPECT_EQ(json(comments().back().body)["body"],
            "**b** received your follow-up: also fix the typo");

  const auto before = comments().size();
  // "forgejo-actions" is treated as a bot: nothing is dispatched and nothing is acknowledged.
  EXPECT_EQ(comment(13, "/claude do it", "forgejo-actions"), 200);
  EXPECT_THAT(svc->err(),
              HasSubstr("dispatcher: ignoring issue_comment from bot user \"forgejo-actions\""));
  EXPECT_TRUE(a.received().empty());
  EXPECT_EQ(comments().size(), before);
}

// What the dispatcher answers without a handler (comments that ask for
// nothing, malformed events) changes nothing and logs nothing; whatever is
// told in the log or acted on still is, after the same checks.
TEST_F(DispatcherE2E, CommentsThatAskForNothingChangeNothing) {
  SlotListener a("a");
  auto svc = start({a.flag()});
  WakeupEvent elsewhere;
  elsewhere.event = "issue_comment";
  elsewhere.repo = "someone/else";
  elsewhere.issue = 3;
  elsewhere.comment = "/claude fix it";
  struct Case {
    std::string body;
    int status;
    std::string logged;  // empty: nothing
  } cases[] = {
      {commentEventBody(7, "Looks good to me, thanks!", "alice"), 200, ""},
      {commentEventBody(7, "we talked about claude yesterday", "alice"), 200, ""},
      {commentEventBody(7, "thanks", "forgejo-actions"), 200,
       "ignoring issue_comment from bot user \"forgejo-actions\""},
      {encodeWakeupEvent(elsewhere), 200, "repo=\"someone/else\" issue=3: not a repository"},
      {R"({"event":"issue_comment","repo":"marrick/tolvo","issue":-1,"comment":"/claude x"})", 400,
       ""},
      {R"({"event":"issue_comment",)", 400, ""},
  };
  // Each case is posted in turn. Only its status and any new log output are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Only output written after this point counts for this case.
    auto logBefore = svc->err().size();
    EXPECT_EQ(post("/wakeup", c.body), c.status);
    if (c.logged.empty()) {
      // Give a line that would come time to come.
      std::this_thread::sleep_for(100ms);
      // Nothing at all was logged since logBefore.
      EXPECT_EQ(svc->err().substr(logBefore), "");
    } else {
      EXPECT_TRUE(svc->waitForOutput(c.logged, 5s)) << svc->err();
    }
  }
  EXPECT_TRUE(a.received().empty());
  EXPECT_TRUE(comments().empty());
  // On failure the queue's JSON is printed.
  EXPECT_TRUE(queue().empty()) << queue().dump();
  EXPECT_EQ(slots()["a"]["status"], "free");

  // The same issue asked in earnest is taken.
  EXPECT_EQ(comment(7, "/claude fix it"), 200);
  ASSERT_TRUE(a.waitForReceived(1));
  EXPECT_EQ(a.received().at(0)["intent"], "fix it");
}

TEST_F(DispatcherE2E, QueueUpdateInPlaceAndDrainOnFree) {
  SlotListener a("a");
  auto svc = start({a.flag()});
  // Issue 1 takes slot a and issue 2 is queued. The second comment on 2 replaces its intent
  // instead of adding a second entry.
  EXPECT_EQ(comment(1, "/claude one"), 200);
  EXPECT_EQ(comment(2, "/claude two"), 200);
  EXPECT_EQ(comment(2, "/claude two, but better"), 200);
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["intent"], "two, but better");
  EXPECT_EQ(q[0]["evt"]["issue"], 2);
  // Three comments: the pick-up for 1, the queued notice for 2, and the intent update.
  auto acks = comments();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(json(acks[1].body)["body"],
            "All slots are currently busy — your request has been queued and will be picked up "
            "when one becomes available.");
  EXPECT_EQ(json(acks[2].body)["body"],
            "Your request is already queued — updated the intent to: two, but better");

  // Freeing a hands it the head of the queue.
  EXPECT_EQ(post("/slot/free", R"({"slot":"a"})"), 200);
  ASSERT_TRUE(a.waitForReceived(2));
  EXPECT_EQ(a.received().at(1)["intent"], "two, but better");
  // Polled, because the hand-over may finish after /slot/free has returned.
  ASSERT_TRUE(eventually([&] { return queue().empty() && slots()["a"]["assigned_issue"] == 2; }));
  ASSERT_TRUE(eventually([&] { return comments().size() == 4; }));
  EXPECT_EQ(json(comments().back().body)["body"],
            "Picked up by **a** — I'll get started on: two, but better");
  // Without --progress-comments, no comment is ever edited.
  EXPECT_TRUE(commentEditsTo(forge_).empty());
}

TEST_F(DispatcherE2E, StopCommentAndClosedPullRequestFreeTheSlot) {
  SlotListener a("a");
  auto svc = start({a.flag()});
  EXPECT_EQ(comment(5, "/claude work"), 200);
  // The stop sends a "stop" event to the slot and frees it.
  EXPECT_EQ(comment(5, "/claude stop"), 200);
  ASSERT_TRUE(a.waitForReceived(2));
  // The stop body must match exactly, including the key order.
  EXPECT_EQ(a.server().requests("POST", "/wakeup").at(1).body,
            R"({"event":"stop","issue":5,"repo":"marrick/tolvo"})");
  EXPECT_EQ(slots()["a"]["status"], "free");
  EXPECT_EQ(json(comments().back().body)["body"], "Stopping work on this issue.");

  EXPECT_EQ(comment(12, "/claude work on the PR"), 200);
  // Snapshot: the close below must add no comment.
  const auto acks = comments().size();
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "marrick/tolvo";
  closed.issue = 12;
  closed.status = "closed";
  // Closing the pull request numbered like the assigned issue stops the slot.
  EXPECT_EQ(post("/wakeup", encodeWakeupEvent(closed)), 200);
  ASSERT_TRUE(a.waitForReceived(4));
  EXPECT_EQ(a.server().requests("POST", "/wakeup").at(3).body,
            R"({"event":"stop","issue":12,"repo":"marrick/tolvo"})");
  EXPECT_EQ(slots()["a"]["status"], "free");
  EXPECT_EQ(comments().size(), acks);
  EXPECT_THAT(
      svc->err(),
      HasSubstr("dispatcher: PR#12 closed in repo=marrick/tolvo — stopping any assigned slot"));
}

TEST_F(DispatcherE2E, UndeliverableFollowUpIsAnsweredOnceOnTheIssue) {
  SlotListener a("a");
  auto svc = start({a.flag()});
  EXPECT_EQ(comment(7, "/claude work"), 200);
  ASSERT_TRUE(a.waitForReceived(1));
  // From here on, every wakeup sent to a is answered with a 500.
  a.server().on("POST", "/wakeup", {.status = 500, .body = "busy elsewhere"});
  const auto before = comments().size();
  // A follow-up for a slot that cannot be reached.
  EXPECT_EQ(comment(7, "/claude and the docs", "bob"), 200);

  const auto after = comments();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().path, "/api/v1/repos/marrick/tolvo/issues/7/comments");
  EXPECT_EQ(json(after.back().body)["body"],
            "@bob, I could not reach **a** to pass this on — please ask again in a moment.");
  // The apology is posted under the dispatcher's own token.
  EXPECT_EQ(after.back().header("Authorization"), "token forge-secret");
  EXPECT_THAT(svc->err(),
              HasSubstr("dispatcher: sticky slot a unreachable: slot returned HTTP 500: busy "
                        "elsewhere"));
  // The undeliverable follow-up is not queued either.
  EXPECT_TRUE(queue().empty());
}

// The comment that follows a request: each edit with its text and the
// identity that posted the comment.
class DispatcherProgressE2E : public DispatcherE2E {
 protected:
  // Enables progress comments and a session link base. Only slot a has its own token, so b's
  // comments use forge-secret.
  std::vector<std::string> progressFlags() const {
    return {"--progress-comments", "--session-link-base", "https://tolvo.example.org/live/",
            "--slot-token", "a=slot-a-secret"};
  }
  std::vector<RecordedRequest> edits() const { return commentEditsTo(forge_); }
  // The edits of one comment, once there are at least n of them.
  std::vector<RecordedRequest> editsOf(std::int64_t id, std::size_t n) const {
    // Edits are PATCHes of this comment path, and the id comes from the forge fake's numbering.
    const std::string path = fmt::format("/api/v1/repos/marrick/tolvo/issues/comments/{}", id);
    std::vector<RecordedRequest> out;
    // The result of eventually is ignored, so fewer than n edits can come back. Callers check the
    // size themselves.
    eventually([&] {
      out.clear();
      for (const auto& e : edits()) {
        if (e.path == path) out.push_back(e);
      }
      return out.size() >= n;
    });
    return out;
  }
  // Reads the comment text from a posted or edited body.
  static std::string text(const RecordedRequest& r) { return json(r.body)["body"]; }
};

TEST_F(DispatcherProgressE2E, EachPathGrowsItsCommentUnderTheIdentityThatPostedIt) {
  SlotListener a("a");
  SlotListener b("b");
  auto svc = start({a.flag(), b.flag()}, progressFlags());
  const std::int64_t first = kFirstCommentID;
  EXPECT_EQ(comment(1, "/claude one"), 200);    // a, comment first
  EXPECT_EQ(comment(2, "/claude two"), 200);    // b, first + 1
  EXPECT_EQ(comment(3, "/claude three"), 200);  // queued, first + 2
  auto acks = comments();
  ASSERT_EQ(acks.size(), 3u);
  // The live link is the link base, then the slot name, then a slash.
  EXPECT_EQ(text(acks[0]),
            "Picked up by **a** — I'll get started on: one\n"
            "Watch live: https://tolvo.example.org/live/a/");
  EXPECT_EQ(acks[0].header("Authorization"), "token slot-a-secret");
  // b has no token of its own, so b's acknowledgement and the queued notice go out as
  // forge-secret.
  EXPECT_EQ(acks[1].header("Authorization"), "token forge-secret");
  EXPECT_EQ(acks[2].header("Authorization"), "token forge-secret");
  EXPECT_TRUE(edits().empty());

  // Opened, then done: a's comment, with a's token.
  EXPECT_EQ(post("/slot/opened-pr", R"({"slot":"a","pr":57})"), 200);
  auto ofFirst = editsOf(first, 1);
  ASSERT_EQ(ofFirst.size(), 1u);
  // Each edit repeats the whole comment so far and adds one line.
  EXPECT_EQ(text(ofFirst[0]), text(acks[0]) + "\nOpened #57");
  EXPECT_EQ(ofFirst[0].header("Authorization"), "token slot-a-secret");
  EXPECT_EQ(post("/slot/free", R"({"slot":"a"})"), 200);
  ofFirst = editsOf(first, 2);
  ASSERT_EQ(ofFirst.size(), 2u);
  // The duration varies between runs, so it is matched as \d+s.
  EXPECT_TRUE(RE2::FullMatch(text(ofFirst[1]),
                             RE2::QuoteMeta(text(acks[0])) + "\nOpened #57\nDone after \\d+s"))
      << text(ofFirst[1]);
  EXPECT_EQ(ofFirst[1].header("Authorization"), "token slot-a-secret");

  // The drain hands issue 3 to a: its queued comment, the dispatcher's,
  // gains the pick-up and the link; no new comment.
  ASSERT_TRUE(a.waitForReceived(2));
  // first + 2 is the queued notice for issue 3, posted by the dispatcher.
  auto ofQueued = editsOf(first + 2, 1);
  ASSERT_EQ(ofQueued.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(text(ofQueued[0]),
                             "All slots are currently busy — your request has been queued and "
                             "will be picked up when one becomes available\\.\n"
                             "Picked up by \\*\\*a\\*\\* after \\d+s\n"
                             "Watch live: https://tolvo\\.example\\.org/live/a/"))
      << text(ofQueued[0]);
  EXPECT_EQ(ofQueued[0].header("Authorization"), "token forge-secret");

  // Stopped by a comment, and by the pull request's close.
  EXPECT_EQ(comment(2, "/claude stop", "carol"), 200);
  auto ofSecond = editsOf(first + 1, 1);
  ASSERT_EQ(ofSecond.size(), 1u);
  EXPECT_EQ(text(ofSecond[0]),
            "Picked up by **b** — I'll get started on: two\n"
            "Watch live: https://tolvo.example.org/live/b/\n"
            "Stopped (asked by @carol)");
  // b's comment is edited as forge-secret because b has no token of its own.
  EXPECT_EQ(ofSecond[0].header("Authorization"), "token forge-secret");
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "marrick/tolvo";
  // Issue 3 is now held by a, and its close appends a line to the queued notice.
  closed.issue = 3;
  closed.status = "closed";
  EXPECT_EQ(post("/wakeup", encodeWakeupEvent(closed)), 200);
  ofQueued = editsOf(first + 2, 2);
  ASSERT_EQ(ofQueued.size(), 2u);
  EXPECT_EQ(text(ofQueued[1]), text(ofQueued[0]) + "\nStopped (the pull request was closed)");
  EXPECT_EQ(ofQueued[1].header("Authorization"), "token forge-secret");

  // Every request ended: nothing more is edited, and no address of the
  // machine was written into any comment.
  EXPECT_EQ(post("/slot/free", R"({"slot":"b"})"), 200);
  // Five edits in all: two of first, two of first + 2, one of first + 1. Freeing b after its stop
  // adds none.
  EXPECT_EQ(edits().size(), 5u);
  // No forge request body contains the local address or the dispatcher's port.
  for (const auto& r : forge_.requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("127.0.0.1"))) << r.path;
    EXPECT_THAT(r.body, Not(HasSubstr(":" + std::to_string(port_)))) << r.path;
  }
}

TEST_F(DispatcherProgressE2E, CommentIdsSurviveARestart) {
  SlotListener a("a");
  {
    // The inner scope ends the first process before the second start reads the same state file.
    auto svc = start({a.flag()}, progressFlags());
    EXPECT_EQ(comment(1, "/claude one"), 200);
    EXPECT_EQ(comment(2, "/claude two"), 200);  // waits
    // SIGTERM gives the process the chance to save its state before exiting.
    ASSERT_TRUE(svc->signal(SIGTERM));
    ASSERT_TRUE(svc->wait(10s));
  }
  // The saved state includes the progress record.
  EXPECT_THAT(state_.read("state.json"), HasSubstr("\"progress\""));
  auto svc = start({a.flag()}, progressFlags());
  // Slot a is restored as busy with issue 1.
  EXPECT_EQ(slots()["a"]["status"], "busy");
  EXPECT_EQ(post("/slot/free", R"({"slot":"a"})"), 200);
  // Comment first gets its Done line under slot a's token, which survives the restart.
  auto done = editsOf(kFirstCommentID, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(text(done[0]), HasSubstr("\nDone after "));
  EXPECT_EQ(done[0].header("Authorization"), "token slot-a-secret");
  // The queued notice for issue 2 gets its pick-up line under forge-secret.
  auto picked = editsOf(kFirstCommentID + 1, 1);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_THAT(text(picked[0]), HasSubstr("\nPicked up by **a** after "));
  EXPECT_EQ(picked[0].header("Authorization"), "token forge-secret");
  // No new comments after the restart: existing ones are edited instead.
  EXPECT_EQ(comments().size(), 2u);
}

TEST_F(DispatcherProgressE2E, AFailingEditIsLoggedAndChangesNothingElse) {
  SlotListener a("a");
  // Only the first comment's PATCH fails, and only with this 500.
  forge_.on("PATCH", fmt::format("/api/v1/repos/marrick/tolvo/issues/comments/{}", kFirstCommentID),
            {.status = 500, .body = "database is locked"});
  auto svc = start({a.flag()}, progressFlags());
  EXPECT_EQ(comment(1, "/claude one"), 200);
  EXPECT_EQ(post("/slot/opened-pr", R"({"slot":"a","pr":57})"), 200);
  EXPECT_TRUE(svc->waitForOutput(
      fmt::format("dispatcher: edit progress comment {} failed: Forgejo returned HTTP 500: "
                  "database is locked",
                  kFirstCommentID),
      10s))
      << svc->err();
  // The pull request is still recorded even though the edit failed.
  EXPECT_EQ(slots()["a"]["opened_pr"], 57);
  // The next step is tried again, with the whole story so far.
  EXPECT_EQ(post("/slot/free", R"({"slot":"a"})"), 200);
  // The second edit carries both the Opened line and the Done line.
  auto tried = editsOf(kFirstCommentID, 2);
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_THAT(text(tried[1]), HasSubstr("\nOpened #57\nDone after "));
  EXPECT_EQ(slots()["a"]["status"], "free");
  EXPECT_EQ(comments().size(), 1u);
}

TEST_F(DispatcherE2E, RestartRestoresBusySlotOnlyWhenItsListenerAnswers) {
  SlotListener a("a");
  // b is held in a unique_ptr so its listener can be destroyed between the two runs.
  auto b = std::make_unique<SlotListener>("b");
  // The flag is saved before b is reset, so the second run points at a dead URL.
  const std::string bFlag = b->flag();
  {
    auto svc = start({a.flag(), bFlag});
    // Issues 1 and 2 go to a and b, in an order not fixed here, and issue 3 is queued.
    EXPECT_EQ(comment(1, "/claude one"), 200);
    EXPECT_EQ(comment(2, "/claude two"), 200);
    EXPECT_EQ(comment(3, "/claude three"), 200);
    EXPECT_EQ(post("/slot/opened-pr", R"({"slot":"b","pr":77})"), 200);
    ASSERT_TRUE(svc->signal(SIGTERM));
    ASSERT_TRUE(svc->wait(10s));
  }
  // The issue held by a is read from the saved state rather than assumed.
  auto saved = decodeState(state_.read("state.json"));
  ASSERT_TRUE(saved) << state_.read("state.json");
  const std::string aIssue = std::to_string(saved->slots["a"].assignedIssue);
  b.reset();  // b's listener is gone

  auto svc = start({a.flag(), bFlag});
  // The listeners are checked in the background once the port is bound.
  ASSERT_TRUE(svc->waitForOutput(") — marking free", 10s)) << svc->err();
  ASSERT_TRUE(svc->waitForOutput(
      "dispatcher: load: restored slot a busy (issue=" + aIssue + " repo=marrick/tolvo)", 10s))
      << svc->err();
  auto table = slots();
  EXPECT_EQ(table["a"]["status"], "busy");
  EXPECT_EQ(table["a"]["assigned_issue"], saved->slots["a"].assignedIssue);
  EXPECT_EQ(table["b"]["status"], "free");
  // b keeps opened_pr 77 even though it is now free.
  EXPECT_EQ(table["b"]["opened_pr"], 77);
  // Issue 3 is still queued after the restart.
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: load: restored 1 queued items"));
}

// c runs the default kind of agent, q runs qwen, and nothing runs gemini
// though a word asks for it.
TEST_F(DispatcherE2E, TwoKindsOfSlotEachTakeTheirOwnRequestsAcrossARestart) {
  SlotListener c("c");
  SlotListener q("q");
  // q runs qwen, while c has no --slot-kind and shows up below as "claude". There are three
  // trigger words, but no slot runs gemini.
  const std::vector<std::string> kinds = {"--slot-kind", "q=qwen", "--trigger", "claude",
                                          "--trigger",   "qwen",   "--trigger", "gemini"};
  auto svc = start({c.flag(), q.flag()}, kinds);

  // /qwen goes to q and /claude goes to c.
  EXPECT_EQ(comment(1, "/qwen fix one"), 200);
  EXPECT_EQ(comment(2, "/claude fix two"), 200);
  ASSERT_TRUE(q.waitForDispatches(1));
  ASSERT_TRUE(c.waitForDispatches(1));
  EXPECT_EQ(q.dispatches().at(0)["issue"], 1);
  EXPECT_EQ(c.dispatches().at(0)["issue"], 2);

  // The other word on an issue under way is a follow-up for its slot.
  EXPECT_EQ(comment(1, "/claude and the tests"), 200);
  ASSERT_TRUE(q.waitForDispatches(2));
  EXPECT_EQ(q.dispatches().at(1)["intent"], "and the tests");
  EXPECT_EQ(json(comments().back().body)["body"], "**q** received your follow-up: and the tests");

  // A word whose kind no slot runs gets a refusal comment that names the kind.
  EXPECT_EQ(comment(5, "/gemini write the docs"), 200);
  EXPECT_EQ(json(comments().back().body)["body"], "@alice, no slot runs gemini agents here.");

  // Both busy: the qwen request waits ahead of the claude one, and the
  // claude slot, freed first, passes it over for the one behind it.
  EXPECT_EQ(comment(3, "/qwen three"), 200);
  EXPECT_EQ(comment(4, "/claude four"), 200);
  auto waiting = queue();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0]["evt"]["issue"], 3);
  EXPECT_EQ(waiting[0]["kind"], "qwen");
  // Entries of the default kind carry no "kind" field.
  EXPECT_FALSE(waiting[1].contains("kind"));
  // Freeing c skips issue 3, which is qwen, and takes issue 4.
  EXPECT_EQ(post("/slot/free", R"({"slot":"c"})"), 200);
  ASSERT_TRUE(c.waitForDispatches(2));
  EXPECT_EQ(c.dispatches().at(1)["issue"], 4);
  ASSERT_TRUE(eventually([&] { return queue().size() == 1; }));
  EXPECT_EQ(queue()[0]["evt"]["issue"], 3);
  // q's count is unchanged because q is still busy with issue 1.
  EXPECT_EQ(q.dispatches().size(), 2u);

  // The page, its JSON and the metrics, by kind.
  auto page = call("GET", "/");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_THAT(page->body, HasSubstr("<th>Slot</th><th>Kind</th><th>State</th>"));
  EXPECT_THAT(page->body, HasSubstr("<tr data-slot=\"q\"><td><span>q</span></td><td><span "
                                    "class=\"kind\">qwen</span></td>"));
  EXPECT_THAT(page->body, HasSubstr(" — three (alice)</span><span class=\"kind\"> · qwen</span>"));
  auto status = call("GET", "/status");
  ASSERT_TRUE(status && status->status == 200);
  auto view = json(status->body);
  // /status lists slots in flag order, each with its kind.
  EXPECT_EQ(view["slots"][0]["name"], "c");
  EXPECT_EQ(view["slots"][0]["kind"], "claude");
  EXPECT_EQ(view["slots"][1]["kind"], "qwen");
  EXPECT_EQ(view["queue"][0]["kind"], "qwen");
  // Kind is set in the config only for a slot that is not of the default kind.
  EXPECT_EQ(slots()["q"]["Config"]["Kind"], "qwen");
  EXPECT_FALSE(slots()["c"]["Config"].contains("Kind"));
  auto scraped = call("GET", "/metrics");
  ASSERT_TRUE(scraped && scraped->status == 200);
  auto metrics = parseCheckedExposition(scraped->body);
  ASSERT_TRUE(metrics) << metrics.error().message() << "\n" << scraped->body;
  // Each metric series is labelled by both kind and state.
  EXPECT_EQ(metrics->value("tolvo_dispatcher_slots", {{"kind", "claude"}, {"state", "busy"}}), 1);
  EXPECT_EQ(metrics->value("tolvo_dispatcher_slots", {{"kind", "qwen"}, {"state", "busy"}}), 1);
  EXPECT_EQ(metrics->value("tolvo_dispatcher_slots", {{"kind", "qwen"}, {"state", "free"}}), 0);
  EXPECT_EQ(metrics->value("tolvo_dispatcher_queue_length", {{"kind", "qwen"}}), 1);
  EXPECT_EQ(metrics->value("tolvo_dispatcher_queue_length", {{"kind", "claude"}}), 0);
  // With only the state label, the lookup is expected to return -1 rather than a sum over kinds.
  EXPECT_EQ(metrics->value("tolvo_dispatcher_slots", {{"state", "busy"}}), -1);

  // Across a restart the waiting request still waits for a qwen agent.
  ASSERT_TRUE(svc->signal(SIGTERM));
  ASSERT_TRUE(svc->wait(10s));
  // The saved state records the queued item's kind.
  EXPECT_THAT(state_.read("state.json"), HasSubstr("\"kind\": \"qwen\""));
  // Replacing svc ends the first Background before its state is reloaded.
  svc = start({c.flag(), q.flag()}, kinds);
  ASSERT_TRUE(svc->waitForOutput("dispatcher: load: restored 1 queued items", 10s)) << svc->err();
  // c is freed first and must not take the qwen item. q then takes it.
  EXPECT_EQ(post("/slot/free", R"({"slot":"c"})"), 200);
  EXPECT_EQ(post("/slot/free", R"({"slot":"q"})"), 200);
  ASSERT_TRUE(q.waitForDispatches(3));
  EXPECT_EQ(q.dispatches().at(2)["issue"], 3);
  // c's dispatch count stays at 2.
  EXPECT_EQ(c.dispatches().size(), 2u);
  EXPECT_TRUE(queue().empty());
}

TEST_F(DispatcherE2E, SlotKindAndTriggerFlagsAreChecked) {
  SlotListener a("a");
  struct Case {
    std::vector<std::string> flags;
    const char* error;
  };
  // The cases cover a kind for an unknown slot, an uppercase kind, and a trigger word containing a
  // space.
  const Case cases[] = {
      {{"--slot-kind", "b=qwen"}, "Error: --slot-kind \"b=qwen\": no --slot named \"b\""},
      {{"--slot-kind", "a=Qwen"}, "Error: invalid --slot-kind \"a=Qwen\": a kind is 1 to 32 of"},
      {{"--trigger", "qwen coder"}, "Error: invalid --trigger \"qwen coder\": a word is 1 to 32"},
  };
  for (const auto& c : cases) {
    auto args = baseArgs(freePort());
    args.insert(args.end(), {"--slot", a.flag()});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = runTolvo(args);
    EXPECT_EQ(run.exitCode, 1) << c.error;
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
  // A bad flag exits before any registration.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(DispatcherE2E, BroadcastCountsWithOneSlotDown) {
  SlotListener a("a");
  SlotListener c("c");
  const std::string down = "b=http://127.0.0.1:" + std::to_string(freePort());
  auto svc = start({a.flag(), down, c.flag()});

  // The broadcast subcommand posts to the running dispatcher's port and prints the counts as JSON.
  auto r = runTolvo({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port_),
                     "--message", "please restart"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Sent to 2 slots (a and c), failed for 1 (b is down).
  EXPECT_EQ(r.out, "{\"failed\":1,\"sent\":2}\n");
  ASSERT_TRUE(c.waitForReceived(1));
  EXPECT_EQ(c.server().requests("POST", "/wakeup").at(0).body,
            R"({"event":"broadcast","message":"please restart"})");
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: broadcast sent=2 failed=1"));

  // --event restart with no --message sends an empty message.
  auto empty = runTolvo({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port_),
                         "--event", "restart"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  // This is a's second wakeup; the first was the broadcast above.
  EXPECT_EQ(a.server().requests("POST", "/wakeup").at(1).body,
            R"({"event":"restart","message":""})");

  auto nobody =
      runTolvo({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(freePort())});
  // With no dispatcher on that port, the command exits 1.
  EXPECT_EQ(nobody.exitCode, 1);
  EXPECT_THAT(nobody.err, HasSubstr("Error: posting to dispatcher: "));
}

TEST_F(DispatcherE2E, SigtermDeregistersAndExitsZero) {
  SlotListener a("a");
  auto svc = start({a.flag()});
  ASSERT_TRUE(relay_.waitForRequests(1, "POST", "/register"));
  ASSERT_TRUE(svc->signal(SIGTERM));
  auto end = svc->wait(10s);
  ASSERT_TRUE(end) << svc->err();
  EXPECT_EQ(end->exitCode, 0) << svc->err();
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: shutting down..."));
  auto dereg = relay_.requests("DELETE", "/register");
  ASSERT_EQ(dereg.size(), 1u);
  // The deregistration body equals the registration body.
  EXPECT_EQ(dereg[0].body, relay_.requests("POST", "/register").at(0).body);
}

TEST_F(DispatcherE2E, StartUpFailures) {
  SlotListener a("a");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::string relay = relay_.url();
  // None of these cases gives --forgejo-token.
  const Case cases[] = {
      {{"dispatcher", "run", "--relay", relay}, "Error: at least one --slot is required"},
      {{"dispatcher", "run", "--relay", relay, "--slot", "a"},
       "invalid --slot \"a\": expected name=URL"},
      {{"dispatcher", "run", "--relay", relay, "--slot", a.flag(), "--slot-token", "b=t"},
       "--slot-token \"b=t\": no --slot named \"b\""},
      {{"dispatcher", "run", "--relay", relay, "--slot", a.flag(), "--session-link-base",
        "https://proxy.example.org/live?who=me"},
       "invalid --session-link-base \"https://proxy.example.org/live?who=me\""},
      {{"dispatcher", "run", "--relay", relay, "--slot", a.flag(), "--forgejo-url",
        "http://127.0.0.1:1"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
       "--forgejo-token or FORGEJO_TOKEN, or configure tea)"},
  };
  // The forge token is looked up for the URL's host with its port, which a
  // tea login never matches.
  TempDir home("dispatcher-home");
  // The tea login's URL equals the --forgejo-url of the last case, and that case still fails.
  home.write(".config/tea/config.yml",
             "logins:\n  - url: http://127.0.0.1:1\n    token: tea-token\n");
  RunOptions options;
  // The home directory used by runTolvo.
  options.home = home.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = runTolvo(c.args, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  // No case got as far as registering.
  EXPECT_EQ(relay_.requests().size(), 0u);

  // A refused registration ends the command; a taken port fails before registering.
  FakeHttpServer refusing;
  refusing.on("POST", "/register", {.status = 403, .body = "nope\n"});
  auto args = baseArgs(freePort());
  // A second --relay follows the one from baseArgs, and the expected error shows that the later
  // one is used.
  args.insert(args.end(), {"--slot", a.flag(), "--relay", refusing.url()});
  auto refused = runTolvo(args);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("Error: registering with relay: relay returned HTTP 403: nope\n"));

  FakeHttpServer taken;
  // The port is already held by the taken server.
  args = baseArgs(taken.port());
  args.insert(args.end(), {"--slot", a.flag()});
  auto busy = runTolvo(args);
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_THAT(busy.err, HasSubstr("address already in use"));
  // The port failure happens before anything reaches relay_.
  EXPECT_EQ(relay_.requests("POST", "/register").size(), 0u);
  EXPECT_EQ(relay_.requests("DELETE", "/register").size(), 0u);
}

TEST_F(DispatcherE2E, MatrixRequestFromHomeserverIsDispatchedWithoutForgeComment) {
  SlotListener a("a");
  FakeHttpServer hs;
  hs.on("GET", "/_matrix/client/v3/account/whoami",
        {.status = 200, .body = R"({"user_id":"@dispatcher:x"})"});
  // The first answer is history and is never delivered.
  hs.on("GET", "/_matrix/client/v3/sync",
        {.status = 200,
         .body = syncBody("s1", {{"!room:x", {matrixText("@alice:x", "!claude old request")}}})});
  // The second batch: a trigger in mid-line is ignored, the dispatcher's own message is ignored,
  // and leading spaces plus a capitalised !Claude are accepted and trimmed.
  hs.on("GET", "/_matrix/client/v3/sync",
        {.status = 200,
         .body = syncBody("s2", {{"!room:x",
                                  {matrixText("@alice:x", "hello !claude"),
                                   matrixText("@dispatcher:x", "!claude mine"),
                                   matrixText("@alice:x", "  !Claude   fix the login page ")}}})});
  hs.on("GET", "/_matrix/client/v3/sync",
        {.status = 200, .body = R"({"next_batch":"s3"})", .delay = 200ms});

  // Both tokens come from files: the bot token from its own file, the sync
  // token from the dispatcher's entry in the credentials file.
  TempDir home("dispatcher-home");
  // The surrounding spaces and newline are trimmed, leaving bot-secret.
  home.write(".config/tolvo/matrix-bot-token", "  bot-secret\n");
  home.write(".config/tolvo/credentials.json",
             R"({"tolvo-dispatcher":{"matrix_token":"sync-secret"}})");
  RunOptions options;
  options.home = home.path();
  // No --matrix-sync-token is given, and the homeserver URL has a trailing slash.
  auto svc = start({a.flag()}, {"--matrix-homeserver", hs.url() + "/"}, options);
  ASSERT_TRUE(a.waitForReceived(1)) << svc->err();
  auto d = a.received().at(0);
  EXPECT_EQ(d["intent"], "fix the login page");
  EXPECT_EQ(d["matrix_room_id"], "!room:x");
  EXPECT_EQ(d["matrix_source"], true);
  EXPECT_EQ(d["matrix_bot_token"], "bot-secret");
  // A Matrix request has no repository and issue 0.
  EXPECT_EQ(d["repo"], "");
  EXPECT_EQ(d["issue"], 0);
  EXPECT_EQ(d["title"], "Matrix message from @alice:x");
  EXPECT_EQ(d["user"], "@alice:x");
  // A fourth sync request means the second batch was handled. Still only one dispatch, so the
  // first batch's old request never ran.
  ASSERT_TRUE(hs.waitForRequests(4, "GET", "/_matrix/client/v3/sync"));
  EXPECT_EQ(a.received().size(), 1u);
  EXPECT_TRUE(comments().empty());
  // The sync token is sent as a bearer token.
  EXPECT_EQ(hs.requests().at(0).header("Authorization"), "Bearer sync-secret");
  EXPECT_THAT(svc->err(), HasSubstr("dispatcher: matrix sync token auto-discovered from "
                                    "credentials.json (tolvo-dispatcher)"));
  EXPECT_THAT(svc->err(),
              HasSubstr("dispatcher: matrix sync started homeserver=" + hs.url() + "/"));
  EXPECT_THAT(svc->err(), HasSubstr("matrix sync: running as @dispatcher:x"));
  EXPECT_THAT(
      svc->err(),
      HasSubstr(
          R"(dispatcher: matrix_message room=!room:x user=@alice:x intent="fix the login page")"));
  EXPECT_THAT(svc->err(), Not(HasSubstr("secret")));
}

// A slot listener that checks, as each dispatch arrives, that it is not
// already working; the test frees it the way `agent done` would.
class StrictSlot {
 public:
  explicit StrictSlot(std::string name) : name_(std::move(name)) {
    server_.on("GET", "/healthz", {.status = 200, .body = R"({"slot":")" + name_ + R"("})"});
    // Any wakeup that is not a dispatch, including one whose body does not parse, gets a default
    // answer and leaves busy_ alone.
    server_.onRequest([this](const RecordedRequest& r) -> std::optional<FakeAnswer> {
      if (r.method != "POST" || r.path != "/wakeup") return std::nullopt;
      auto body = platform::parse(r.body);
      if (!body || (*body)["event"] != "dispatch") return FakeAnswer{};
      std::lock_guard lock(mu_);
      // A dispatch that arrives while the slot is still busy counts as a double dispatch.
      if (busy_) ++doubleDispatches_;
      busy_ = true;
      issues_.push_back((*body)["issue"].get<std::int64_t>());
      return FakeAnswer{};
    });
  }
  std::string flag() const { return name_ + "=" + server_.url(); }
  const std::string& name() const { return name_; }
  // Marks the slot idle if it is working; true when it was.
  bool finish() {
    std::lock_guard lock(mu_);
    // std::exchange returns the previous value, so finish() reports whether the slot was busy.
    return std::exchange(busy_, false);
  }
  std::vector<std::int64_t> issues() {
    std::lock_guard lock(mu_);
    return issues_;
  }
  int doubleDispatches() {
    std::lock_guard lock(mu_);
    return doubleDispatches_;
  }

 private:
  std::string name_;
  FakeHttpServer server_;
  std::mutex mu_;
  // Set by each dispatch and cleared by finish(). mu_ guards it, because the server's threads and
  // the test threads both touch it.
  bool busy_ = false;
  int doubleDispatches_ = 0;
  std::vector<std::int64_t> issues_;
};

TEST_F(DispatcherE2E, ConcurrentRequestsAndFreesNeverDoubleBookOrLoseWork) {
  constexpr int kRequests = 40;
  constexpr int kFreeUntil = 30;  // dispatches; after that the rest must wait in the queue
  std::vector<std::unique_ptr<StrictSlot>> slots;
  std::vector<std::string> flags;
  for (const char* name : {"s1", "s2", "s3"}) {
    slots.push_back(std::make_unique<StrictSlot>(name));
    flags.push_back(slots.back()->flag());
  }
  auto svc = start(flags);
  // Total dispatches across all slots, summed from each slot's issue list.
  auto dispatched = [&] {
    std::size_t n = 0;
    for (auto& s : slots) n += s->issues().size();
    return n;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> unreadableStates{0};
  std::atomic<int> stateReads{0};
  // Reads the state file about once a millisecond. Any non-empty text that fails to decode counts
  // as unreadable.
  std::thread reader([&] {
    while (!stop) {
      std::string text = state_.read("state.json");
      // An empty read is skipped and counts toward neither total.
      if (!text.empty()) {
        ++stateReads;
        if (!decodeState(text)) ++unreadableStates;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> freers;
  for (int f = 0; f < 2; ++f) {
    // Two freers start at offsets 0 and 1 and cycle through the slots. finish() marks the slot
    // idle before /slot/free is posted, so the next dispatch never finds it busy.
    freers.emplace_back([&, f] {
      std::size_t i = f;
      auto deadline = std::chrono::steady_clock::now() + 60s;
      // Freeing stops after 30 dispatches or 60s, so the remaining requests stay in the queue.
      while (dispatched() < kFreeUntil && std::chrono::steady_clock::now() < deadline) {
        auto& slot = *slots[i++ % slots.size()];
        // Only a slot that was working is freed, so no free is ever posted for an idle slot.
        if (slot.finish()) post("/slot/free", R"({"slot":")" + slot.name() + R"("})");
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  std::vector<std::thread> clients;
  // A shared counter, so each issue from 1 to 40 is sent by exactly one client.
  std::atomic<int> next{1};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int issue = next++; issue <= kRequests; issue = next++) {
        comment(issue, "/claude task " + std::to_string(issue));
      }
    });
  }
  // Clients and then freers are joined before the settled state is checked.
  for (auto& t : clients) t.join();
  for (auto& t : freers) t.join();

  // Settled: every slot busy (the queue is not empty), nothing in flight.
  // A slot being handed a queued request reads free until the hand-over
  // ends, while the request still waits in the queue: only with every slot
  // busy, before and after the queue is read, is no hand-over under way.
  std::set<std::int64_t> queued;
  auto allBusy = [&] {
    auto table = this->slots();
    return std::all_of(table.begin(), table.end(),
                       [](const auto& s) { return s["status"] == "busy"; });
  };
  // queued is refilled on each attempt, so after success it holds the queue from the final read.
  ASSERT_TRUE(eventually(
      [&] {
        if (!allBusy()) return false;
        auto q = queue();
        queued.clear();
        for (const auto& w : q) queued.insert(w["evt"]["issue"].get<std::int64_t>());
        // For example, 31 dispatched plus 9 queued accounts for all 40 requests.
        return allBusy() && dispatched() + q.size() == kRequests;
      },
      30s))
      << "dispatched " << dispatched() << " queued " << queued.size();
  // The reader stops only after the dispatcher has settled.
  stop = true;
  reader.join();

  std::set<std::int64_t> seen;
  for (auto& s : slots) {
    EXPECT_EQ(s->doubleDispatches(), 0) << s->name();
    for (auto issue : s->issues()) {
      // insert's second is false for a repeat, which marks an issue dispatched twice.
      EXPECT_TRUE(seen.insert(issue).second) << "issue " << issue << " dispatched twice";
      EXPECT_FALSE(queued.contains(issue)) << "issue " << issue << " both dispatched and queued";
    }
  }
  // Every request is either dispatched or queued; none is lost.
  EXPECT_EQ(seen.size() + queued.size(), static_cast<std::size_t>(kRequests));
  EXPECT_GE(seen.size(), static_cast<std::size_t>(kFreeUntil));
  EXPECT_GT(stateReads.load(), 0);
  EXPECT_EQ(unreadableStates.load(), 0);
  EXPECT_TRUE(decodeState(state_.read("state.json")));
}

TEST_F(DispatcherE2E, KilledMidBurstRestartsWithEveryReportedAssignment) {
  SlotListener a("a"), b("b"), c("c");
  // Slow acknowledgements keep the burst going while the process is killed.
  forge_.onRequest([](const RecordedRequest&) -> std::optional<FakeAnswer> {
    return FakeAnswer{.status = 201, .body = "{}", .delay = 20ms};
  });
  auto svc = start({a.flag(), b.flag(), c.flag()});
  std::vector<std::thread> clients;
  std::atomic<int> next{1};
  // Six clients send issues 1 to 60. Each result is ignored, since sends fail once the process is
  // killed.
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      for (int issue = next++; issue <= 60; issue = next++) {
        platform::HttpRequest req;
        req.method = "POST";
        req.url = fmt::format("http://127.0.0.1:{}/wakeup", port_);
        WakeupEvent e;
        e.event = "issue_comment";
        e.repo = "marrick/tolvo";
        e.issue = issue;
        e.comment = "/claude burst";
        req.body = encodeWakeupEvent(e);
        req.timeout = 5s;
        (void)platform::httpSend(req);  // fails once the process is gone
      }
    });
  }
  // Waits for six queued lines, then sends SIGKILL, so no shutdown save takes place.
  ASSERT_TRUE(svc->waitForMatch(R"((?s)(dispatcher: queued issue=.*){6})", 20s)) << svc->err();
  ASSERT_TRUE(svc->signal(SIGKILL));
  ASSERT_TRUE(svc->wait(10s));
  for (auto& t : clients) t.join();
  // The log of the killed run, kept to compare against the restart.
  const std::string firstLog = svc->err();

  std::map<std::string, std::int64_t> assigned;
  std::set<std::int64_t> queuedIssues;
  {
    std::istringstream lines(firstLog);
    std::string line;
    // Anchored at the end of the line, capturing the issue number and the slot name.
    RE2 assignedRe(R"(dispatcher: assigned issue=(\d+) repo=marrick/tolvo to slot=(\w+)$)");
    RE2 queuedRe(R"(dispatcher: queued issue=(\d+) repo=marrick/tolvo)");
    while (std::getline(lines, line)) {
      std::int64_t issue = 0;
      std::string slot;
      // A later assignment to the same slot overwrites the earlier one, so assigned holds each
      // slot's last issue.
      if (RE2::PartialMatch(line, assignedRe, &issue, &slot)) assigned[slot] = issue;
      if (RE2::PartialMatch(line, queuedRe, &issue)) queuedIssues.insert(issue);
    }
  }
  ASSERT_FALSE(assigned.empty()) << firstLog;
  // The state file still decodes after the kill.
  ASSERT_TRUE(decodeState(state_.read("state.json"))) << state_.read("state.json");

  auto again = start({a.flag(), b.flag(), c.flag()});
  auto table = slots();
  for (const auto& [slot, issue] : assigned) {
    EXPECT_EQ(table[slot]["status"], "busy") << slot;
    EXPECT_EQ(table[slot]["assigned_issue"], issue) << slot;
    // The listeners are checked in the background once the port is bound.
    EXPECT_TRUE(again->waitForOutput(fmt::format("dispatcher: load: restored slot {} busy "
                                                 "(issue={} repo=marrick/tolvo)",
                                                 slot, issue),
                                     10s))
        << again->err();
  }
  std::set<std::int64_t> restoredQueue;
  for (const auto& w : queue()) restoredQueue.insert(w["evt"]["issue"].get<std::int64_t>());
  // Every issue logged as queued is in the restored queue, which may also hold more.
  for (auto issue : queuedIssues) EXPECT_TRUE(restoredQueue.contains(issue)) << issue;
}

}  // namespace
}  // namespace tolvo::testing
