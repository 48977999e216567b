// The built dispatcher taking the forge's signed webhook deliveries, against
// a fake relay, forge and slot listeners on 127.0.0.1; deliveries are signed
// by the test's own HMAC, as Forgejo signs them.
#include "support/dispatcher_process.hpp"
#include "support/forgejo_delivery.hpp"
#include "support/harness.hpp"
#include "support/json.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every helper signs with this by default, and the fixture writes it into the secret file; the
// logs are checked never to contain it.
constexpr const char* kSecret = "hook-secret-5f2c";
// Every payload the helpers build names this repository, and the forge paths checked below are
// built from it, e.g. issue 7's comments at /api/v1/repos/marrick/tolvo/issues/7/comments.
constexpr const char* kRepo = "marrick/tolvo";

// Each test gets a fresh temporary directory holding the secret file, three slot listeners named
// a, b and c, and one dispatcher that runs only once the test calls start or d_.start.
class DispatcherWebhookE2E : public ::testing::Test {
 protected:
  // The secret file exists before any dispatcher is started, narrowed to mode 0600; one start-up
  // test widens it to 0640 to see the dispatcher refuse a file readable by group or others.
  DispatcherWebhookE2E() {
    dir_.write("webhook-secret", std::string(kSecret) + "\n");
    std::filesystem::permissions(secretFile(), std::filesystem::perms(0600));
  }

  std::string secretFile() const { return dir_.file("webhook-secret"); }

  // The dispatcher with the secret file, the given slots and extra flags.
  bool start(const std::vector<SlotListener*>& slots, std::vector<std::string> extra = {}) {
    // One flag per slot listener, in the order given, so a test's slot list decides which slots
    // the dispatcher knows.
    std::vector<std::string> flags;
    for (auto* s : slots) flags.push_back(s->flag());
    // The secret flag goes in front of the caller's extra flags, e.g. {"--dispatch-label",
    // "agent"} becomes {"--webhook-secret-file", <path>, "--dispatch-label", "agent"}; tests
    // ASSERT on the result, so a dispatcher that fails to start ends the test.
    extra.insert(extra.begin(), {"--webhook-secret-file", secretFile()});
    return d_.start(flags, extra);
  }

  // The port is the dispatcher's own and is known only after start, so this is valid only once the
  // process runs.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(d_.port()); }

  // The delivery is signed with the given secret; passing a different one gives a signature that
  // does not match the file's.
  platform::Result<platform::HttpResponse> send(const ForgejoDelivery& delivery,
                                                const std::string& secret = kSecret) {
    return sendForgejoDelivery(baseURL(), delivery, secret);
  }
  // The status of a delivery, 0 when there was no answer.
  int status(const ForgejoDelivery& delivery, const std::string& secret = kSecret) {
    // EXPECT rather than ASSERT, so one failed send is recorded and the test goes on.
    auto r = send(delivery, secret);
    EXPECT_TRUE(r) << r.error().message();
    // A failed send returns 0, which matches no expected status, so the caller's comparison fails
    // as well.
    return r ? r->status : 0;
  }

  // An issue_comment delivery on kRepo titled "Issue N"; the title reaches the slot as the
  // dispatch's title field, and the comment text is checked with its "/claude " prefix stripped as
  // the intent.
  static ForgejoDelivery comment(std::int64_t issue, const std::string& text,
                                 const std::string& user = "alice") {
    return {
        .event = "issue_comment",
        .payload = issueCommentPayload(kRepo, issue, "Issue " + std::to_string(issue), user, text)};
  }

  // The body field of each comment the dispatcher posted to the fake forge, in the order the forge
  // received them.
  std::vector<std::string> commentBodies() const {
    std::vector<std::string> out;
    for (const auto& r : d_.comments()) out.push_back(json(r.body)["body"]);
    return out;
  }

  // The dispatcher's own view of a slot: "busy" after a dispatch, "free" after a stop or a post to
  // /slot/free.
  std::string slotStatus(const std::string& name) {
    return d_.slots()[name]["status"].get<std::string>();
  }

  // Holds the secret file; its path is handed to every dispatcher that needs the secret.
  TempDir dir_{"dispatcher-webhook"};
  // Before the dispatcher, so that it is gone before they are.
  SlotListener a_{"a"};
  SlotListener b_{"b"};
  SlotListener c_{"c"};
  // Tests read what the dispatcher did through this object: forge(), relay(), queue(), comments()
  // and slots(), plus the process log in process().err().
  DispatcherProcess d_;
};

