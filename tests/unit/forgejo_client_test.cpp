/*
 * Exercises the Forgejo client from URL building to status judging. RecordingHttp keeps each
 * request and answers with a set status and body; FakeHttpServer shows what actually crosses the
 * wire. A request gives its path as segments, plus an optional query, method, body, sign-in, time
 * limit and StatusRule. The client joins the segments under /api/v1, escapes them, adds the token
 * or Basic sign-in and JSON headers, sends, and judges the status by the rule. Repository helpers
 * check the owner/name form and refuse before anything is sent. The last fixture runs over TLS,
 * trusting a test CA through SSL_CERT_FILE.
 */
#include "forge/forgejo_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "forge/ci_logs.hpp"
#include "forge/issue.hpp"
#include "support/fake_http_server.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace tolvo {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records what the client would send and answers with a canned status.
class RecordingHttp final : public platform::HttpClient {
 public:
  // Each request is copied into sent before the answer goes back, so tests read the URL, headers
  // and timeout from sent.back(); the answer echoes the request's URL.
  platform::Result<platform::HttpResponse> send(const platform::HttpRequest& request) override {
    sent.push_back(request);
    return platform::HttpResponse{status, {}, body, request.url};
  }
  std::vector<platform::HttpRequest> sent;
  // Tests change status and body between sends to script the next answer.
  int status = 200;
  std::string body = "{}";
};

TEST(ForgejoClientPaths, ExactlyOneSlashAroundApiRootAndEverySegmentEscaped) {
  auto http = std::make_shared<RecordingHttp>();
  // A base with one or three trailing slashes collapses, leaving exactly one slash before api/v1.
  for (const char* base : {"https://f.example", "https://f.example/", "https://f.example///"}) {
    SCOPED_TRACE(base);
    auto forge = ForgejoClient::atBaseURL(base, "t", http);
    ASSERT_TRUE(forge->send({.path = {"repos", "o", "r"}}));
    EXPECT_EQ(http->sent.back().url, "https://f.example/api/v1/repos/o/r");
  }
  // The host form takes the host as it is.
  ASSERT_TRUE(ForgejoClient("f.example:8443", "o/r", "t", http).send({.path = {"version"}}));
  EXPECT_EQ(http->sent.back().url, "https://f.example:8443/api/v1/version");

  auto forge = ForgejoClient::atBaseURL("https://f.example", "t", http);
  struct Case {
    const char* name;
    ForgejoPath path;
    ForgejoQuery query;
    const char* url;
  };
  // Plain segments percent-encode / ? = # and space, and integer segments print as decimal,
  // negative ones too. fileName segments keep + @ ; = , $ : & as they are but still escape space,
  // ? and /. Query pairs keep their order, with space as + and / & = escaped. Each byte above
  // ASCII becomes an uppercase %XX.
  const Case cases[] = {
      {"a name stays one segment",
       {"users", "../../admin/users?x=1#y", "tokens"},
       {},
       "https://f.example/api/v1/users/..%2F..%2Fadmin%2Fusers%3Fx%3D1%23y/tokens"},
      {"numbers", {"issues", std::int64_t{42}, -7}, {}, "https://f.example/api/v1/issues/42/-7"},
      {"a file name keeps what the forge was always sent",
       {"workflows", PathSegment::fileName("a+b@c;d=e,f$g:h&i j?k/l.yml")},
       {},
       "https://f.example/api/v1/workflows/a+b@c;d=e,f$g:h&i%20j%3Fk%2Fl.yml"},
      {"query names and values escaped, in order",
       {"runs"},
       {{"ref", "refs/heads/a b&c=d"}, {"l i", "50"}},
       "https://f.example/api/v1/runs?ref=refs%2Fheads%2Fa+b%26c%3Dd&l+i=50"},
      {"non-ASCII bytes", {"users", "j\xc3\xb8rn"}, {}, "https://f.example/api/v1/users/j%C3%B8rn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through send with the default rule, and RecordingHttp answers 200, so every
    // send here succeeds.
    ASSERT_TRUE(forge->send({.path = c.path, .query = c.query}));
    EXPECT_EQ(http->sent.back().url, c.url);
  }

  // Segments that would move the request elsewhere never leave the client.
  http->sent.clear();
  // An empty segment, "." or ".." would change the path the server resolves, so send fails and
  // quotes the segment, for text and fileName segments alike.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    auto refused = forge->send({.path = {"repos", "o", bad, "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid path segment \"" + std::string(bad) + "\"");
    auto file = forge->send({.path = {"workflows", PathSegment::fileName(bad)}});
    EXPECT_FALSE(file);
  }
  // A request with no segments at all also fails, and sent staying empty proves that none of these
  // reached the HTTP client.
  EXPECT_FALSE(forge->send({}));
  EXPECT_TRUE(http->sent.empty());
}

