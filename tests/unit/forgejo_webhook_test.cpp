#include "dispatcher/forgejo_webhook.hpp"

#include "support/forgejo_delivery.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace tolvo {
namespace {

using testing::forgeSignature;
using Kind = WebhookDelivery::Kind;

constexpr const char* kSecret = "hook-secret";

const WebhookTriggers kTriggers{.label = "agent", .assignee = "tolvo-bot"};

// A request as the forge sends it, signed over `json` unless `headers`
// already names a signature; `headers` come after the defaults.
platform::HttpServerRequest delivery(const std::string& event, const std::string& json,
                                     platform::HttpHeaders headers = {},
                                     const std::string& secret = kSecret) {
  platform::HttpServerRequest req;
  req.method = "POST";
  req.path = "/forgejo/webhook";
  req.body = json;
  req.headers = {{"Content-Type", "application/json"}};
  if (!event.empty()) req.headers.emplace_back("X-Forgejo-Event-Type", event);
  bool signedAlready = false;
  for (const auto& [name, value] : headers) {
    signedAlready = signedAlready || name.ends_with("-Signature");
  }
  if (!signedAlready) req.headers.emplace_back("X-Forgejo-Signature", forgeSignature(secret, json));
  for (auto& h : headers) req.headers.push_back(std::move(h));
  return req;
}

// Payloads trimmed to what the forge sends and the dispatcher reads, plus a
// stray member or two.
const std::string kComment = R"({"action":"created",
  "issue":{"id":99,"number":7,"title":"Login fails","body":"steps","state":"open"},
  "comment":{"id":5,"body":"/claude fix it","user":{"id":3,"login":"alice"}},
  "repository":{"id":1,"full_name":"marrick/tolvo"},"sender":{"login":"alice"}})";

std::string withAction(std::string json, const std::string& action) {
  const auto at = json.find(R"("action":")") + 10;
  json.replace(at, json.find('"', at) - at, action);
  return json;
}

std::string pullRequest(const std::string& action, const std::string& pr) {
  return R"({"action":")" + action + R"(","number":12,"pull_request":)" + pr +
         R"(,"repository":{"full_name":"marrick/tolvo"},"sender":{"login":"carol"}})";
}

std::string issueEvent(const std::string& action, const std::string& issueMembers) {
  return R"({"action":")" + action +
         R"(","number":9,"issue":{"number":9,"title":"Add dark mode","body":"Use the palette.",)" +
         issueMembers +
         R"(},"repository":{"full_name":"marrick/tolvo"},"sender":{"login":"dave"}})";
}

// A submitted review: the pull request event, the reviewer as sender and only
// the summary of the review.
std::string reviewEvent(const std::string& type, const std::string& action = "reviewed",
                        std::string review = "") {
  if (review.empty()) review = R"({"type":")" + type + R"(","content":"/claude tidy"})";
  return R"({"action":")" + action +
         R"(","number":12,"pull_request":{"number":12,"title":"Faster start","state":"open"},)"
         R"("repository":{"full_name":"marrick/tolvo"},"sender":{"login":"erin"},"review":)" +
         review + "}";
}

struct MappingCase {
  const char* name;
  std::string event;
  std::string payload;
  Kind kind;
  WakeupEvent evt{};
  std::string intent{};
};

WakeupEvent event(const std::string& type, std::int64_t issue, const std::string& title,
                  const std::string& user) {
  WakeupEvent e;
  e.event = type;
  e.repo = "marrick/tolvo";
  e.issue = issue;
  e.title = title;
  e.user = user;
  return e;
}

WakeupEvent commentEvent() {
  WakeupEvent e = event("issue_comment", 7, "Login fails", "alice");
  e.comment = "/claude fix it";
  return e;
}

WakeupEvent closedEvent(const std::string& status) {
  WakeupEvent e = event("pull_request_closed", 12, "Faster start", "carol");
  e.status = status;
  return e;
}

WakeupEvent triggerEvent(const std::string& type) {
  return event(type, 9, "Add dark mode", "dave");
}

// A review reads as the comment its summary would be on the pull request.
WakeupEvent reviewedEvent(const std::string& summary = "/claude tidy") {
  WakeupEvent e = event("issue_comment", 12, "Faster start", "erin");
  e.comment = summary;
  return e;
}