// Four forged deliveries are refused, then three signed ones go to slots a, b and c in turn, and
// the log is checked for leaks.
TEST_F(DispatcherWebhookE2E, OnlySignedDeliveriesAreActedOn) {
  ASSERT_TRUE(start({&a_, &b_, &c_}));

  // Unsigned, badly signed or signed with another secret: 401 and nothing
  // else, not even a question to the forge.
  const ForgejoDelivery forged = comment(7, "/claude delete everything");
  struct Refused {
    const char* name;
    std::optional<std::string> signature;  // in place of the right one
    std::string secret = kSecret;          // what the right one is made with
    ForgejoDelivery::Headers headers = ForgejoDelivery::Headers::Forgejo;
  };
  // "missing" sends an empty signature; "over other bytes" is a correct HMAC under the right key,
  // but over the payload plus a newline, so only a byte-exact check can refuse it; the last two
  // sign with a different secret, under each header style.
  const std::vector<Refused> refused = {
      {"missing", ""},
      {"over other bytes", forgeSignature(kSecret, forged.payload + "\n")},
      {"another secret", std::nullopt, "other-secret"},
      {"another secret, Gitea's header", std::nullopt, "other-secret",
       ForgejoDelivery::Headers::Gitea},
  };
  // Each case must get exactly 401 with the body "invalid signature\n"; SCOPED_TRACE names the
  // case that failed.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ForgejoDelivery delivery = forged;
    delivery.signature = c.signature;
    delivery.headers = c.headers;
    auto r = send(delivery, c.secret);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "invalid signature\n");
  }
  // Refused deliveries reach no slot and make no forge request at all, not even the
  // acknowledgement comment.
  EXPECT_TRUE(a_.server().requests("POST", "/wakeup").empty());
  EXPECT_TRUE(b_.server().requests("POST", "/wakeup").empty());
  EXPECT_TRUE(d_.forge().requests().empty());
  // The refusal is logged with its source, though its content is not.
  EXPECT_THAT(d_.process().err(), HasSubstr("dispatcher: webhook: invalid signature from "));

  // Signed, as JSON: the comment path of /wakeup, acknowledged on the forge.
  EXPECT_EQ(status(comment(7, "/claude fix the login page")), 200);
  // With all slots free, the first signed request goes to a; a is then busy, so the next two go to
  // b and c.
  ASSERT_TRUE(a_.waitForDispatches(1));
  // The slot is sent the repository, issue, title and commenter, with the intent being the comment
  // after "/claude ".
  auto sent = a_.dispatches().at(0);
  EXPECT_EQ(sent["repo"], kRepo);
  EXPECT_EQ(sent["issue"], 7);
  EXPECT_EQ(sent["title"], "Issue 7");
  EXPECT_EQ(sent["user"], "alice");
  EXPECT_EQ(sent["intent"], "fix the login page");

  // As a form, the signature over the JSON in its payload field; and under
  // Gitea's header names.
  ForgejoDelivery form = comment(8, "/claude tidy the README & the docs", "bob");
  // Form encoding carries the same signature over the JSON in the payload field; the '&' in the
  // text must survive it unchanged.
  form.encoding = ForgejoDelivery::Encoding::Form;
  EXPECT_EQ(status(form), 200);
  ASSERT_TRUE(b_.waitForDispatches(1));
  EXPECT_EQ(b_.dispatches().at(0)["intent"], "tidy the README & the docs");
  EXPECT_EQ(b_.dispatches().at(0)["user"], "bob");

  ForgejoDelivery gitea = comment(9, "/claude go", "carol");
  // Gitea's header names must be accepted as well as Forgejo's.
  gitea.headers = ForgejoDelivery::Headers::Gitea;
  EXPECT_EQ(status(gitea), 200);
  ASSERT_TRUE(c_.waitForDispatches(1));
  EXPECT_EQ(c_.dispatches().at(0)["issue"], 9);

  // The acknowledgements may arrive after the dispatches, so this polls until all three are there.
  ASSERT_TRUE(eventually([&] { return d_.comments().size() == 3; })) << d_.process().err();
  EXPECT_EQ(commentBodies(),
            (std::vector<std::string>{
                "Picked up by **a** — I'll get started on: fix the login page",
                "Picked up by **b** — I'll get started on: tidy the README & the docs",
                "Picked up by **c** — I'll get started on: go"}));
  EXPECT_EQ(d_.comments().at(0).path, "/api/v1/repos/marrick/tolvo/issues/7/comments");

  // Neither the secret, nor the signature that would have been right for the forged payload, nor
  // the refused comment's text may show up in the log.
  const std::string log = d_.process().err();
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr(forgeSignature(kSecret, forged.payload))));
  EXPECT_THAT(log, Not(HasSubstr("delete everything")));
}