TEST(RepoPath, TwoSegmentsForWhatIsRepoReferenceAcceptsAndNothingElse) {
  // repoPath puts "repos" first, splits owner/name into two segments and appends the rest; the
  // number 3 becomes the text "3".
  auto path = repoPath("Own-er_1/na.me", {"issues", 3});
  ASSERT_TRUE(path) << path.error().message();
  std::vector<std::string> texts;
  for (const PathSegment& segment : *path) texts.push_back(segment.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"repos", "Own-er_1", "na.me", "issues", "3"}));

  // Each rejected form fails both isRepoReference and repoPath: missing or extra parts, dot
  // segments, a space, %, ?, # and non-ASCII bytes.
  for (const char* bad : {"", "o", "o/", "/r", "o/r/x", "o/..", "./r", "o r/x", "o/r%2F", "o/r?x",
                          "o/r#", "o/\xc3\xb8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isRepoReference(bad));
    auto refused = repoPath(bad);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith("repository \""));
    EXPECT_THAT(refused.error().message(), HasSubstr("\" is not owner/name"));
  }
}

// Each status rule over the statuses that tell them apart.
TEST(ForgejoClientPaths, SendToRepoPutsTheClientsRepositoryFirstOrRefusesBeforeSending) {
  auto http = std::make_shared<RecordingHttp>();
  // This overload takes the client's own repository; sendToRepo places repos/o/r before the given
  // segments and the query after them.
  ASSERT_TRUE(ForgejoClient::atBaseURL("https://f.example", "o/r", "t", http)
                  ->sendToRepo({.query = {{"limit", "1"}}}, {"pulls", 7}));
  EXPECT_EQ(http->sent.back().url, "https://f.example/api/v1/repos/o/r/pulls/7?limit=1");

  const std::size_t before = http->sent.size();
  // A malformed repository, whether empty, one part, three parts or a dot owner, is refused at the
  // sendToRepo call, and the unchanged count shows nothing was sent.
  for (const char* repo : {"", "o", "o/r/x", "../r"}) {
    SCOPED_TRACE(repo);
    auto refused =
        ForgejoClient::atBaseURL("https://f.example", repo, "t", http)->sendToRepo({}, {"pulls"});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("is not owner/name"));
  }
  EXPECT_EQ(http->sent.size(), before);
}