TEST(ForgejoWebhookTest, MapsEachEventAsTheForgeSendsIt) {
  const std::string labelled = R"("labels":[{"id":1,"name":"bug"},{"id":2,"name":"agent"}])";
  const std::string assigned =
      R"("assignees":[{"login":"erin"},{"login":"tolvo-bot"}],"assignee":{"login":"erin"})";
  const std::vector<MappingCase> cases = {
      {"comment created", "issue_comment", kComment, Kind::Comment, commentEvent()},
      {"comment on a pull request", "pull_request_comment", kComment, Kind::Comment,
       commentEvent()},
      {"comment edited", "issue_comment", withAction(kComment, "edited"), Kind::Ignored},
      {"comment deleted", "pull_request_comment", withAction(kComment, "deleted"), Kind::Ignored},
      {"merged", "pull_request",
       pullRequest("closed", R"({"number":12,"title":"Faster start","merged":true})"),
       Kind::PullRequestClosed, closedEvent("merged")},
      {"closed unmerged", "pull_request",
       pullRequest("closed", R"({"number":12,"title":"Faster start","merged":false})"),
       Kind::PullRequestClosed, closedEvent("closed")},
      {"number only at the top", "pull_request",
       pullRequest("closed", R"({"title":"Faster start","merged":null})"), Kind::PullRequestClosed,
       closedEvent("closed")},
      {"pull request opened", "pull_request",
       pullRequest("opened", R"({"number":12,"title":"Faster start"})"), Kind::Ignored},
      {"label present", "issue_label", issueEvent("label_updated", labelled), Kind::Trigger,
       triggerEvent("issue_label"), "Add dark mode\n\nUse the palette."},
      {"label absent", "issue_label",
       issueEvent("label_updated", R"("labels":[{"name":"bug"},{"name":"Agent"}])"), Kind::Ignored},
      {"labels cleared", "issue_label", issueEvent("label_cleared", labelled), Kind::Ignored},
      {"assignee present", "issue_assign", issueEvent("assigned", assigned), Kind::Trigger,
       triggerEvent("issue_assign"), "Add dark mode\n\nUse the palette."},
      {"assignee absent", "issue_assign",
       issueEvent("assigned", R"("assignees":[{"login":"erin"}],"assignee":{"login":"tolvo-bot"})"),
       Kind::Ignored},
      {"unassigned", "issue_assign", issueEvent("unassigned", assigned), Kind::Ignored},
      {"review with comments", "pull_request_review_comment",
       reviewEvent("pull_request_review_comment"), Kind::Review, reviewedEvent()},
      {"review approving", "pull_request_review_approved",
       reviewEvent("pull_request_review_approved"), Kind::Review, reviewedEvent()},
      {"review asking for changes", "pull_request_review_rejected",
       reviewEvent("pull_request_review_rejected"), Kind::Review, reviewedEvent()},
      {"review without a summary", "pull_request_review_approved",
       reviewEvent("pull_request_review_approved", "reviewed", R"({"type":"T","content":""})"),
       Kind::Review, reviewedEvent("")},
      {"review of comments, older forges", "pull_request_comment",
       reviewEvent("pull_request_comment"), Kind::Review, reviewedEvent()},
      {"review request", "pull_request_review_comment",
       reviewEvent("pull_request_review_comment", "review_requested"), Kind::Ignored},
      {"push", "push", R"({"ref":"refs/heads/main","commits":[]})", Kind::Ignored},
      {"no event type", "", kComment, Kind::Ignored},
  };
  ForgejoWebhook hook(kSecret, kTriggers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = hook.read(delivery(c.event, c.payload));
    EXPECT_EQ(d.kind, c.kind) << d.reason;
    EXPECT_EQ(d.evt, c.evt);
    EXPECT_EQ(d.intent, c.intent);
    EXPECT_EQ(d.eventType, c.event);
    if (c.kind == Kind::Ignored) {
      EXPECT_FALSE(d.reason.empty());
    }
  }
}