// A comment on pull request 12 makes slot a busy; the pull request's later close event must stop
// it and free it.
TEST_F(DispatcherWebhookE2E, AClosedPullRequestStopsTheSlotWorkingOnIt) {
  ASSERT_TRUE(start({&a_}));
  ForgejoDelivery onPR = comment(12, "/claude address the review");
  // The pull_request_comment event is dispatched like an issue comment, with 12 as the issue
  // number.
  onPR.event = "pull_request_comment";
  EXPECT_EQ(status(onPR), 200);
  ASSERT_TRUE(a_.waitForDispatches(1));
  EXPECT_EQ(slotStatus("a"), "busy");

  // Opened, edited and the like say nothing about the work.
  EXPECT_EQ(status({.event = "pull_request",
                    .payload = pullRequestPayload(kRepo, 12, false, "carol", "edited")}),
            200);
  // An "edited" pull_request event leaves the slot busy.
  EXPECT_EQ(slotStatus("a"), "busy");

  // With its flag set, this payload is logged below as PR#12 merged, and the slot holding issue 12
  // gets a stop event.
  EXPECT_EQ(
      status({.event = "pull_request", .payload = pullRequestPayload(kRepo, 12, true, "carol")}),
      200);
  // Index 1 is the second request slot a received, the one after its dispatch.
  ASSERT_TRUE(a_.waitForReceived(2));
  auto stop = a_.received().at(1);
  // The stop message is exactly the event, the issue and the repository.
  EXPECT_EQ(stop, json(R"({"event":"stop","issue":12,"repo":"marrick/tolvo"})"));
  EXPECT_EQ(slotStatus("a"), "free");
  EXPECT_THAT(d_.process().err(), HasSubstr("dispatcher: PR#12 merged in repo=marrick/tolvo"));
}

// Deliveries that are ignored, repeated, malformed or oversized: each is answered, and none adds a
// dispatch.
TEST_F(DispatcherWebhookE2E, IgnoredRepeatedMalformedAndOversizedDeliveries) {
  ASSERT_TRUE(start({&a_}));

  // An edited or deleted comment, an event the dispatcher does not act on:
  // 200 (the forge need not send them again), nothing done.
  EXPECT_EQ(status(comment(7, "/claude fix it")), 200);
  // One real dispatch first, so each ignored delivery below can be checked against a single
  // wakeup.
  ASSERT_TRUE(a_.waitForDispatches(1));
  // The same comment with the action "edited" is answered 200 but not acted on.
  const ForgejoDelivery edited{
      .event = "issue_comment",
      .payload = issueCommentPayload(kRepo, 7, "Issue 7", "alice", "/claude more", "edited")};
  EXPECT_EQ(status(edited), 200);
  EXPECT_EQ(status({.event = "push", .payload = R"({"ref":"refs/heads/main"})"}), 200);
  EXPECT_EQ(status({.event = "release", .payload = R"({"action":"published"})"}), 200);
  // Still only the first wakeup, after an edit, a push and a release.
  EXPECT_EQ(a_.server().requests("POST", "/wakeup").size(), 1u);
  EXPECT_THAT(d_.process().err(),
              HasSubstr("dispatcher: webhook: ignoring \"issue_comment\" delivery \"\": action "
                        "\"edited\""));
  EXPECT_THAT(d_.process().err(), HasSubstr("dispatcher: webhook: ignoring \"push\" delivery"));

  // A redelivery (Forgejo's "test delivery" button, or a retry) is not acted
  // on twice: as a follow-up it would reach the slot again.
  ForgejoDelivery once = comment(8, "/claude also this");
  // A fixed delivery id, so the second send below is a redelivery of the same delivery.
  once.id = "6c4e9a0e-0000-4000-8000-000000000001";
  EXPECT_EQ(status(once), 200);
  // Slot a is still busy with issue 7, so issue 8 goes into the queue.
  ASSERT_TRUE(eventually([&] { return d_.queue().size() == 1; })) << d_.process().err();
  EXPECT_EQ(status(once), 200);
  // The redelivery leaves the queue at one entry.
  EXPECT_EQ(d_.queue().size(), 1u);
  ASSERT_TRUE(eventually([&] { return d_.comments().size() == 2; })) << d_.process().err();
  // The two comments are issue 7's acknowledgement and issue 8's queued notice.
  EXPECT_EQ(d_.comments().size(), 2u);  // picked up, then queued; nothing for the copy
  EXPECT_THAT(d_.process().err(), HasSubstr("dispatcher: webhook: delivery \"" + once.id +
                                            "\" already handled, not acted on again"));

  // Signed but not what its event promises.
  auto bad =
      send({.event = "issue_comment", .payload = R"({"action":"created","issue":{"number":"7"}})"});
  // A signed delivery whose issue number is a string is answered 400.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Too large to be a delivery: refused whole, never cut to fit.
  ForgejoDelivery huge = comment(9, "/claude " + std::string(1024 * 1024, 'x'));
  auto big = send(huge);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 413);
  // The oversized delivery gets 413 and changes neither the wakeups nor the queue.
  EXPECT_EQ(a_.server().requests("POST", "/wakeup").size(), 1u);
  EXPECT_EQ(d_.queue().size(), 1u);
}

// An issue_label delivery with the action "label_updated"; labels is the full set the issue now
// has, and the sender is reported as the dispatch's user.
ForgejoDelivery labelled(std::int64_t issue, std::vector<std::string> labels,
                         const std::string& sender = "dave") {
  return {.event = "issue_label",
          .payload = issuePayload("label_updated",
                                  {.number = issue,
                                   .title = "Issue " + std::to_string(issue),
                                   .body = "The details.",
                                   .labels = std::move(labels)},
                                  sender)};
}

