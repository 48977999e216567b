/*
 * Unit tests pin down the webhook side of the sandbox service: signing bodies with HMAC-SHA256,
 * building the outgoing POST with its headers in JSON or form encoding, parsing hook create and
 * edit bodies, keeping hooks per repository in a HookStore, rendering hooks and issue-comment
 * payloads as JSON, and parsing API paths, loopback URLs and the forge-user flag. Each test calls
 * the free functions or the store directly, and no request is sent. Several tests check that a
 * hook secret or a token fingerprint never shows up in headers, API output or payloads.
 */
#include "platform/hmac.hpp"
#include "platform/url.hpp"
#include "sandbox/hooks.hpp"
#include "sandbox/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>

namespace tolvo::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks one known vector, then agreement with platform::hmacSha256Hex on awkward input, then that
// the key really takes part in the digest.
TEST(SandboxHooks, SignatureIsTheHexHMACSHA256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(webhookSignature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The stand-in's libcrypto and tolvo's own agree on a payload with bytes
  // beyond ASCII and a NUL, under a key longer than a block.
  const std::string key(100, 'k');
  // The NUL is appended as a char so the std::string keeps it; inside the raw literal it would end
  // the C string early and drop the closing quote and braces.
  const std::string body = std::string(R"({"comment":{"body":"/claude — ünïcode)") + '\0' + "\"}}";
  EXPECT_EQ(webhookSignature(key, body), platform::hmacSha256Hex(key, body));
  // A single extra key byte must change the signature, so a signer that ignored or truncated the
  // key would fail here.
  EXPECT_NE(webhookSignature(key, body), webhookSignature(key + "x", body));
}

// The same checks run for both content types a hook may declare; only where the JSON sits in the
// body differs.
TEST(SandboxHooks, RequestCarriesForgejoHeadersAndSignsTheJSONInEitherEncoding) {
  // The comment body holds &, =, + and a space, each of which form encoding must escape, so a body
  // built without escaping would not decode back to this text.
  const std::string payload = R"({"action":"created","comment":{"body":"a&b=c +d"}})";
  struct Case {
    const char* contentType;
    const char* header;
  };
  for (const Case c :
       {Case{"json", "application/json"}, Case{"form", "application/x-www-form-urlencoded"}}) {
    // Labels any failure with the content type so the two loop passes can be told apart.
    SCOPED_TRACE(c.contentType);
    Hook hook{.id = 3,
              .url = "http://127.0.0.1:9/forgejo/webhook",
              .contentType = c.contentType,
              .secret = "hook-secret"};
    // The event name and delivery id are passed in unchanged and must come back verbatim in their
    // headers.
    auto request = webhookRequest(hook, "issue_comment", payload, "delivery-1");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, hook.url);
    EXPECT_EQ(platform::headerValue(request.headers, "Content-Type"), c.header);
    EXPECT_EQ(platform::headerValue(request.headers, "X-Forgejo-Event-Type"), "issue_comment");
    EXPECT_EQ(platform::headerValue(request.headers, "X-Forgejo-Delivery"), "delivery-1");
    // Over the JSON, also when it travels in the form field.
    EXPECT_EQ(platform::headerValue(request.headers, "X-Forgejo-Signature"),
              platform::hmacSha256Hex("hook-secret", payload));
    // For json the body is the payload byte for byte; for form the payload travels in the field
    // named payload and must decode back to the same text.
    if (std::string(c.contentType) == "json") {
      EXPECT_EQ(request.body, payload);
    } else {
      EXPECT_EQ(platform::formValue(request.body, "payload"), payload);
    }
    // Every header is scanned, including ones the test does not name, so the secret may shape the
    // signature but never appear verbatim.
    for (const auto& [name, value] : request.headers)
      EXPECT_THAT(value, Not(HasSubstr("hook-secret"))) << name;
  }
}

TEST(SandboxHooks, DeliveryIdsAreFreshUUIDs) {
  std::set<std::string> ids;
  // Lowercase hex in the version 4 layout: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    auto id = newDeliveryID();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  // Fifty calls must give fifty distinct ids; any repeat would shrink the set.
  EXPECT_EQ(ids.size(), 50u);
}