TEST(ForgejoClientStatusRules, EachRuleFailsWhereItSaysWithItsWording) {
  auto http = std::make_shared<RecordingHttp>();
  // The body has spaces and newlines around its text, so the table shows which rule trims it.
  http->body = " \n not here \n";
  auto forge = ForgejoClient::atBaseURL("https://f.example", "t", http);
  struct Case {
    StatusRule rule;
    int status;
    const char* error;  // empty: the answer comes back
  };
  // FailFrom300 fails from 300 up with a "Forgejo returned" prefix and a trimmed body. FailFrom400
  // lets 3xx through and fails from 400 up with the body exactly as received. NotJudged passes
  // every status back, even 500.
  const Case cases[] = {
      {StatusRule::FailFrom300, 200, ""},
      {StatusRule::FailFrom300, 299, ""},
      {StatusRule::FailFrom300, 300, "Forgejo returned HTTP 300: not here"},
      {StatusRule::FailFrom300, 404, "Forgejo returned HTTP 404: not here"},
      {StatusRule::FailFrom400, 302, ""},
      {StatusRule::FailFrom400, 399, ""},
      {StatusRule::FailFrom400, 400, "HTTP 400:  \n not here \n"},
      {StatusRule::FailFrom400, 503, "HTTP 503:  \n not here \n"},
      {StatusRule::NotJudged, 201, ""},
      {StatusRule::NotJudged, 422, ""},
      {StatusRule::NotJudged, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.rule)) + " " + std::to_string(c.status));
    http->status = c.status;
    auto answer = forge->send({.path = {"x"}, .status = c.rule});
    // judge is static and works on a bare response, and it must agree with send on whether the
    // same status passes.
    EXPECT_EQ(ForgejoClient::judge({c.status, {}, http->body, ""}, c.rule).has_value(),
              answer.has_value());
    // An empty error text marks a case that must pass with its status and body untouched.
    if (*c.error == '\0') {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, http->body);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
  // A request that names no rule fails closed.
  http->status = 500;
  // Leaving the rule out is not the same as NotJudged: a 500 still fails.
  EXPECT_FALSE(forge->send({.path = {"x"}}));
}

TEST(ForgejoClientRequests, GetSendsTokenAndJudgesTheStatus) {
  // The client is given a null HTTP client, yet requests still reach the fake server, so it sends
  // through one of its own.
  FakeHttpServer forge;
  forge.on("GET", "/api/v1/repos/o/r", {.status = 200, .body = R"({"id":1})"});
  forge.on("GET", "/api/v1/repos/o/missing", {.status = 404, .body = "\n  not found \n"});
  auto client = ForgejoClient::atBaseURL(forge.url() + "//", "sekrit", nullptr);
  auto answer = client->send({.path = {"repos", "o", "r"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, R"({"id":1})");
  auto sent = forge.requests("GET", "/api/v1/repos/o/r");
  ASSERT_EQ(sent.size(), 1u);
  // A GET with no body carries the token and Accept but no Content-Type header.
  EXPECT_EQ(sent[0].header("Authorization"), "token sekrit");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "");

  // withToken yields a client that sends the other token. The 404 under the default rule reads
  // like FailFrom300, with the body trimmed.
  auto missing = client->withToken("t")->send({.path = {"repos", "o", "missing"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Forgejo returned HTTP 404: not found");
  EXPECT_EQ(forge.requests("GET", "/api/v1/repos/o/missing").at(0).header("Authorization"),
            "token t");
}

TEST(ForgejoClientRequests, BodiesGoWithTheirContentTypeAndTheStatusToTheCaller) {
  FakeHttpServer forge;
  forge.on("POST", "/api/v1/repos/o/r/pulls", {.status = 422, .body = "already exists"});
  forge.on("PATCH", "/api/v1/repos/o/r/pulls/3", {.status = 201, .body = "{}"});
  // The routes answer 422, 201 and 404, and under NotJudged each comes back as an answer for the
  // caller to inspect.
  forge.on("GET", "/api/v1/users/u", {.status = 404});
  auto client = ForgejoClient::atBaseURL(forge.url() + "/", "t", nullptr);
  auto posted = client->send({.method = "POST",
                              .path = {"repos", "o", "r", "pulls"},
                              .body = R"({"title":"x"})",
                              .status = StatusRule::NotJudged});
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(posted->status, 422);
  EXPECT_EQ(posted->body, "already exists");
  auto patched = client->send({.method = "PATCH",
                               .path = {"repos", "o", "r", "pulls", 3},
                               .body = R"({"state":"closed"})",
                               .status = StatusRule::NotJudged});
  ASSERT_TRUE(patched.has_value()) << patched.error().message();
  EXPECT_EQ(patched->status, 201);
  // An empty body still says what it is.
  auto looked = client->send({.path = {"users", "u"}, .body = "", .status = StatusRule::NotJudged});
  ASSERT_TRUE(looked.has_value()) << looked.error().message();
  EXPECT_EQ(looked->status, 404);
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "/api/v1/repos/o/r/pulls", R"({"title":"x"})"},
        std::tuple{"PATCH", "/api/v1/repos/o/r/pulls/3", R"({"state":"closed"})"},
        std::tuple{"GET", "/api/v1/users/u", ""}}) {
    SCOPED_TRACE(method);
    auto sent = forge.requests(method, path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, body);
    // None of these requests had a query, so nothing follows the path.
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].header("Authorization"), "token t");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
  }
}