// An issue_assign delivery with the action "assigned"; with no body set, the intent is the title
// alone, e.g. "Issue 10".
ForgejoDelivery assigned(std::int64_t issue, std::vector<std::string> assignees,
                         const std::string& sender = "dave") {
  return {.event = "issue_assign",
          .payload = issuePayload("assigned",
                                  {.number = issue,
                                   .title = "Issue " + std::to_string(issue),
                                   .assignees = std::move(assignees)},
                                  sender)};
}

// Issue 9 is dispatched once whatever triggers follow; issue 10 is queued once while slot a is
// busy; issue 11 matches neither trigger.
TEST_F(DispatcherWebhookE2E, ALabelOrAssigneeAsksOnceWhileAssignedOrQueued) {
  // Either the "agent" label or the assignee "tolvo-bot" asks for an agent.
  ASSERT_TRUE(start({&a_}, {"--dispatch-label", "agent", "--dispatch-assignee", "tolvo-bot"}));

  // The label may sit among others; the intent is the title, a blank line, then the body.
  EXPECT_EQ(status(labelled(9, {"bug", "agent"})), 200);
  ASSERT_TRUE(a_.waitForDispatches(1));
  auto sent = a_.dispatches().at(0);
  EXPECT_EQ(sent["issue"], 9);
  EXPECT_EQ(sent["user"], "dave");
  EXPECT_EQ(sent["intent"], "Issue 9\n\nThe details.");
  ASSERT_TRUE(eventually([&] { return d_.comments().size() == 1; }));

  // The forge tells the labels the issue has now, not the one just added:
  // another label, or the assignee as well, must not ask a second time.
  EXPECT_EQ(status(labelled(9, {"bug", "agent", "ui"})), 200);
  // The assignee trigger for the same issue is also not taken a second time.
  EXPECT_EQ(status(assigned(9, {"tolvo-bot"})), 200);

  // With the slot busy, the next issue waits in the queue, once.
  EXPECT_EQ(status(assigned(10, {"erin", "tolvo-bot"})), 200);
  // Slot a is busy with issue 9, so issue 10 waits in the queue.
  ASSERT_TRUE(eventually([&] { return d_.queue().size() == 1; }));
  // The label, or the assignee from another sender, for the queued issue adds no second queue
  // entry.
  EXPECT_EQ(status(labelled(10, {"agent"})), 200);
  EXPECT_EQ(status(assigned(10, {"tolvo-bot"}, "erin")), 200);

  // Neither the label nor the login: nothing to do.
  EXPECT_EQ(status(labelled(11, {"Agent", "bug"})), 200);
  // Matching is exact: "Agent" is not "agent", and "erin" is not the dispatch login.
  EXPECT_EQ(status(assigned(11, {"erin"})), 200);

  // Only issue 9 ever woke a slot.
  EXPECT_EQ(a_.server().requests("POST", "/wakeup").size(), 1u);
  auto queue = d_.queue();
  ASSERT_EQ(queue.size(), 1u);
  // A queue entry keeps the triggering event's issue and the intent worked out from it.
  EXPECT_EQ(queue[0]["evt"]["issue"], 10);
  EXPECT_EQ(queue[0]["intent"], "Issue 10");
  // Two comments: issue 9's acknowledgement and issue 10's queued notice; the repeats and issue 11
  // add none.
  EXPECT_EQ(commentBodies(),
            (std::vector<std::string>{
                "Picked up by **a** — I'll get started on: Issue 9\n\nThe details.",
                "All slots are currently busy — your request has been queued and will be picked "
                "up when one becomes available."}));
  EXPECT_THAT(d_.process().err(), HasSubstr("issue=9 repo=marrick/tolvo is already assigned or "
                                            "queued; not requested again"));
  EXPECT_THAT(d_.process().err(), HasSubstr("issue=10 repo=marrick/tolvo is already assigned or "
                                            "queued; not requested again"));

  // Once the slot is free, the queued issue is its next.
  EXPECT_EQ(d_.post("/slot/free", R"({"slot":"a"})"), 200);
  // Freeing a hands it the queued issue 10 as its second dispatch.
  ASSERT_TRUE(a_.waitForDispatches(2));
  EXPECT_EQ(a_.dispatches().at(1)["issue"], 10);
}

