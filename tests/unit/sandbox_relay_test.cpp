/*
 * Unit tests cover the relay registry, the forge-side comment store and the session log helpers.
 * Registrations sent by services are parsed and checked, rewritten to loopback URLs, kept without
 * duplicates in a Registry, and matched against parsed event routes by repository, issue and
 * branch. Comment paths, per-issue comment storage, author-only edits and token fingerprints come
 * next, then the helpers that show and write stream-json session lines.
 */
#include "sandbox/forge.hpp"
#include "sandbox/relay.hpp"
#include "sandbox/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tolvo::sandbox {
namespace {

using ::testing::HasSubstr;

TEST(SandboxRegistration, AcceptsTheRecordsTheServicesSend) {
  // With no issue and no branch the record holds issue 0 and an empty branch, which is what makes
  // it a wildcard.
  auto wildcard =
      parseRegistration(R"({"repo":"demo/widgets","url":"http://10.1.2.3:18081/wakeup"})");
  ASSERT_TRUE(wildcard) << wildcard.error().message();
  EXPECT_EQ(*wildcard, (Registration{"demo/widgets", 0, "", "http://10.1.2.3:18081/wakeup"}));
  EXPECT_TRUE(wildcard->wildcard());

  // Repository names may hold dots, dashes and underscores, the branch may hold a slash, and
  // unknown keys such as extra are ignored.
  auto both = parseRegistration(
      R"({"repo":"a.b/c-d_e","issue":12,"branch":"feat/x","url":"https://h/wakeup","extra":true})");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (Registration{"a.b/c-d_e", 12, "feat/x", "https://h/wakeup"}));
  EXPECT_FALSE(both->wildcard());
}

TEST(SandboxRegistration, RefusesBadRecordsWithAReason) {
  struct Case {
    const char* body;
    const char* reason;
  };
  // Each body fails on one field: repo must be a string of exactly owner/name with both parts
  // non-empty and no space; url must be http or https with a host, no user part, no space and a
  // usable port (0 and 99999 are refused); issue must be a non-negative integer, not a float,
  // string or bool; branch must be a string.
  const Case cases[] = {
      {"not json", "JSON object"},
      {"[1]", "JSON object"},
      {R"({"url":"http://h/w"})", "\"repo\""},
      {R"({"repo":"","url":"http://h/w"})", "\"repo\""},
      {R"({"repo":"widgets","url":"http://h/w"})", "\"repo\""},
      {R"({"repo":"a/b/c","url":"http://h/w"})", "\"repo\""},
      {R"({"repo":"/b","url":"http://h/w"})", "\"repo\""},
      {R"({"repo":"a b/c","url":"http://h/w"})", "\"repo\""},
      {R"({"repo":7,"url":"http://h/w"})", "\"repo\""},
      {R"({"repo":"a/b"})", "\"url\""},
      {R"({"repo":"a/b","url":"ftp://h/w"})", "\"url\""},
      {R"({"repo":"a/b","url":"http:///w"})", "\"url\""},
      {R"({"repo":"a/b","url":"http://h:0/w"})", "\"url\""},
      {R"({"repo":"a/b","url":"http://h:99999/w"})", "\"url\""},
      {R"({"repo":"a/b","url":"http://u@h/w"})", "\"url\""},
      {R"({"repo":"a/b","url":"http://h/ w"})", "\"url\""},
      {R"({"repo":"a/b","url":"http://h/w","issue":-1})", "\"issue\""},
      {R"({"repo":"a/b","url":"http://h/w","issue":1.5})", "\"issue\""},
      {R"({"repo":"a/b","url":"http://h/w","issue":"12"})", "\"issue\""},
      {R"({"repo":"a/b","url":"http://h/w","issue":true})", "\"issue\""},
      {R"({"repo":"a/b","url":"http://h/w","branch":3})", "\"branch\""},
  };
  for (const auto& c : cases) {
    auto parsed = parseRegistration(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.reason)) << c.body;
  }
}

TEST(SandboxRelay, LoopbackURLKeepsSchemePortAndTarget) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://192.168.7.20:18081/wakeup", "http://127.0.0.1:18081/wakeup"},
      {"http://relay.example/hook?x=1#frag", "http://127.0.0.1:80/hook?x=1"},
      {"HTTPS://[fe80::1]:8443", "https://127.0.0.1:8443/"},
      {"https://host", "https://127.0.0.1:443/"},
  };
  for (const auto& c : cases) {
    auto url = loopbackURL(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error().message();
    EXPECT_EQ(*url, c.out) << c.in;
  }
  // An unclosed IPv6 bracket and an empty port after the colon are errors rather than defaults.
  EXPECT_FALSE(loopbackURL("http://[::1/x"));
  EXPECT_FALSE(loopbackURL("http://h:/x"));
}

TEST(SandboxRelay, EventsReachWildcardsSameIssueAndSameBranchOfTheirRepo) {
  Registry registry;
  // Issue 0 and an empty branch mean no filter; d names both issue 7 and branch main and, as the
  // expectations show, matches an event on either.
  const Registration wildcard{"demo/widgets", 0, "", "http://a/wakeup"};
  const Registration issue42{"demo/widgets", 42, "", "http://b/wakeup"};
  const Registration branchMain{"demo/widgets", 0, "main", "http://c/wakeup"};
  const Registration issue7OrMain{"demo/widgets", 7, "main", "http://d/wakeup"};
  const Registration otherRepo{"demo/gadgets", 0, "", "http://e/wakeup"};
  for (const auto& r : {wildcard, issue42, branchMain, issue7OrMain, otherRepo})
    EXPECT_TRUE(registry.add(r));

  // Parses each event body and lists the urls of the registrations it matches, in the order
  // matching returns them.
  auto urls = [&](const char* body) {
    auto event = parseEventRoute(body);
    EXPECT_TRUE(event) << body;
    std::vector<std::string> out;
    if (event) {
      for (const auto& r : registry.matching(*event)) out.push_back(r.url);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Issue 42 reaches the wildcard a and b only: c wants a branch and d wants issue 7.
  EXPECT_EQ(urls(R"({"event":"issue_comment","repo":"demo/widgets","issue":42})"),
            (V{"http://a/wakeup", "http://b/wakeup"}));
  EXPECT_EQ(urls(R"({"event":"issue_comment","repo":"demo/widgets","issue":7})"),
            (V{"http://a/wakeup", "http://d/wakeup"}));
  // Branch main reaches c and d besides the wildcard; b has no branch and is skipped.
  EXPECT_EQ(urls(R"({"event":"action_run","repo":"demo/widgets","branch":"main"})"),
            (V{"http://a/wakeup", "http://c/wakeup", "http://d/wakeup"}));
  EXPECT_EQ(urls(R"({"event":"action_run","repo":"demo/widgets","branch":"dev"})"),
            (V{"http://a/wakeup"}));
  // Another repository reaches only its own wildcard, and an unknown repository reaches none.
  EXPECT_EQ(urls(R"({"event":"issue_comment","repo":"demo/gadgets","issue":42})"),
            (V{"http://e/wakeup"}));
  EXPECT_EQ(urls(R"({"event":"issue_comment","repo":"demo/nothing","issue":42})"), V{});
}

TEST(SandboxRelay, RegisteringTwiceKeepsOneAndDeleteRemovesExactlyThatRecord) {
  Registry registry;
  const Registration r{"demo/widgets", 3, "", "http://a/wakeup"};
  EXPECT_TRUE(registry.add(r));
  // A second add of an identical record returns false and keeps a single copy.
  EXPECT_FALSE(registry.add(r));
  EXPECT_EQ(registry.all().size(), 1u);
  // Removal needs an exact match: a record differing only in issue is not found.
  EXPECT_FALSE(registry.remove(Registration{"demo/widgets", 4, "", "http://a/wakeup"}));
  EXPECT_TRUE(registry.remove(r));
  // Removing the same record twice fails the second time.
  EXPECT_FALSE(registry.remove(r));
  EXPECT_TRUE(registry.all().empty());
}

TEST(SandboxRelay, IntakeRefusesEventsThatCannotBeRouted) {
  // Event and repo are required and event may not be empty; issue may not be negative, branch must
  // be a string, and null is not an object.
  for (const char* body : {
           "{}",
           R"({"event":"","repo":"a/b"})",
           R"({"event":"issue_comment"})",
           R"({"event":"issue_comment","repo":"a/b","issue":-3})",
           R"({"event":"action_run","repo":"a/b","branch":false})",
           "null",
       }) {
    EXPECT_FALSE(parseEventRoute(body)) << body;
  }
}

TEST(SandboxRelay, RegistrationJSONLeavesOutEmptyIssueAndBranch) {
  // Keys come out as repo, issue, branch, url; issue 0 and an empty branch are left out.
  EXPECT_EQ(registrationJSON({"a/b", 0, "", "http://h/w"}), R"({"repo":"a/b","url":"http://h/w"})");
  EXPECT_EQ(registrationJSON({"a/b", 5, "x", "http://h/w"}),
            R"({"repo":"a/b","issue":5,"branch":"x","url":"http://h/w"})");
}

TEST(SandboxForge, RecognisesOnlyTheIssueCommentsPath) {
  auto ref = parseCommentsPath("/api/v1/repos/demo/widgets/issues/42/comments");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (IssueRef{"demo/widgets", 42}));
  // Refused: a trailing slash, issue 0, a non-numeric issue, pulls instead of issues, a repository
  // without its name part, a space in the owner, and a path without the comments segment.
  for (const char* path : {
           "/api/v1/repos/demo/widgets/issues/42/comments/",
           "/api/v1/repos/demo/widgets/issues/0/comments",
           "/api/v1/repos/demo/widgets/issues/x/comments",
           "/api/v1/repos/demo/widgets/pulls/42/comments",
           "/api/v1/repos/demo/issues/42/comments",
           "/api/v1/repos/de mo/widgets/issues/42/comments",
           "/api/v1/repos/demo/widgets/issues/42",
       }) {
    EXPECT_FALSE(parseCommentsPath(path)) << path;
  }
}

TEST(SandboxForge, CommentsAreEditedOnlyByTheirAuthorInTheirRepository) {
  // Edit paths carry only the comment id under issues/comments, with no issue number, and return
  // it with the repository.
  auto path = parseCommentEditPath("/api/v1/repos/demo/widgets/issues/comments/7");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (std::pair<std::string, std::int64_t>{"demo/widgets", 7}));
  for (const char* bad : {"/api/v1/repos/demo/widgets/issues/comments/0",
                          "/api/v1/repos/demo/widgets/issues/comments/7/",
                          "/api/v1/repos/demo/widgets/issues/7/comments",
                          "/api/v1/repos/demo/widgets/pulls/comments/7"}) {
    EXPECT_FALSE(parseCommentEditPath(bad)) << bad;
  }

  CommentStore store;
  auto a = store.add({"demo/widgets", 42}, "first", "sha256:aaaaaaaaaaaa", "alice");
  using Refusal = CommentStore::EditRefusal;
  // edit returns either the edited Comment or an EditRefusal; a different fingerprint gives
  // NotAuthor.
  auto other = store.edit("demo/widgets", a.id, "taken over", "sha256:bbbbbbbbbbbb");
  ASSERT_TRUE(std::holds_alternative<Refusal>(other));
  EXPECT_EQ(std::get<Refusal>(other), Refusal::NotAuthor);
  // A wrong repository gives NotFound even though the id exists, and the comment body stays
  // unchanged.
  auto elsewhere = store.edit("demo/gadgets", a.id, "x", "sha256:aaaaaaaaaaaa");
  ASSERT_TRUE(std::holds_alternative<Refusal>(elsewhere));
  EXPECT_EQ(std::get<Refusal>(elsewhere), Refusal::NotFound);
  EXPECT_EQ(store.list({"demo/widgets", 42}).at(0).body, "first");

  // With the author's fingerprint the edit succeeds and the comment keeps its issue.
  auto edited = store.edit("demo/widgets", a.id, "first\nand more", "sha256:aaaaaaaaaaaa");
  ASSERT_TRUE(std::holds_alternative<Comment>(edited));
  EXPECT_EQ(std::get<Comment>(edited).where, (IssueRef{"demo/widgets", 42}));
  EXPECT_EQ(store.list({"demo/widgets", 42}).at(0).body, "first\nand more");
}

TEST(SandboxForge, FingerprintIsShortStableAndHidesTheToken) {
  const std::string token = "d0c5a1f7e2b3c4d5e6f708192a3b4c5d6e7f8091";
  auto fp = tokenFingerprint(token);
  EXPECT_EQ(fp, tokenFingerprint(token));
  EXPECT_NE(fp, tokenFingerprint(token + "x"));
  // The sha256: prefix plus 12 characters, 19 in all.
  EXPECT_EQ(fp.size(), std::string("sha256:").size() + 12);
  // Even the first six characters of the token must not appear in the fingerprint.
  EXPECT_EQ(fp.find(token.substr(0, 6)), std::string::npos);
  // SHA-256 of "abc" begins ba7816bf8f01.
  EXPECT_EQ(tokenFingerprint("abc"), "sha256:ba7816bf8f01");

  // The token and Bearer schemes yield the rest of the header; another scheme or an empty header
  // yields an empty string.
  EXPECT_EQ(tokenFromAuthorization("token abc"), "abc");
  EXPECT_EQ(tokenFromAuthorization("Bearer abc"), "abc");
  EXPECT_EQ(tokenFromAuthorization("Basic abc"), "");
  EXPECT_EQ(tokenFromAuthorization(""), "");
}

TEST(SandboxForge, StoreKeepsCommentsPerIssueInOrderWithIncreasingIds) {
  CommentStore store;
  auto a = store.add({"demo/widgets", 42}, "first", "sha256:aaaaaaaaaaaa", "alice");
  auto b = store.add({"demo/widgets", 43}, "other", "sha256:bbbbbbbbbbbb", "bob");
  auto c = store.add({"demo/widgets", 42}, "second", "sha256:aaaaaaaaaaaa", "alice");
  // Ids rise across different issues, so a single counter serves the whole store.
  EXPECT_LT(a.id, b.id);
  EXPECT_LT(b.id, c.id);
  auto list = store.list({"demo/widgets", 42});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].body, "first");
  EXPECT_EQ(list[1].body, "second");
  EXPECT_TRUE(store.list({"demo/gadgets", 42}).empty());
  // The JSON writes body and token_fingerprint next to each other in that order.
  EXPECT_THAT(commentJSON(list[1]),
              HasSubstr(R"("body":"second","token_fingerprint":"sha256:aaaaaaaaaaaa")"));
}

TEST(SandboxSession, ShowsTheContentOfStreamJSONUserMessages) {
  auto text = sessionMessageText(
      R"({"type":"user","message":{"role":"user","content":"[Dispatch] fix the parser\nMatrix room: !r"}})");
  EXPECT_EQ(text, "[Dispatch] fix the parser\nMatrix room: !r");
  // The session name is prefixed, continuation lines are indented by two spaces, and the text ends
  // with a newline.
  EXPECT_EQ(formatReceived("demo-slot-1", text),
            "session demo-slot-1 received: [Dispatch] fix the parser\n  Matrix room: !r\n");
  // Plain text, an assistant message and non-string content all fall back to the line itself after
  // a fixed marker.
  for (const char* line : {"plain text", R"({"type":"assistant","message":{"content":"x"}})",
                           R"({"type":"user","message":{"content":7}})"}) {
    EXPECT_EQ(sessionMessageText(line), std::string("(not a stream-json user message) ") + line);
  }
}

TEST(SandboxSession, SessionLogLinesAreOneJSONObjectEach) {
  auto lines = sessionLogLines("[Dispatch] a \"quoted\" intent");
  // Takes the first line, up to but not including its newline.
  auto first = lines.substr(0, lines.find('\n'));
  EXPECT_EQ(
      first,
      R"({"type":"user","message":{"role":"user","content":"[Dispatch] a \"quoted\" intent"}})");
  // Exactly two lines, each ending in a newline, the second being an assistant message.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_THAT(lines.substr(first.size() + 1), HasSubstr(R"("type":"assistant")"));
}

}  // namespace
}  // namespace tolvo::sandbox