TEST(ForgejoClientRequests, PasswordSignInReplacesTheToken) {
  auto http = std::make_shared<RecordingHttp>();
  auto forge = ForgejoClient::atBaseURL("https://f.example", "admin-tok", http);
  // Credentials of every length modulo 3, so each padding is seen.
  const std::pair<PasswordSignIn, const char*> cases[] = {
      {{"a", "b"}, "Basic YTpi"},
      {{"a", "bc"}, "Basic YTpiYw=="},
      {{"ab", "cd"}, "Basic YWI6Y2Q="},
      {{"claude-qel-1", "pässword"}, "Basic Y2xhdWRlLXFlbC0xOnDDpHNzd29yZA=="},
  };
  // Basic is base64 of the user, a colon and the password: "a:b" is three bytes and needs no
  // padding, "a:bc" is four and ends in ==, and "ab:cd" is five and ends in =. The last case
  // carries non-ASCII bytes in the password.
  for (const auto& [signIn, want] : cases) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(forge->send({.path = {"x"}, .signIn = signIn}));
    EXPECT_EQ(platform::headerValue(http->sent.back().headers, "Authorization"), want);
  }
  // A sign-in lasts for one request only; the next request without signIn goes back to the token.
  ASSERT_TRUE(forge->send({.path = {"x"}}));
  EXPECT_EQ(platform::headerValue(http->sent.back().headers, "Authorization"), "token admin-tok");
}

TEST(ForgejoClientRequests, TransportFailureIsReturnedUnchanged) {
  // freePort gives a port with no listener, so the connection is refused. The error names the
  // method and the full URL and comes back without extra wrapping.
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::freePort());
  auto body = ForgejoClient::atBaseURL(base, "t", nullptr)->send({.path = {"version"}});
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().message(), StartsWith("Get \"" + base + "/api/v1/version\": "));
  EXPECT_THAT(body.error().message(), HasSubstr("connection refused"));
}