// b runs qwen agents: the label asks for one, the assignee for the default.
TEST_F(DispatcherWebhookE2E, ALabelOrAssigneeAsksForTheKindItNames) {
  // "agent=qwen" makes the label ask for the qwen kind, which only b runs; the assignee trigger
  // names no kind.
  ASSERT_TRUE(start({&a_, &b_}, {"--slot-kind", "b=qwen", "--dispatch-label", "agent=qwen",
                                 "--dispatch-assignee", "tolvo-bot"}));

  // The labelled issue goes to b, the qwen slot.
  EXPECT_EQ(status(labelled(9, {"agent"})), 200);
  ASSERT_TRUE(b_.waitForDispatches(1));
  EXPECT_EQ(b_.dispatches().at(0)["issue"], 9);
  // The assigned issue goes to a, the slot without a kind.
  EXPECT_EQ(status(assigned(10, {"tolvo-bot"})), 200);
  ASSERT_TRUE(a_.waitForDispatches(1));
  EXPECT_EQ(a_.dispatches().at(0)["issue"], 10);

  // The qwen slot is busy: the next labelled issue waits for it, though the
  // other slot frees up first.
  EXPECT_EQ(status(labelled(11, {"agent"})), 200);
  // With b busy, the queued entry records the kind it is waiting for.
  ASSERT_TRUE(eventually([&] { return d_.queue().size() == 1; }));
  EXPECT_EQ(d_.queue()[0]["kind"], "qwen");
  // a is freed first, yet the qwen job is not taken by it.
  EXPECT_EQ(d_.post("/slot/free", R"({"slot":"a"})"), 200);
  EXPECT_EQ(d_.post("/slot/free", R"({"slot":"b"})"), 200);
  ASSERT_TRUE(b_.waitForDispatches(2));
  EXPECT_EQ(b_.dispatches().at(1)["issue"], 11);
  // a got no second dispatch.
  EXPECT_EQ(a_.dispatches().size(), 1u);
}

// A trigger flag is checked when the dispatcher starts; runTolvo runs it on a fresh port without
// the fixture's process.
TEST_F(DispatcherWebhookE2E, AKindedTriggerFlagIsChecked) {
  // An empty kind, an uppercase kind and an empty label are each rejected.
  for (const char* bad : {"agent=", "agent=Qwen", "=qwen"}) {
    auto run = runTolvo(d_.args(freePort(), {a_.flag()},
                                {"--webhook-secret-file", secretFile(), "--dispatch-label", bad}));
    EXPECT_EQ(run.exitCode, 1) << bad;
    // The message quotes the flag's value as it was given.
    EXPECT_THAT(run.err, HasSubstr(fmt::format("Error: invalid --dispatch-label \"{}\"", bad)));
  }
}

// With --require-write-access, the permission that counts is that of the label's sender.
TEST_F(DispatcherWebhookE2E, TheWriteAccessCheckAppliesToWhoeverLabelled) {
  // The fake forge answers the permission check per collaborator: "writer" has write, "reader"
  // only read.
  d_.forge().on("GET", "/api/v1/repos/marrick/tolvo/collaborators/writer/permission",
                {.status = 200, .body = R"({"permission":"write"})"});
  d_.forge().on("GET", "/api/v1/repos/marrick/tolvo/collaborators/reader/permission",
                {.status = 200, .body = R"({"permission":"read"})"});
  ASSERT_TRUE(start({&a_}, {"--dispatch-label", "agent", "--require-write-access"}));

  EXPECT_EQ(status(labelled(9, {"agent"}, "reader")), 200);
  // The reader's label wakes no slot.
  EXPECT_TRUE(a_.server().requests("POST", "/wakeup").empty());
  ASSERT_TRUE(eventually([&] { return d_.comments().size() == 1; }));
  // The reader gets this comment, mentioning their login, instead.
  EXPECT_EQ(commentBodies().at(0),
            "@reader, only collaborators with write access can ask for an agent here.");

  EXPECT_EQ(status(labelled(9, {"agent"}, "writer")), 200);
  ASSERT_TRUE(a_.waitForDispatches(1));
  // The writer's label on the same issue is dispatched, with the writer as user.
  EXPECT_EQ(a_.dispatches().at(0)["user"], "writer");
}

// Deliveries for another repository are ignored, as is an unsigned forge event sent through the
// relay.
TEST_F(DispatcherWebhookE2E, OtherRepositoriesAndUnsignedForgeEventsAreIgnored) {
  ASSERT_TRUE(start({&a_}, {"--dispatch-label", "agent"}));
  // Names that are not kRepo, including ones with '#', '?' or "../" that would change a forge URL
  // built from them.
  for (const std::string repo :
       {"someone/else", "marrick/tolvo#", "../../../api/v1/admin/users", "marrick/tolvo?x=1"}) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(status({.event = "issue_comment",
                      .payload = issueCommentPayload(repo, 7, "t", "alice", "/claude go")}),
              200);
    EXPECT_EQ(
        status({.event = "pull_request", .payload = pullRequestPayload(repo, 7, true, "alice")}),
        200);
    EXPECT_EQ(
        status({.event = "issue_label",
                .payload = issuePayload(
                    "label_updated", {.repo = repo, .number = 7, .labels = {"agent"}}, "alice")}),
        200);
  }
  // The relay's unsigned copy of a forge event is not taken once the forge
  // signs its own.
  EXPECT_EQ(d_.comment(7, "/claude go", "alice"), 200);

  // Nothing reached the slot or the forge from any of these deliveries.
  EXPECT_TRUE(a_.server().requests("POST", "/wakeup").empty());
  EXPECT_TRUE(d_.forge().requests().empty());
  // The log names the repository of each ignored delivery and says why.
  EXPECT_THAT(d_.process().err(), HasSubstr(R"(dispatcher: ignoring "issue_comment" for )"
                                            R"(repo="someone/else" issue=7: not a repository )"
                                            "served here"));
}