TEST(ForgejoWebhookTest, TriggerIntentAndTriggersLeftOff) {
  ForgejoWebhook hook(kSecret, kTriggers);
  // A body of blanks adds nothing to the title (bodies as JSON text).
  for (const std::string body : {"", R"( \n\t)"}) {
    SCOPED_TRACE(body);
    auto d = hook.read(delivery(
        "issue_label", R"({"action":"label_updated","issue":{"number":4,"title":"Tidy","body":")" +
                           body +
                           R"(","labels":[{"name":"agent"}]},"repository":{"full_name":"o/r"},)"
                           R"("sender":{"login":"dave"}})"));
    ASSERT_EQ(d.kind, Kind::Trigger) << d.reason;
    EXPECT_EQ(d.intent, "Tidy");
  }

  // Without a configured label or assignee, neither list is a trigger.
  ForgejoWebhook plain(kSecret, {});
  for (const auto& [event, payload] : std::vector<std::pair<std::string, std::string>>{
           {"issue_label", issueEvent("label_updated", R"("labels":[{"name":"agent"}])")},
           {"issue_assign", issueEvent("assigned", R"("assignees":[{"login":"tolvo-bot"}])")},
       }) {
    SCOPED_TRACE(event);
    EXPECT_EQ(plain.read(delivery(event, payload)).kind, Kind::Ignored);
  }
}

TEST(ForgejoWebhookTest, MembersOfTheWrongTypeAreMalformedNeverPartial) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"issue_comment", "not json"},
      {"issue_comment", R"(["action","created"])"},
      {"issue_comment", R"({"action":1})"},
      {"issue_comment", R"({"action":"created","issue":{"number":"7"},"comment":{"body":"x",)"
                        R"("user":{"login":"a"}},"repository":{"full_name":"o/r"}})"},
      {"issue_comment", R"({"action":"created","issue":{"number":7},"comment":{"body":5,)"
                        R"("user":{"login":"a"}},"repository":{"full_name":"o/r"}})"},
      {"issue_comment", R"({"action":"created","issue":{"number":7},"comment":{"body":"x",)"
                        R"("user":"a"},"repository":{"full_name":"o/r"}})"},
      {"issue_comment", R"({"action":"created","issue":{"number":7},"comment":{"body":"x",)"
                        R"("user":{"login":"a"}},"repository":"o/r"})"},
      {"issue_comment", R"({"action":"created","issue":7,"comment":{"body":"x",)"
                        R"("user":{"login":"a"}},"repository":{"full_name":"o/r"}})"},
      // What a mapped event cannot do without.
      {"issue_comment", R"({"action":"created","issue":{"number":7},"comment":{"body":"x",)"
                        R"("user":{"login":"a"}}})"},
      {"issue_comment", R"({"action":"created","issue":{"number":-5},"comment":{"body":"x",)"
                        R"("user":{"login":"a"}},"repository":{"full_name":"o/r"}})"},
      {"issue_comment", R"({"action":"created","issue":{"number":7},)"
                        R"("repository":{"full_name":"o/r"}})"},
      {"issue_comment", R"({"action":"created","issue":{"number":7},"comment":{"body":"x"},)"
                        R"("repository":{"full_name":"o/r"}})"},
      {"pull_request", pullRequest("closed", R"({"number":12,"merged":"yes"})")},
      {"pull_request", pullRequest("closed", R"("12")")},
      {"pull_request", R"({"action":"closed","number":12,"repository":{"full_name":"o/r"}})"},
      {"issue_label", issueEvent("label_updated", R"("labels":{"name":"agent"})")},
      {"issue_label", issueEvent("label_updated", R"("labels":["agent"])")},
      {"issue_label", issueEvent("label_updated", R"("labels":[{"name":"agent"},{"name":2}])")},
      {"issue_assign", issueEvent("assigned", R"("assignees":[{"login":["tolvo-bot"]}])")},
      {"issue_assign", R"({"action":"assigned","issue":{"number":9,"title":"t",)"
                       R"("assignees":[{"login":"tolvo-bot"}]},"repository":{"full_name":"o/r"},)"
                       R"("sender":"dave"})"},
      {"issue_assign", R"({"action":"assigned","issue":{"number":9,"title":"t",)"
                       R"("assignees":[{"login":"tolvo-bot"}]},"repository":{"full_name":"o/r"}})"},
      {"pull_request_review_comment",
       reviewEvent("pull_request_review_comment", "reviewed", "null")},
      {"pull_request_review_approved",
       reviewEvent("pull_request_review_approved", "reviewed", R"({"content":7})")},
      {"pull_request_review_rejected",
       reviewEvent("pull_request_review_rejected", "reviewed", R"("/claude tidy")")},
      {"pull_request_review_rejected",
       R"({"action":"reviewed","number":12,"pull_request":{"number":12},)"
       R"("repository":{"full_name":"o/r"},"review":{"content":"x"}})"},
      {"pull_request_review_comment",
       R"({"action":"reviewed","pull_request":{"title":"t"},"repository":{"full_name":"o/r"},)"
       R"("sender":{"login":"erin"},"review":{"content":"x"}})"},
  };
  ForgejoWebhook hook(kSecret, kTriggers);
  for (const auto& [event, payload] : cases) {
    SCOPED_TRACE(payload);
    auto d = hook.read(delivery(event, payload));
    EXPECT_EQ(d.kind, Kind::Malformed);
    EXPECT_FALSE(d.reason.empty());
    EXPECT_EQ(d.evt, WakeupEvent{});
    EXPECT_EQ(d.intent, "");
  }
}