// A request's own limit wins over its HTTP client's; without one the HTTP
// client's applies, and every HTTP client the forge code makes has one.
TEST(ForgejoClientLimits, ARequestLimitOrTheClientsEndsAWaitForASilentForge) {
  FakeHttpServer forge;
  forge.on("GET", "/api/v1/silent", {.delay = std::chrono::seconds(20)});
  auto unlimited =
      ForgejoClient::atBaseURL(forge.url(), "t", std::make_shared<platform::NetHttpClient>());
  const auto start = std::chrono::steady_clock::now();
  // This HTTP client has no limit of its own, so only the request's 300 ms stops the 20 s wait.
  auto own = unlimited->send({.path = {"silent"}, .limit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "Get \"" + forge.url() +
                                       "/api/v1/silent\": timeout: no complete answer within "
                                       "300ms");
  auto limited = ForgejoClient::atBaseURL(
      forge.url(), "t", std::make_shared<platform::NetHttpClient>(std::chrono::milliseconds(200)));
  // There is no request limit here, so the HTTP client's 200 ms ends the wait; the 10 s bound over
  // both calls shows neither waited out the delay.
  auto clients = limited->send({.path = {"silent"}});
  ASSERT_FALSE(clients);
  EXPECT_THAT(clients.error().message(), HasSubstr("within 200ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto http = std::make_shared<RecordingHttp>();
  auto recorded = ForgejoClient::atBaseURL("https://f.example", "t", http);
  ASSERT_TRUE(recorded->send({.path = {"x"}}));
  // RecordingHttp only sees the limit passed along: unset stays unset, and 15 s arrives as 15000
  // ms in the request's timeout.
  EXPECT_FALSE(http->sent.back().timeout.has_value());
  ASSERT_TRUE(recorded->send({.path = {"x"}, .limit = std::chrono::seconds(15)}));
  EXPECT_EQ(http->sent.back().timeout, std::chrono::milliseconds(15000));
}

TEST(PostComment, PostsTheBodyAndReturnsTheNewId) {
  FakeHttpServer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments",
           {.status = 201, .body = R"({"id": 9001, "body": "x"})"});
  auto client = ForgejoClient::atBaseURL(forge.url() + "///", "tk", nullptr);
  // The text goes out as JSON with a "body" field, and the id is read from the 201 answer; the
  // quotes, angle brackets, ampersand and newline test the JSON encoding.
  auto id = client->postCommentReadingID("o/r", 42, "fixed <b> & \"quoted\"\n");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, 9001);
  auto sent = forge.requests("POST", "/api/v1/repos/o/r/issues/42/comments");
  ASSERT_EQ(sent.size(), 1u);
  // The sent body is parsed back rather than compared as text, so any valid JSON escaping passes.
  auto decoded = platform::parse(sent[0].body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (platform::Json{{"body", "fixed <b> & \"quoted\"\n"}}));
  EXPECT_EQ(sent[0].header("Authorization"), "token tk");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST(PostComment, FailingStatusUnreadableAnswerAndUnnamedRepository) {
  FakeHttpServer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/1/comments", {.status = 403, .body = " forbidden\n"});
  forge.on("POST", "/api/v1/repos/o/r/issues/2/comments", {.status = 201, .body = "<html>"});
  auto client = ForgejoClient::atBaseURL(forge.url(), "t", nullptr);
  // A 403 fails with the trimmed body, and a 201 whose body is not JSON fails while the id is
  // being read.
  auto denied = client->postCommentReadingID("o/r", 1, "x");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "Forgejo returned HTTP 403: forbidden");
  auto garbled = client->postCommentReadingID("o/r", 2, "x");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_THAT(garbled.error().message(), StartsWith("parsing response: "));

  const std::size_t before = forge.requests().size();
  // Text that would add segments, climb with "..", or name only an owner is refused by postComment
  // before any request, which the unchanged request count confirms.
  for (const char* repo : {"o/r/issues/2/comments?x=", "../admin/users", "o"}) {
    SCOPED_TRACE(repo);
    auto refused = client->postComment(repo, 1, "x");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("is not owner/name"));
  }
  EXPECT_EQ(forge.requests().size(), before);
}