// The event name doubles as the review type, e.g. "pull_request_review_rejected".
ForgejoDelivery reviewed(std::int64_t pr, const std::string& type, const std::string& reviewer,
                         const std::string& summary) {
  return {.event = type, .payload = reviewPayload(kRepo, pr, type, reviewer, summary)};
}

// The forge's requests for the pull request's reviews and their comments, as
// "path?query".
std::vector<std::string> reviewRequests(const FakeHttpServer& forge) {
  // Keeps only the forge requests whose path contains "/reviews", as "METHOD path?query", in the
  // order the forge got them.
  std::vector<std::string> out;
  for (const auto& r : forge.requests()) {
    if (r.path.find("/reviews") != std::string::npos) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
  }
  return out;
}

// A forge permission answer that grants write access.
const std::string kWriter = R"({"permission":"write"})";

TEST_F(DispatcherWebhookE2E, AReviewReachesTheSlotThatOpenedThePullRequestAsOneRequest) {
  // alice has write access, so her review can be acted on under --require-write-access.
  d_.forge().on("GET", "/api/v1/repos/marrick/tolvo/collaborators/alice/permission",
                {.status = 200, .body = kWriter});
  ASSERT_TRUE(start({&a_, &b_}, {"--require-write-access"}));
  // a works on issue 7, opens pull request 12 and is done.
  EXPECT_EQ(status(comment(7, "/claude fix the parser")), 200);
  ASSERT_TRUE(a_.waitForDispatches(1));
  // Records that a opened pull request 12, then frees a, so a review on 12 belongs to a rather
  // than b.
  EXPECT_EQ(d_.post("/slot/opened-pr", R"({"slot":"a","pr":12})"), 200);
  EXPECT_EQ(d_.post("/slot/free", R"({"slot":"a"})"), 200);

  serveReviews(
      d_.forge(), kRepo, 12,
      {{.id = 40,
        .user = "alice",
        .body = "First look",
        .comments =
            {{.path = "src/lex.cpp", .position = 9, .body = "nit: spacing", .user = "alice"}}},
       {.id = 41, .user = "bob", .state = "APPROVED", .body = "/claude ship it"},
       {.id = 43,
        .user = "alice",
        .state = "REQUEST_CHANGES",
        .body = "/claude please address these",
        .comments =
            {{.path = "src/parse.cpp",
              .position = 42,
              .diffHunk =
                  "@@ -40,3 +40,4 @@ int parse(Input& in) {\n int x = 1;\n-int y;\n+int y = 2;",
              .body = "Rename y to count.",
              .user = "alice"},
             {.path = "src/parse.cpp",
              .position = 57,
              .diffHunk = "@@ -55,2 +56,3 @@\n for (;;) {\n+  i++;",
              .body = "Off by one here?\r\nCheck the bound.",
              .user = "alice"},
             // A reply that joined the thread later is not the reviewer's.
             {.path = "src/parse.cpp", .position = 42, .body = "/claude no", .user = "bob"},
             {.path = "docs/usage.md",
              .originalPosition = 3,
              .diffHunk = "@@ -1,3 +1,2 @@\n # Usage\n-old line",
              .body = "Keep this line.",
              .user = "alice"}}},
       {.id = 44, .user = "alice", .state = "PENDING"}});

  // A review that asks for nothing is read and left alone.
  EXPECT_EQ(status(reviewed(12, "pull_request_review_comment", "alice", "First look")), 200);
  // A review asking for nothing still makes the dispatcher list the reviews and read review 40's
  // comments; waiting here fixes the order of requests checked at the end.
  ASSERT_TRUE(d_.forge().waitForRequests(1, "GET", reviewCommentsPath(kRepo, 12, 40)));

  EXPECT_EQ(
      status(reviewed(12, "pull_request_review_rejected", "alice", "/claude please address these")),
      200);
  // The changes-requested review goes to a, as its second dispatch.
  ASSERT_TRUE(a_.waitForDispatches(2)) << d_.process().err();
  const auto sent = a_.dispatches().at(1);
  EXPECT_EQ(sent["issue"], 12);
  EXPECT_EQ(sent["user"], "alice");
  // A pull request's title reaches the slot as "PR <number>".
  EXPECT_EQ(sent["title"], "PR 12");
  // Header with the state and the comment count, the summary, then each comment numbered with path
  // and line, its hunk lines prefixed "   | " and its body indented; "\r\n" is split into lines, a
  // comment with only an old position reads "line N of the old version", and bob's reply is left
  // out, so there are 3.
  EXPECT_EQ(sent["intent"],
            "Review by @alice on pull request #12 (changes requested), 3 comments\n"
            "\n"
            "Summary:\n"
            "/claude please address these\n"
            "\n"
            "1. src/parse.cpp, line 42\n"
            "   | @@ -40,3 +40,4 @@ int parse(Input& in) {\n"
            "   |  int x = 1;\n"
            "   | -int y;\n"
            "   | +int y = 2;\n"
            "   Rename y to count.\n"
            "\n"
            "2. src/parse.cpp, line 57\n"
            "   | @@ -55,2 +56,3 @@\n"
            "   |  for (;;) {\n"
            "   | +  i++;\n"
            "   Off by one here?\n"
            "   Check the bound.\n"
            "\n"
            "3. docs/usage.md, line 3 of the old version\n"
            "   | @@ -1,3 +1,2 @@\n"
            "   |  # Usage\n"
            "   | -old line\n"
            "   Keep this line.\n");

  // One review, one job, acknowledged by the slot that took it.
  ASSERT_TRUE(eventually([&] { return d_.comments().size() == 2; })) << d_.process().err();
  // The acknowledgement quotes only the first line of the intent.
  EXPECT_EQ(commentBodies().at(1),
            "Picked up by **a** — I'll get started on: Review by @alice on pull request #12 "
            "(changes requested), 3 comments");
  // The acknowledgement goes to issue 12's comments, since the pull request is numbered as an
  // issue.
  EXPECT_EQ(d_.comments().at(1).path, "/api/v1/repos/marrick/tolvo/issues/12/comments");
  EXPECT_EQ(a_.server().requests("POST", "/wakeup").size(), 2u);
  EXPECT_TRUE(b_.server().requests("POST", "/wakeup").empty());
  EXPECT_EQ(slotStatus("a"), "busy");
  // The reviews are listed again for each review delivery, and only reviews 40 and 43 have their
  // comments read; 41 and the pending 44 do not.
  EXPECT_EQ(reviewRequests(d_.forge()), (std::vector<std::string>{
                                            "GET " + reviewsPath(kRepo, 12) + "?page=1&limit=50",
                                            "GET " + reviewCommentsPath(kRepo, 12, 40),
                                            "GET " + reviewsPath(kRepo, 12) + "?page=1&limit=50",
                                            "GET " + reviewCommentsPath(kRepo, 12, 43),
                                        }));
}