TEST(ForgejoWebhookTest, OnlyTheForgesSignatureOverTheSignedJSONIsAccepted) {
  const std::string good = forgeSignature(kSecret, kComment);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string form = "payload=" + [] {
    std::string out;
    for (const unsigned char c : kComment) {
      out += fmt::format("%{:02X}", c);
    }
    return out;
  }();
  struct Case {
    const char* name;
    platform::HttpHeaders headers;
    std::string body;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"good",
       {{"Content-Type", "application/json"}, {"X-Forgejo-Signature", good}},
       kComment,
       Kind::Comment},
      {"json with a charset",
       {{"Content-Type", "Application/JSON; charset=utf-8"}, {"X-Forgejo-Signature", good}},
       kComment,
       Kind::Comment},
      {"Gitea's header",
       {{"Content-Type", "application/json"}, {"X-Gitea-Signature", good}},
       kComment,
       Kind::Comment},
      {"form, signed over the JSON",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forgejo-Signature", good}},
       form,
       Kind::Comment},
      {"missing", {{"Content-Type", "application/json"}}, kComment, Kind::BadSignature},
      {"empty",
       {{"Content-Type", "application/json"}, {"X-Forgejo-Signature", ""}},
       kComment,
       Kind::BadSignature},
      {"wrong",
       {{"Content-Type", "application/json"}, {"X-Forgejo-Signature", std::string(64, '0')}},
       kComment,
       Kind::BadSignature},
      {"another secret",
       {{"Content-Type", "application/json"},
        {"X-Forgejo-Signature", forgeSignature("other-secret", kComment)}},
       kComment,
       Kind::BadSignature},
      {"over other bytes",
       {{"Content-Type", "application/json"},
        {"X-Forgejo-Signature", forgeSignature(kSecret, kComment + " ")}},
       kComment,
       Kind::BadSignature},
      {"with a prefix",
       {{"Content-Type", "application/json"}, {"X-Forgejo-Signature", "sha256=" + good}},
       kComment,
       Kind::BadSignature},
      {"upper-case hex",
       {{"Content-Type", "application/json"}, {"X-Forgejo-Signature", upper}},
       kComment,
       Kind::BadSignature},
      {"Forgejo's header wrong, Gitea's right",
       {{"Content-Type", "application/json"},
        {"X-Forgejo-Signature", std::string(64, 'a')},
        {"X-Gitea-Signature", good}},
       kComment,
       Kind::BadSignature},
      {"form, signed over the form body",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"X-Forgejo-Signature", forgeSignature(kSecret, form)}},
       form,
       Kind::BadSignature},
      {"form without a payload",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"X-Forgejo-Signature", forgeSignature(kSecret, "")}},
       "other=1",
       Kind::BadSignature},
      {"another content type",
       {{"Content-Type", "text/plain"}, {"X-Forgejo-Signature", good}},
       kComment,
       Kind::BadSignature},
      {"no content type", {{"X-Forgejo-Signature", good}}, kComment, Kind::BadSignature},
  };
  ForgejoWebhook hook(kSecret, kTriggers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HttpServerRequest req;
    req.method = "POST";
    req.body = c.body;
    req.headers = c.headers;
    req.headers.emplace_back("X-Forgejo-Event-Type", "issue_comment");
    auto d = hook.read(req);
    EXPECT_EQ(d.kind, c.kind) << d.reason;
    EXPECT_EQ(d.evt, c.kind == Kind::Comment ? commentEvent() : WakeupEvent{});
  }
}