TEST(SandboxHooks, CreateTakesForgejoDefaultsAndRefusesBadBodiesWithAReason) {
  auto full = parseHookCreate(
      R"({"type":"forgejo","config":{"url":"http://127.0.0.1:8/forgejo/webhook","content_type":"json","secret":"s"},"events":["issue_comment","issue_label"],"active":true})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->url, "http://127.0.0.1:8/forgejo/webhook");
  EXPECT_EQ(full->secret, "s");
  EXPECT_THAT(full->events, ElementsAre("issue_comment", "issue_label"));
  EXPECT_TRUE(full->active);

  // A gitea type is accepted as well; omitted events default to push alone, omitted active to
  // false and omitted secret to empty.
  auto bare =
      parseHookCreate(R"({"type":"gitea","config":{"url":"http://h/x","content_type":"form"}})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->contentType, "form");
  EXPECT_THAT(bare->events, ElementsAre("push"));
  EXPECT_FALSE(bare->active);
  EXPECT_EQ(bare->secret, "");

  struct Case {
    const char* body;
    const char* reason;
  };
  // Each body breaks one rule while the rest stays valid, including an ftp url, a numeric secret,
  // events given as a string and active given as a string; the reason need only appear as a
  // substring of the error message.
  const Case cases[] = {
      {"[]", "JSON object"},
      {R"({"config":{"url":"http://h/x","content_type":"json"}})", "\"type\""},
      {R"({"type":"slack","config":{"url":"http://h/x","content_type":"json"}})",
       "Invalid hook type"},
      {R"({"type":"forgejo"})", "\"config\""},
      {R"({"type":"forgejo","config":{"content_type":"json"}})", "Missing config option: url"},
      {R"({"type":"forgejo","config":{"url":"http://h/x"}})",
       "Missing config option: content_type"},
      {R"({"type":"forgejo","config":{"url":"http://h/x","content_type":"xml"}})",
       "Invalid content type"},
      {R"({"type":"forgejo","config":{"url":"ftp://h/x","content_type":"json"}})", "\"url\""},
      {R"({"type":"forgejo","config":{"url":"http://h/x","content_type":"json","secret":5}})",
       "\"secret\""},
      {R"({"type":"forgejo","config":{"url":"http://h/x","content_type":"json"},"events":"issue_comment"})",
       "\"events\""},
      {R"({"type":"forgejo","config":{"url":"http://h/x","content_type":"json"},"active":"yes"})",
       "\"active\""},
  };
  // ASSERT_FALSE stops the loop on an accepted body, since reading error() from a success would
  // not be valid.
  for (const auto& c : cases) {
    auto parsed = parseHookCreate(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.reason)) << c.body;
  }
}

TEST(SandboxHooks, EditChangesOnlyWhatItNamesAndNothingOnError) {
  const Hook before{.id = 1,
                    .type = "forgejo",
                    .url = "http://127.0.0.1:1/a",
                    .contentType = "json",
                    .secret = "old",
                    .events = {"issue_comment"},
                    .active = false};
  Hook hook = before;
  // Only secret and active are named, so url and events must keep their old values.
  ASSERT_TRUE(applyHookEdit(R"({"config":{"secret":"new"},"active":true})", hook));
  EXPECT_EQ(hook.secret, "new");
  EXPECT_TRUE(hook.active);
  EXPECT_EQ(hook.url, before.url);
  EXPECT_EQ(hook.events, before.events);

  // Reset, so the second edit starts from the same known hook.
  hook = before;
  // The URL is valid, the content type is not: neither may change.
  EXPECT_FALSE(
      applyHookEdit(R"({"config":{"url":"http://127.0.0.1:2/b","content_type":"x"}})", hook));
  // Both fields are checked after the failed edit: the valid url must not be written before
  // content_type is rejected, so the edit has to be all or nothing.
  EXPECT_EQ(hook.url, before.url);
  EXPECT_EQ(hook.contentType, before.contentType);
}

TEST(SandboxHooks, StoreKeepsHooksPerRepositoryAndSendsOnlyToActiveSubscribers) {
  HookStore store;
  // Builds a hook without an id, leaving the id for add to assign.
  auto hook = [](const char* url, std::vector<std::string> events, bool active) {
    return Hook{.type = "forgejo",
                .url = url,
                .contentType = "json",
                .secret = "s",
                .events = std::move(events),
                .active = active};
  };
  // a, b and c share a repository; b is inactive and c listens only for push, so at first only a
  // receives issue_comment.
  auto a = store.add("demo/widgets", hook("http://127.0.0.1:1/a", {"issue_comment"}, true));
  auto b = store.add("demo/widgets", hook("http://127.0.0.1:1/b", {"issue_comment"}, false));
  auto c = store.add("demo/widgets", hook("http://127.0.0.1:1/c", {"push"}, true));
  auto d = store.add("demo/gadgets", hook("http://127.0.0.1:1/d", {"issue_comment"}, true));
  // Ids rise in the order hooks are added, and add fills in createdAt.
  EXPECT_LT(a.id, b.id);
  EXPECT_FALSE(a.createdAt.empty());
  EXPECT_EQ(store.list("demo/widgets").size(), 3u);
  EXPECT_FALSE(store.find("demo/gadgets", a.id));  // ids are per store, hooks per repository
  ASSERT_TRUE(store.find("demo/gadgets", d.id));

  // Collects the urls of receiving hooks in the order receiving returns them, which the
  // expectations below take to be add order.
  auto urls = [&](const char* repo, const char* event) {
    std::vector<std::string> out;
    for (const auto& h : store.receiving(repo, event)) out.push_back(h.url);
    return out;
  };
  EXPECT_THAT(urls("demo/widgets", "issue_comment"), ElementsAre("http://127.0.0.1:1/a"));
  EXPECT_THAT(urls("demo/widgets", "push"), ElementsAre("http://127.0.0.1:1/c"));

  // The outer result says whether the hook exists in that repository, the inner bool whether the
  // body was applied.
  auto edited = store.edit("demo/widgets", b.id, R"({"active":true})");
  ASSERT_TRUE(edited && *edited);
  // b, now active, joins a and comes after it.
  EXPECT_THAT(urls("demo/widgets", "issue_comment"),
              ElementsAre("http://127.0.0.1:1/a", "http://127.0.0.1:1/b"));
  EXPECT_FALSE(store.edit("demo/widgets", d.id, R"({"active":false})"));  // another repo's
  // A numeric events field: the hook is found, so the outer result holds, but the edit is refused.
  auto refused = store.edit("demo/widgets", a.id, R"({"events":7})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST(SandboxHooks, APIShowsHooksWithoutTheirSecret) {
  Hook hook{.id = 4,
            .type = "forgejo",
            .url = "http://127.0.0.1:1/forgejo/webhook",
            .contentType = "json",
            .secret = "do-not-show",
            .events = {"issue_comment"},
            .active = true};
  auto text = hookJSON(hook);
  EXPECT_THAT(text, Not(HasSubstr("do-not-show")));
  // Even the key name is absent, so the JSON has no secret field at all, not even an empty one.
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  auto shown = nlohmann::json::parse(text);
  EXPECT_EQ(shown["id"], 4);
  EXPECT_EQ(shown["config"]["url"], hook.url);
  EXPECT_EQ(shown["config"]["content_type"], "json");
  EXPECT_EQ(shown["events"], nlohmann::json::array({"issue_comment"}));
  EXPECT_EQ(shown["active"], true);
}

TEST(SandboxHooks, CommentPayloadCarriesWhatAReceiverReads) {
  Comment comment{.id = 9,
                  .where = {"demo/widgets", 42},
                  .body = "/claude fix the parser",
                  .tokenFingerprint = "sha256:aaaaaaaaaaaa",
                  .login = "alice",
                  .createdAt = "2026-01-02T03:04:05Z"};
  // The title contains quotes, so the payload must escape them to parse at all.
  auto p = nlohmann::json::parse(issueCommentPayload(comment, "Parser chokes on \"empty\" input"));
  EXPECT_EQ(p["action"], "created");
  EXPECT_EQ(p["repository"]["full_name"], "demo/widgets");
  // Owner and name are split from the full name at its slash.
  EXPECT_EQ(p["repository"]["owner"]["login"], "demo");
  EXPECT_EQ(p["repository"]["name"], "widgets");
  EXPECT_EQ(p["issue"]["number"], 42);
  EXPECT_EQ(p["issue"]["title"], "Parser chokes on \"empty\" input");
  EXPECT_EQ(p["comment"]["body"], "/claude fix the parser");
  EXPECT_EQ(p["comment"]["user"]["login"], "alice");
  EXPECT_EQ(p["sender"]["login"], "alice");
  // The whole dump is searched for the fingerprint prefix, so the fingerprint stored on the
  // comment reaches no field of the payload.
  EXPECT_THAT(p.dump(), Not(HasSubstr("sha256:")));
}

TEST(SandboxHooks, PathsOfHooksAndIssues) {
  auto list = parseHooksPath("/api/v1/repos/demo/widgets/hooks");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->repo, "demo/widgets");
  // A path without an id is the list path and reports id 0, which is why hooks/0 below is refused
  // as naming no hook.
  EXPECT_EQ(list->id, 0);
  auto one = parseHooksPath("/api/v1/repos/demo/widgets/hooks/17");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, 17);
  auto issue = parseIssuePath("/api/v1/repos/demo/widgets/issues/42");
  ASSERT_TRUE(issue);
  EXPECT_EQ(*issue, (IssueRef{"demo/widgets", 42}));
  // Refused: a trailing slash, id 0, a non-numeric id, an extra segment, a repository without its
  // name part, and a space in the owner.
  for (const char* path : {
           "/api/v1/repos/demo/widgets/hooks/",
           "/api/v1/repos/demo/widgets/hooks/0",
           "/api/v1/repos/demo/widgets/hooks/x",
           "/api/v1/repos/demo/widgets/hooks/1/test",
           "/api/v1/repos/demo/hooks",
           "/api/v1/repos/de mo/widgets/hooks",
       }) {
    EXPECT_FALSE(parseHooksPath(path)) << path;
  }
  // Refused: the comments sub-path, a negative number and a missing number.
  for (const char* path : {
           "/api/v1/repos/demo/widgets/issues/42/comments",
           "/api/v1/repos/demo/widgets/issues/-1",
           "/api/v1/repos/demo/widgets/issues",
       }) {
    EXPECT_FALSE(parseIssuePath(path)) << path;
  }
}

TEST(SandboxHooks, OnlyLoopbackHostsCountAsLoopback) {
  // The whole 127 block counts, localhost counts by name, and IPv6 ::1 counts inside brackets.
  for (const char* url : {"http://127.0.0.1:8/x", "http://127.1.2.3/x", "https://localhost:9/",
                          "http://[::1]:7/forgejo/webhook"}) {
    EXPECT_TRUE(loopbackHost(url)) << url;
  }
  // A hostname that merely starts with a loopback address, three-part and empty-part dotted forms,
  // other addresses and unparseable input all give false rather than an error.
  for (const char* url :
       {"http://10.0.0.1:8/x", "http://127.0.0.1.example.org/x", "http://127.0.0/x",
        "http://127..0.1/x", "http://[::2]/x", "http://forge.example.org/x", "not a url"}) {
    EXPECT_FALSE(loopbackHost(url)) << url;
  }
}

TEST(SandboxHooks, ForgeUserFlagKeepsTheLoginAndOnlyTheTokenFingerprint) {
  // Split at the first =, so the token may itself contain =; only its fingerprint is kept.
  auto alice = parseForgeUser("alice=tok=en");
  ASSERT_TRUE(alice) << alice.error().message();
  EXPECT_EQ(alice->first, "alice");
  EXPECT_EQ(alice->second, tokenFingerprint("tok=en"));
  // Refused: no =, an empty token, an empty login, and a login with a space or a slash.
  for (const char* bad : {"alice", "alice=", "=token", "al ice=token", "a/b=token"}) {
    EXPECT_FALSE(parseForgeUser(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvo::sandbox