// When the forge fails on a review, its summary is treated as a comment; a review on a pull
// request no slot opened is treated the same way without asking the forge.
TEST_F(DispatcherWebhookE2E, AReviewIsReadAsItsSummaryWhenItsCommentsCannotBeHad) {
  ASSERT_TRUE(start({&a_, &b_, &c_}));
  // a opens pull request 12, b pull request 13; both are done.
  EXPECT_EQ(status(comment(7, "/claude fix it")), 200);
  ASSERT_TRUE(a_.waitForDispatches(1));
  EXPECT_EQ(status(comment(8, "/claude fix that")), 200);
  ASSERT_TRUE(b_.waitForDispatches(1));
  // a opened pull request 12 and b opened 13; both are then freed.
  for (const auto* body : {R"({"slot":"a","pr":12})", R"({"slot":"b","pr":13})"}) {
    EXPECT_EQ(d_.post("/slot/opened-pr", body), 200);
  }
  EXPECT_EQ(d_.post("/slot/free", R"({"slot":"a"})"), 200);
  EXPECT_EQ(d_.post("/slot/free", R"({"slot":"b"})"), 200);

  // Listing pull request 12's reviews fails.
  d_.forge().on("GET", reviewsPath(kRepo, 12), {.status = 500, .body = "boom"});
  // Pull request 13's reviews can be listed, but its review 50's comments cannot.
  d_.forge().on("GET", reviewsPath(kRepo, 13),
                {.status = 200,
                 .body = R"([{"id":50,"user":{"login":"alice"},"state":"APPROVED",)"
                         R"("body":"/claude fix what the review says"}])"});
  d_.forge().on("GET", reviewCommentsPath(kRepo, 13, 50), {.status = 500, .body = "boom"});

  struct Case {
    std::int64_t pr;
    SlotListener* owner;
    std::string why;
  };
  // The reason each case's log line must give.
  const std::vector<Case> cases = {
      {12, &a_, "listing reviews: Forgejo returned HTTP 500: boom"},
      {13, &b_, "reading the comments of review 50: Forgejo returned HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pr);
    // Either way the summary is used, with its "/claude " prefix stripped as the intent.
    EXPECT_EQ(status(reviewed(c.pr, "pull_request_review_approved", "alice",
                              "/claude fix what the review says")),
              200);
    // The review goes to the slot that opened that pull request, as its second dispatch.
    ASSERT_TRUE(c.owner->waitForDispatches(2)) << d_.process().err();
    EXPECT_EQ(c.owner->dispatches().at(1)["issue"], c.pr);
    EXPECT_EQ(c.owner->dispatches().at(1)["intent"], "fix what the review says");
    EXPECT_THAT(d_.process().err(),
                HasSubstr(fmt::format("dispatcher: review on PR#{} repo=marrick/tolvo by "
                                      "user=\"alice\": {}; its summary is read as a comment",
                                      c.pr, c.why)));
  }

  // On a pull request no slot opened, the summary is a comment like any
  // other, and the forge is not asked about the review.
  EXPECT_EQ(status(reviewed(30, "pull_request_review_comment", "alice", "/claude tidy up")), 200);
  // a and b are busy with the reviews above, so c takes pull request 30.
  ASSERT_TRUE(c_.waitForDispatches(1));
  EXPECT_EQ(c_.dispatches().at(0)["issue"], 30);
  EXPECT_EQ(c_.dispatches().at(0)["intent"], "tidy up");
  // No review request was made for pull request 30.
  for (const auto& request : reviewRequests(d_.forge())) {
    EXPECT_THAT(request, Not(HasSubstr("/pulls/30/")));
  }
}

// A reader's review is refused even when its only request is in a line comment.
TEST_F(DispatcherWebhookE2E, AReviewFromAReaderIsRefused) {
  d_.forge().on("GET", "/api/v1/repos/marrick/tolvo/collaborators/alice/permission",
                {.status = 200, .body = kWriter});
  d_.forge().on("GET", "/api/v1/repos/marrick/tolvo/collaborators/reader/permission",
                {.status = 200, .body = R"({"permission":"read"})"});
  ASSERT_TRUE(start({&a_}, {"--require-write-access"}));
  EXPECT_EQ(status(comment(7, "/claude fix it")), 200);
  ASSERT_TRUE(a_.waitForDispatches(1));
  EXPECT_EQ(d_.post("/slot/opened-pr", R"({"slot":"a","pr":12})"), 200);
  EXPECT_EQ(d_.post("/slot/free", R"({"slot":"a"})"), 200);
  // The request is in a line comment only: it counts all the same.
  serveReviews(d_.forge(), kRepo, 12,
               {{.id = 60,
                 .user = "reader",
                 .body = "Some notes",
                 .comments = {{.path = "a.cpp",
                               .position = 3,
                               .body = "/claude rewrite all of it",
                               .user = "reader"}}}});

  // The summary asks for nothing; the "/claude" is in review 60's line comment.
  EXPECT_EQ(status(reviewed(12, "pull_request_review_comment", "reader", "Some notes")), 200);
  // The second comment is the refusal, after issue 7's acknowledgement.
  ASSERT_TRUE(eventually([&] { return d_.comments().size() == 2; })) << d_.process().err();
  EXPECT_EQ(commentBodies().at(1),
            "@reader, only collaborators with write access can ask for an agent here.");
  // The refusal is posted on the pull request's issue.
  EXPECT_EQ(d_.comments().at(1).path, "/api/v1/repos/marrick/tolvo/issues/12/comments");
  // Only the original issue woke a; the refused review is not dispatched.
  EXPECT_EQ(a_.server().requests("POST", "/wakeup").size(), 1u);
  // a stays free after the refusal.
  EXPECT_EQ(slotStatus("a"), "free");
  EXPECT_THAT(d_.process().err(), HasSubstr("dispatcher: refused request from user=\"reader\" "
                                            "repo=marrick/tolvo issue=12: permission \"read\""));
}

// Without a secret the webhook route answers 404; with one, a GET on it answers 405.
TEST_F(DispatcherWebhookE2E, TheRouteExistsOnlyWithTheSecret) {
  // Started without the fixture's start, so no --webhook-secret-file is passed.
  ASSERT_TRUE(d_.start({a_.flag()}));
  auto r = sendForgejoDelivery(baseURL(), comment(7, "/claude go"), kSecret);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(a_.server().requests("POST", "/wakeup").empty());

  // A second dispatcher with the secret, separate from d_, using slot b.
  DispatcherProcess with;
  ASSERT_TRUE(with.start({b_.flag()}, {"--webhook-secret-file", secretFile()}));
  auto get = with.call("GET", "/forgejo/webhook");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

// Start-up refuses a secret file readable by group or others, and trigger flags without a secret
// file.
TEST_F(DispatcherWebhookE2E, AnExposedSecretOrATriggerWithoutOneIsRefusedAtStart) {
  auto run = [&](std::vector<std::string> extra) {
    return runTolvo(d_.args(freePort(), {a_.flag()}, extra));
  };
  // 0640 adds group read, which the dispatcher must refuse.
  std::filesystem::permissions(secretFile(), std::filesystem::perms(0640));
  auto exposed = run({"--webhook-secret-file", secretFile()});
  EXPECT_EQ(exposed.exitCode, 1);
  EXPECT_THAT(exposed.err, HasSubstr("Error: --webhook-secret-file \"" + secretFile() +
                                     "\": readable by group or others (mode 0640)"));
  // The error names the file and its mode, but never the secret inside it.
  EXPECT_THAT(exposed.err, Not(HasSubstr(kSecret)));

  // Each trigger flag alone, without --webhook-secret-file, ends the start with its own error.
  for (const auto& [flag, message] : std::vector<std::pair<std::string, std::string>>{
           {"--dispatch-label", "Error: --dispatch-label needs --webhook-secret-file"},
           {"--dispatch-assignee", "Error: --dispatch-assignee needs --webhook-secret-file"}}) {
    SCOPED_TRACE(flag);
    auto r = run({flag, "agent"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(message));
  }
  // None of the refused starts made a request to the fake relay.
  EXPECT_TRUE(d_.relay().requests().empty());
}

}  // namespace
}  // namespace tolvo::testing