// The commands that once waited on a silent forge for ever now give up
// within their client's limit (kForgejoDefaultLimit for the client they
// make; a short one here).
TEST(ForgejoClientLimits, ReadsAndCommentsGiveUpOnASilentForge) {
  FakeHttpServer forge;
  forge.on("GET", "/api/v1/repos/o/r/issues/5", {.delay = std::chrono::seconds(20)});
  forge.on("GET", "/api/v1/repos/o/r/issues", {.delay = std::chrono::seconds(20)});
  forge.on("POST", "/api/v1/repos/o/r/issues/5/comments", {.delay = std::chrono::seconds(20)});
  forge.on("GET", "/api/v1/repos/o/r/actions/runs", {.delay = std::chrono::seconds(20)});
  // One 250 ms HTTP client is shared by four commands whose routes each hang for 20 s.
  auto http = std::make_shared<platform::NetHttpClient>(std::chrono::milliseconds(250));
  auto client = ForgejoClient::atBaseURL(forge.url(), "o/r", "t", http);
  const auto start = std::chrono::steady_clock::now();
  std::vector<platform::Status> outcomes;
  // keep turns each differently typed result into a Status, so all four outcomes are checked in
  // one loop.
  auto keep = [&](const auto& result) {
    if (result) {
      outcomes.emplace_back();
    } else {
      outcomes.push_back(platform::fail(result.error()));
    }
  };
  keep(getIssue(*client, 5));
  keep(listIssues(*client, "open"));
  keep(client->postCommentReadingID("o/r", 5, "x"));
  keep(runsForBranch(*client, "main"));
  // Together the four calls finish well under 10 s, so each gave up at the client's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (const platform::Status& outcome : outcomes) {
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message(), HasSubstr("timeout: no complete answer within 250ms"));
  }
}

// The CI commands' client speaks HTTPS only; the test CA is trusted through
// SSL_CERT_FILE.
class ForgejoClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the CA first, then SSL_CERT_FILE pointing at its file,
  // then the TLS server that uses it. Teardown runs in reverse order.
  testing::TestCa ca_;
  testing::ScopedEnv certFile_{"SSL_CERT_FILE", ca_.caFile()};
  FakeHttpServer forge_{FakeHttpServer::Tls{ca_}};
};

TEST_F(ForgejoClientTest, ReadsJudgedFrom400DecodeAnyStatusBelow) {
  forge_.on("GET", "/api/v1/repos/o/r/actions/tasks", {.status = 200, .body = R"({"total":2})"});
  forge_.on("GET", "/api/v1/repos/o/r/moved", {.status = 302, .body = R"([1])"});  // no Location
  // This constructor takes host:port and a repository and speaks HTTPS; readRepoJSON puts
  // repos/o/r before the given segments.
  ForgejoClient client(forge_.hostPort(), "o/r", "tok");
  auto tasks = readRepoJSON(client, {"actions", "tasks"});
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
  EXPECT_EQ((*tasks)["total"], 2);
  EXPECT_EQ(forge_.requests().at(0).header("Authorization"), "token tok");
  EXPECT_EQ(forge_.requests().at(0).header("Accept"), "application/json");
  // readRepoJSON judges from 400, so a 302 without Location is not followed and its body [1] is
  // decoded.
  auto moved = readRepoJSON(client, {"moved"});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, platform::Json::array({1}));
}

TEST_F(ForgejoClientTest, ReadFailuresKeepTheBodyAsReceived) {
  forge_.on("GET", "/api/v1/repos/o/r/gone", {.status = 404, .body = " not here\n"});
  forge_.on("GET", "/api/v1/repos/o/r/garbled", {.status = 200, .body = "{"});
  ForgejoClient client(forge_.hostPort(), "o/r", "tok");
  auto gone = readRepoJSON(client, {"gone"});
  ASSERT_FALSE(gone.has_value());
  // Failures use the FailFrom400 wording and keep the body with its leading space and trailing
  // newline.
  EXPECT_EQ(gone.error().message(), "HTTP 404:  not here\n");
  auto garbled = readRepoJSON(client, {"garbled"});
  ASSERT_FALSE(garbled.has_value());
  // A 200 whose body is a lone brace fails in the JSON parser, and the parser's message is kept.
  EXPECT_THAT(garbled.error().message(), HasSubstr("unexpected end of input"));

  ::unsetenv("SSL_CERT_FILE");  // without the test CA the server is not trusted
  ForgejoClient untrusting(forge_.hostPort(), "o/r", "tok");
  EXPECT_FALSE(readRepoJSON(untrusting, {"gone"}).has_value());
}

}  // namespace
}  // namespace tolvo