TEST(ForgejoWebhookTest, GiteaHeadersNameTheEventAndTheDelivery) {
  ForgejoWebhook hook(kSecret, kTriggers);
  platform::HttpServerRequest req;
  req.body = kComment;
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Gitea-Event-Type", "issue_comment"},
                 {"X-Gitea-Delivery", "g-1"},
                 {"X-Gitea-Signature", forgeSignature(kSecret, kComment)}};
  auto first = hook.read(req);
  EXPECT_EQ(first.kind, Kind::Comment);
  EXPECT_EQ(first.eventType, "issue_comment");
  EXPECT_EQ(first.deliveryID, "g-1");
  EXPECT_EQ(hook.read(req).kind, Kind::Repeated);
}

TEST(ForgejoWebhookTest, ARedeliveryIsNotActedOnAgain) {
  ForgejoWebhook hook(kSecret, kTriggers);
  auto withID = [](const std::string& id, const std::string& secret = kSecret) {
    return delivery("issue_comment", kComment, {{"X-Forgejo-Delivery", id}}, secret);
  };
  // A forged delivery with a real id must not spend it.
  EXPECT_EQ(hook.read(withID("d-1", "guess")).kind, Kind::BadSignature);
  EXPECT_EQ(hook.read(withID("d-1")).kind, Kind::Comment);
  auto again = hook.read(withID("d-1"));
  EXPECT_EQ(again.kind, Kind::Repeated);
  EXPECT_EQ(again.deliveryID, "d-1");
  EXPECT_EQ(again.evt, WakeupEvent{});
  // A forged copy of a seen id is still a bad signature, not a redelivery.
  EXPECT_EQ(hook.read(withID("d-1", "guess")).kind, Kind::BadSignature);
  EXPECT_EQ(hook.read(withID("d-2")).kind, Kind::Comment);
  // Without an id there is nothing to recognise.
  EXPECT_EQ(hook.read(delivery("issue_comment", kComment)).kind, Kind::Comment);
  EXPECT_EQ(hook.read(delivery("issue_comment", kComment)).kind, Kind::Comment);
}

TEST(ForgejoWebhookTest, TheOldestIdIsForgottenFirst) {
  ForgejoWebhook hook(kSecret, kTriggers);
  auto send = [&](std::size_t n) {
    return hook.read(delivery("push", "{}", {{"X-Forgejo-Delivery", "id-" + std::to_string(n)}}))
        .kind;
  };
  for (std::size_t n = 0; n < ForgejoWebhook::kRememberedDeliveries; ++n) {
    ASSERT_EQ(send(n), Kind::Ignored) << n;
  }
  EXPECT_EQ(send(0), Kind::Repeated);  // the first still remembered at 1,000
  EXPECT_EQ(send(ForgejoWebhook::kRememberedDeliveries), Kind::Ignored);  // the 1,001st
  EXPECT_EQ(send(ForgejoWebhook::kRememberedDeliveries), Kind::Repeated);
  EXPECT_EQ(send(1), Kind::Repeated);
  EXPECT_EQ(send(0), Kind::Ignored);  // pushed out, so new again
  EXPECT_EQ(send(1), Kind::Ignored);  // which pushed out the next oldest
  EXPECT_EQ(send(2), Kind::Ignored);  // and so on, one for one
  EXPECT_EQ(send(4), Kind::Repeated);
}

TEST(ForgejoWebhookTest, ConcurrentCopiesOfOneDeliveryAreActedOnOnce) {
  ForgejoWebhook hook(kSecret, kTriggers);
  const auto req = delivery("issue_comment", kComment, {{"X-Forgejo-Delivery", "same"}});
  std::atomic<int> acted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (hook.read(req).kind == Kind::Comment) ++acted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(acted, 1);
}

}  // namespace
}  // namespace tolvo
