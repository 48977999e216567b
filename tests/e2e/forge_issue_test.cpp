// issue view, issue list and comment through the built binary, against a fake
// HTTPS forge on 127.0.0.1 and real git checkouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/git_checkout.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

namespace tolvo::testing {
namespace {

using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

// API path of the issues of marrick/widgets, the repository that the fixture's origin remote
// names. Tests append "/N" for one issue or "/N/comments" for its comments.
const std::string kIssues = "/api/v1/repos/marrick/widgets/issues";

// Builds one issue the way the forge sends it. The id is 4000 plus the number, so issue 12 gets id
// 4012, and pull_request is null.
std::string issueJSON(int number, const std::string& title, const std::string& state,
                      const std::string& body, const std::string& login,
                      const std::string& createdAt) {
  // OrderedJson keeps the keys in the order written here. html_url always names marrick/widgets,
  // whichever repository was asked for. A printed URL therefore shows that it is copied from the
  // answer, not built from the request.
  platform::OrderedJson issue = {
      {"id", 4000 + number},
      {"number", number},
      {"title", title},
      {"state", state},
      {"body", body},
      {"user", {{"id", 3}, {"login", login}}},
      {"created_at", createdAt},
      {"html_url", "https://forge.example/marrick/widgets/issues/" + std::to_string(number)},
      {"pull_request", nullptr},
  };
  return platform::dump(issue);
}

// A comment carries only id, body, author login and creation time. Its user object has no id.
std::string commentJSON(int id, const std::string& body, const std::string& login,
                        const std::string& createdAt) {
  platform::OrderedJson comment = {
      {"id", id}, {"body", body}, {"user", {{"login", login}}}, {"created_at", createdAt}};
  return platform::dump(comment);
}

// Each test gets its own CA, a TLS fake forge whose certificate comes from that CA, a git
// checkout, and a directory outside any repository.
class IssueCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The origin URL points at the fake forge. A command run in the checkout without a repository
    // argument therefore resolves to marrick/widgets.
    ASSERT_TRUE(checkout_.git({"remote", "add", "origin", forge_.url() + "/marrick/widgets.git"}));
  }

  // tolvo pointed at the fake forge with a token in FORGEJO_TOKEN, run in
  // the checkout unless `workDir` says otherwise; `env` adds or replaces.
  RunResult tolvo(const std::vector<std::string>& args, const Env& env = {},
                  std::optional<std::string> stdinData = std::nullopt, std::string workDir = "") {
    RunOptions options;
    // SSL_CERT_FILE names the test CA's file, so the binary can verify the fake forge's TLS
    // certificate.
    options.env = {{"TOLVO_SITE_FORGEJO_HOST", forge_.hostPort()},
                   {"SSL_CERT_FILE", ca_.caFile()},
                   {"FORGEJO_TOKEN", "tok"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stdinData = std::move(stdinData);
    // An empty workDir means the checkout. Runs that must find no repository pass outside_.path()
    // instead.
    options.workDir = workDir.empty() ? checkout_.path() : workDir;
    return runTolvo(args, options);
  }

  // ca_ is declared before forge_ because forge_'s initializer reads it, and members are built in
  // declaration order.
  TestCa ca_;
  FakeHttpServer forge_{FakeHttpServer::Tls{ca_}};
  GitCheckout checkout_;
  // A temporary directory with no git repository, for runs where the remote lookup must fail.
  TempDir outside_{"tolvo-no-git"};
};

// The issue line keeps only the date, in the issue's own -05:00 offset. So 23:30 on 1 March prints
// 2026-03-01, not the UTC 2 March. Comment lines keep date, hours and minutes in their own
// offsets: 09:10:59+09:30 prints 09:10, with the seconds cut rather than rounded.
TEST_F(IssueCommandsTest, ViewPrintsTheIssueInItsOwnOffsetThenItsComments) {
  forge_.on("GET", kIssues + "/12",
            {.body = issueJSON(12, "Parser drops <tags>", "open", "Steps:\n1. run it", "ana",
                               "2026-03-01T23:30:00-05:00")});
  forge_.on("GET", kIssues + "/12/comments",
            {.body = "[" + commentJSON(5, "Seen it.", "bo", "2026-03-02T04:05:06Z") + "," +
                     commentJSON(6, "", "cy", "2026-03-02T09:10:59+09:30") + "]"});
  // A leading "+" is accepted: "+12" asks for issue 12, as the request path below shows.
  RunResult r = tolvo({"issue", "view", "+12", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // An empty comment body, like cy's, prints as an empty line. An empty issue body instead prints
  // a placeholder, as the next test shows.
  EXPECT_EQ(r.out,
            "# #12 Parser drops <tags> (open)\n"
            "\n"
            "@ana · 2026-03-01 · https://forge.example/marrick/widgets/issues/12\n"
            "\n"
            "Steps:\n1. run it\n"
            "\n---\n**@bo** · 2026-03-02 04:05\n\nSeen it.\n"
            "\n---\n**@cy** · 2026-03-02 09:10\n\n\n");
  EXPECT_EQ(r.err, "");
  // The issue is fetched first with no query, then its comments with limit=50. Both requests carry
  // the token header.
  auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kIssues + "/12");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].header("Authorization"), "token tok");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[1].path, kIssues + "/12/comments");
  EXPECT_EQ(requests[1].query, "limit=50");
  EXPECT_EQ(requests[1].header("Authorization"), "token tok");
}

TEST_F(IssueCommandsTest, ViewWithARepositoryArgumentNeedsNoCheckout) {
  forge_.on("GET", "/api/v1/repos/marrick/tools/issues/7",
            {.body = issueJSON(7, "Empty", "closed", "", "bo", "2026-01-02T03:04:05Z")});
  // The positional owner/name wins over --repo, so the request goes to marrick/tools, not
  // other/repo. Running in outside_ shows that no git lookup happens when the repository is given.
  RunResult r = tolvo({"issue", "view", "marrick/tools", "7", "--repo", "other/repo"}, {},
                      std::nullopt, outside_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The URL line comes from the answer's html_url, which still names marrick/widgets. An empty
  // body prints "_(no body)_".
  EXPECT_EQ(r.out,
            "# #7 Empty (closed)\n\n"
            "@bo · 2026-01-02 · https://forge.example/marrick/widgets/issues/7\n\n"
            "_(no body)_\n");
  ASSERT_EQ(forge_.requests().size(), 1u);  // no comments unless asked
}

// Every case is refused before a token is looked up (there is none) or a
// request made; a bad repository is found before a bad number.
TEST_F(IssueCommandsTest, BadNumbersAndRepositoriesAreRefusedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Refused as numbers: zero, letters, a sign, a fraction, a leading space, and a 20-digit value
  // too large for an integer. "--" stops "-3" being read as a flag. In "bad" with "0", both parts
  // are wrong and the repository error is reported. Repositories containing '?', '#', '..', a
  // third segment or a space are refused. The last case passes three positional arguments where at
  // most two are allowed.
  const Case cases[] = {
      {{"issue", "view", "0"}, "issue must be a positive integer, got \"0\""},
      {{"issue", "view", "x12"}, "issue must be a positive integer, got \"x12\""},
      {{"issue", "view", "--", "-3"}, "issue must be a positive integer, got \"-3\""},
      {{"issue", "view", "1.5"}, "issue must be a positive integer, got \"1.5\""},
      {{"issue", "view", " 4"}, "issue must be a positive integer, got \" 4\""},
      {{"issue", "view", "99999999999999999999"},
       "issue must be a positive integer, got \"99999999999999999999\""},
      {{"comment", "12x", "--body", "b"}, "issue must be a positive integer, got \"12x\""},
      {{"comment", "marrick/widgets", "", "--body", "b"},
       "issue must be a positive integer, got \"\""},
      {{"issue", "view", "marrick", "3"}, "repo must be in owner/name form, got \"marrick\""},
      {{"issue", "view", "a/b/c", "3"}, "repo must be in owner/name form, got \"a/b/c\""},
      {{"issue", "view", "bad", "0"}, "repo must be in owner/name form, got \"bad\""},
      {{"issue", "view", "3", "--repo", "../admin"},
       "repo must be in owner/name form, got \"../admin\""},
      {{"issue", "list", "--repo", "o/r?type=pulls"},
       "repo must be in owner/name form, got \"o/r?type=pulls\""},
      {{"comment", "o/r#x", "3", "--body", "b"}, "repo must be in owner/name form, got \"o/r#x\""},
      {{"comment", "o /r", "3", "--body", "b"}, "repo must be in owner/name form, got \"o /r\""},
      {{"issue", "view", "1", "2", "3"}, "accepts between 1 and 2 arg(s), received 3"},
  };
  // All cases share one forge, so the emptiness check after the loop covers every case at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    expectFailure(tolvo(c.args, {{"FORGEJO_TOKEN", ""}}), c.error);
  }
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(IssueCommandsTest, ListPrintsATableWithTitlesCutByBytes) {
  // 60 bytes is over the 49-byte title column, so it is cut to 46 bytes plus "...", 49 in all.
  const std::string title60 = std::string(50, 'a') + "0123456789";
  // Exactly 49 bytes fits the column and is printed whole.
  const std::string title49(49, 'b');
  // The cut counts bytes, not characters. The first 46 bytes are the 45 'c's plus the first byte
  // of the two-byte sequence, and that lone byte is printed before "...".
  const std::string accented = std::string(45, 'c') + "\xC3\xA9" + "dddd";  // 51 bytes
  forge_.on("GET", kIssues,
            {.body = "[" + issueJSON(101, title60, "open", "", "ana", "2026-01-01T00:00:00Z") +
                     "," + issueJSON(7, title49, "open", "x", "bo", "2026-01-01T00:00:00Z") + "," +
                     issueJSON(1234567, accented, "closed", "", "cy", "2026-01-01T00:00:00Z") +
                     "," + issueJSON(8, "Short", "open", "", "dee", "2026-01-01T00:00:00Z") + "]"});
  // "ls" is accepted for list.
  RunResult r = tolvo({"issue", "ls"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Columns: INDEX is padded to 6 plus a space, STATE to 10 plus a space, TITLE to 49 plus two
  // spaces, then AUTHOR. "TITLE" plus 46 spaces is 51, which is 49 + 2. The 7-digit 1234567
  // overruns its column and shifts the rest of its row one place right instead of being cut. The
  // rule under the header is 90 dashes.
  EXPECT_EQ(r.out, "INDEX  STATE      TITLE" + std::string(46, ' ') + "AUTHOR\n" +
                       std::string(90, '-') + "\n" +                                 //
                       "101    open       " + std::string(46, 'a') + "...  ana\n" +  //
                       "7      open       " + title49 + "  bo\n" +                   //
                       "1234567 closed     " + std::string(45, 'c') + "\xC3...  cy\n" +
                       "8      open       Short" + std::string(46, ' ') + "dee\n");
  ASSERT_EQ(forge_.requests().size(), 1u);
  // With no flags, the query asks for issues only, state open, limit 50.
  EXPECT_EQ(forge_.requests()[0].query, "type=issues&state=open&limit=50");
  EXPECT_EQ(forge_.requests()[0].header("Authorization"), "token tok");
}

TEST_F(IssueCommandsTest, ListStateIsSentAsAValueAndAnEmptyListSaysSo) {
  forge_.on("GET", kIssues, {.body = "[]"});
  // This repository answers "null", which the command treats like an empty list.
  forge_.on("GET", "/api/v1/repos/marrick/empty/issues", {.body = "null"});
  // The state is sent percent-encoded as a single value. "open&type=pulls" becomes
  // open%26type%3Dpulls and adds no second type parameter. The last case uses the default state
  // against marrick/empty.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"issue", "list", "--state", "all"}, "type=issues&state=all&limit=50"},
      {{"issue", "list", "--state", "closed"}, "type=issues&state=closed&limit=50"},
      {{"issue", "list", "--state", "open&type=pulls"},
       "type=issues&state=open%26type%3Dpulls&limit=50"},
      {{"issue", "list", "--repo", "marrick/empty"}, "type=issues&state=open&limit=50"},
  };
  for (const auto& [args, query] : cases) {
    SCOPED_TRACE(query);
    // Requests are cleared per case, so the count and query checks see only this run.
    forge_.clearRequests();
    RunResult r = tolvo(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No issues found.\n");
    ASSERT_EQ(forge_.requests().size(), 1u);
    EXPECT_EQ(forge_.requests()[0].query, query);
  }
}

// Each forge answer that cannot be used ends the command with exit status 1,
// its error, and nothing on standard output.
TEST_F(IssueCommandsTest, UnusableAnswersFailWithTheirReason) {
  // A 20000-byte error body is echoed whole in the error; only its trailing newline is dropped.
  const std::string longBody(20000, 'x');
  struct Case {
    std::string method;
    std::string path;
    FakeAnswer answer;
    std::vector<std::string> args;
    std::string error;
  };
  // Error bodies lose surrounding white space: " Not Found \n" gives "Not Found", and an empty
  // body leaves the message ending in ": ". JSON problems are reported under "parsing response":
  // no number, a number sent as a string, a created_at not in RFC 3339 form, an array where one
  // issue is expected, and an object where a list is expected. For comment, 403 is an HTTP error,
  // and even a 201 needs a JSON answer with an id.
  const Case cases[] = {
      {"GET",
       kIssues + "/1",
       {.status = 404, .body = " Not Found \n"},
       {"issue", "view", "1"},
       "Forgejo returned HTTP 404: Not Found"},
      {"GET",
       kIssues + "/2",
       {.status = 500},
       {"issue", "view", "2"},
       "Forgejo returned HTTP 500: "},
      {"GET",
       kIssues + "/3",
       {.body = "<html>gateway</html>"},
       {"issue", "view", "3"},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"GET",
       kIssues + "/4",
       {.body = "{}"},
       {"issue", "view", "4"},
       "parsing response: issue without a number"},
      {"GET",
       kIssues + "/5",
       {.body = R"({"number":"5"})"},
       {"issue", "view", "5"},
       "parsing response: json: cannot unmarshal string into member \"number\" of type integer"},
      {"GET",
       kIssues + "/6",
       {.body = R"({"number":6,"created_at":"yesterday"})"},
       {"issue", "view", "6"},
       "parsing response: parsing time \"yesterday\": not in the form "
       "2006-01-02T15:04:05Z07:00"},
      {"GET",
       kIssues + "/8",
       {.body = R"([{"number":8}])"},
       {"issue", "view", "8"},
       "parsing response: json: cannot unmarshal array into an object"},
      {"GET",
       "/api/v1/repos/o/long/issues",
       {.status = 502, .body = longBody + "\n"},
       {"issue", "list", "--repo", "o/long"},
       "Forgejo returned HTTP 502: " + longBody},
      {"GET",
       "/api/v1/repos/o/obj/issues",
       {.body = R"({"number":1})"},
       {"issue", "list", "--repo", "o/obj"},
       "parsing response: json: cannot unmarshal object into a list"},
      // The first issue is fine, yet no half table is printed.
      {"GET",
       "/api/v1/repos/o/half/issues",
       {.body = R"([{"number":1,"title":"ok"},{"title":"?"}])"},
       {"issue", "list", "--repo", "o/half"},
       "parsing response: issue without a number"},
      {"POST",
       kIssues + "/9/comments",
       {.status = 403, .body = "forbidden\n"},
       {"comment", "9", "--body", "b"},
       "Forgejo returned HTTP 403: forbidden"},
      {"POST",
       kIssues + "/10/comments",
       {.status = 201, .body = R"({"body":"b"})"},
       {"comment", "10", "--body", "b"},
       "parsing response: comment without an id"},
      {"POST",
       kIssues + "/11/comments",
       {.status = 201, .body = "created"},
       {"comment", "11", "--body", "b"},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 'c'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Answers accumulate on the shared forge. Each case uses its own path, so no earlier answer
    // serves a later case.
    forge_.on(c.method, c.path, c.answer);
    expectFailure(tolvo(c.args), c.error);
  }
}

TEST_F(IssueCommandsTest, CommentsFailureComesAfterTheIssueIsPrinted) {
  const std::string issue = issueJSON(3, "T", "open", "b", "ana", "2026-01-02T03:04:05Z");
  // What the issue alone prints: heading, author line, body. Each failing run must print exactly
  // this.
  const std::string printed =
      "# #3 T (open)\n\n@ana · 2026-01-02 · https://forge.example/marrick/widgets/issues/3\n\nb\n";
  forge_.on("GET", kIssues + "/3", {.body = issue});
  // Two answers are registered on the same comments path. The loop expects the first run to get
  // the 500 and the second the list: one answer per run, in the order registered.
  forge_.on("GET", kIssues + "/3/comments", {.status = 500, .body = "boom"});
  forge_.on("GET", kIssues + "/3/comments", {.body = R"([{"id":1},{"body":"no id"}])"});
  const char* errors[] = {
      "fetching comments: Forgejo returned HTTP 500: boom",
      "fetching comments: parsing response: comment without an id",
  };
  for (const char* error : errors) {
    SCOPED_TRACE(error);
    RunResult r = tolvo({"issue", "view", "3", "--comments"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, printed);  // no comment of a half-read list
    // Only the start of standard error is checked, so anything after the first error line is free.
    EXPECT_THAT(r.err, StartsWith("Error: " + std::string(error) + "\n"));
  }
}

TEST_F(IssueCommandsTest, UnreachableForgeNamesTheRequest) {
  // A port from freePort, where the test expects nothing to listen, so connecting is refused. The
  // error names the method and the full request URL, both for the GET of view and for the POST of
  // comment.
  const std::string host = "127.0.0.1:" + std::to_string(freePort());
  const Env env = {{"TOLVO_SITE_FORGEJO_HOST", host}};
  expectFailure(tolvo({"issue", "view", "3"}, env),
                "Get \"https://" + host +
                    "/api/v1/repos/marrick/widgets/issues/3\": connect: connection refused");
  expectFailure(tolvo({"comment", "3", "--body", "b"}, env),
                "Post \"https://" + host +
                    "/api/v1/repos/marrick/widgets/issues/3/comments\": connect: connection "
                    "refused");
}

TEST_F(IssueCommandsTest, CommentPostsTheBodyAndPrintsOnlyTheNewId) {
  // Two answer shapes: one holds only an id, the other also a body that the command ignores.
  forge_.on("POST", kIssues + "/5/comments", {.status = 201, .body = R"({"id":9001})"});
  forge_.on("POST", "/api/v1/repos/marrick/tools/issues/6/comments",
            {.status = 201, .body = R"({"id":77,"body":"whatever"})"});
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdinData;
    std::string path;
    std::string sent;
    std::string printed;
  };
  const Case cases[] = {
      {{"comment", "5", "--body", "short note"},
       std::nullopt,
       kIssues + "/5/comments",
       R"({"body":"short note"})",
       "9001\n"},
      // Standard input byte for byte, the final line breaks included.
      {{"comment", "marrick/tools", "6", "--stdin"},
       "Line <1> & \"more\"\n\n",
       "/api/v1/repos/marrick/tools/issues/6/comments",
       R"({"body":"Line \u003c1\u003e \u0026 \"more\"\n\n"})",
       "77\n"},
      // White space alone is a body.
      {{"comment", "5", "--body", " \n"},
       std::nullopt,
       kIssues + "/5/comments",
       R"({"body":" \n"})",
       "9001\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Requests are cleared per case, since two cases post to the same path.
    forge_.clearRequests();
    RunResult r = tolvo(c.args, {}, c.stdinData);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.printed);
    ASSERT_EQ(forge_.requests().size(), 1u);
    const RecordedRequest sent = forge_.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.body, c.sent);
    EXPECT_EQ(sent.header("Authorization"), "token tok");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
  }
}

TEST_F(IssueCommandsTest, CommentBodyMustComeFromExactlyOneSource) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdinData;
    std::string error;
  };
  // Giving both --stdin and --body is refused even when stdin has data. Empty stdin and no source
  // at all both give the empty-body error, though white space alone is accepted in the previous
  // test.
  const Case cases[] = {
      {{"comment", "5", "--stdin", "--body", "x"},
       "from stdin\n",
       "--body and --stdin are mutually exclusive"},
      {{"comment", "5", "--stdin"}, "", "comment body is empty; use --body or --stdin"},
      {{"comment", "5"}, std::nullopt, "comment body is empty; use --body or --stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    expectFailure(tolvo(c.args, {}, c.stdinData), c.error);
  }
  // Standard input that cannot be read.
  RunOptions options;
  // No SSL_CERT_FILE is set, because this run must fail before any request.
  options.env = {{"TOLVO_SITE_FORGEJO_HOST", forge_.hostPort()}, {"FORGEJO_TOKEN", "tok"}};
  options.workDir = checkout_.path();
  // The shell redirects standard input from "/" and execs the binary, which it receives as $0.
  // Reading stdin then fails because it is a directory.
  RunResult r =
      runProgram("/bin/sh", {"-c", "exec \"$0\" comment 5 --stdin < /", tolvoPath()}, options);
  expectFailure(r, "reading stdin: read /dev/stdin: is a directory");
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(IssueCommandsTest, RepositoryComesFromTheCheckoutsRemote) {
  // Any unregistered path answers "[]", so each inferred repository path gets an empty list and
  // the run succeeds.
  forge_.setDefault({.body = "[]"});
  // The repository is the last two path segments of the remote, for scp-like, ssh-with-port and
  // https forms. ".git" is dropped, the ssh port 2222 is ignored, and "group/sub/name.git" gives
  // sub/name.
  const std::pair<std::string, std::string> remotes[] = {
      {forge_.url() + "/marrick/widgets.git", "marrick/widgets"},
      {"git@127.0.0.1:team/tool.git", "team/tool"},
      {"ssh://git@127.0.0.1:2222/ops/deploy", "ops/deploy"},
      {"https://127.0.0.1/group/sub/name.git", "sub/name"},
  };
  for (const auto& [remote, repo] : remotes) {
    SCOPED_TRACE(remote);
    GitCheckout clone;
    ASSERT_TRUE(clone.git({"remote", "add", "origin", remote}));
    forge_.clearRequests();
    RunResult r = tolvo({"issue", "list"}, {}, std::nullopt, clone.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(forge_.requests().size(), 1u);
    EXPECT_EQ(forge_.requests()[0].path, "/api/v1/repos/" + repo + "/issues");
  }
  // Cleared so that the final emptiness check covers only the failing runs below.
  forge_.clearRequests();

  const std::string lead = "--repo not set and could not infer from git remote: ";
  GitCheckout noRemote;
  // A checkout with no origin makes git exit with status 2; a directory outside any repository
  // gives 128. Both are reported after the same lead text.
  expectFailure(tolvo({"issue", "list"}, {}, std::nullopt, noRemote.path()),
                lead + "git remote get-url origin: exit status 2");
  expectFailure(tolvo({"comment", "4", "--body", "b"}, {}, std::nullopt, outside_.path()),
                lead + "git remote get-url origin: exit status 128");
  // A remote that yields "../admin" meets the same owner/name check as an explicit repository.
  // "forge.example:tool" has no owner/name part, so it is refused as unparseable.
  const std::pair<std::string, std::string> unusable[] = {
      {"https://127.0.0.1/../admin", "repo must be in owner/name form, got \"../admin\""},
      {"forge.example:tool", "cannot parse repo from remote URL \"forge.example:tool\""},
  };
  for (const auto& [remote, error] : unusable) {
    SCOPED_TRACE(remote);
    GitCheckout odd;
    ASSERT_TRUE(odd.git({"remote", "add", "origin", remote}));
    expectFailure(tolvo({"issue", "view", "4"}, {}, std::nullopt, odd.path()), lead + error);
  }
  EXPECT_TRUE(forge_.requests().empty());
}

// A new user: no FORGEJO_TOKEN, a tea login for the forge, and a clone of
// one of its repositories; no flag at all.
TEST_F(IssueCommandsTest, NewUserWithATeaLoginListsTheIssuesOfTheClone) {
  forge_.on("GET", kIssues,
            {.body = "[" + issueJSON(3, "First", "open", "", "ana", "2026-01-01T00:00:00Z") + "]"});
  // A fresh HOME with no tea config yet, so the first run finds no token at all.
  TempDir home("tolvo-home");
  RunOptions options;
  // Unlike the fixture's helper, this env sets no FORGEJO_TOKEN.
  options.env = {{"TOLVO_SITE_FORGEJO_HOST", forge_.hostPort()}, {"SSL_CERT_FILE", ca_.caFile()}};
  options.workDir = checkout_.path();
  options.home = home.path();

  expectFailure(runTolvo({"issue", "list"}, options),
                "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(forge_.requests().empty());

  // The login's url is the fake forge's, so its token is the one sent to this host.
  home.write(".config/tea/config.yml",
             "logins:\n"
             "  - name: local\n"
             "    url: " +
                 forge_.url() +
                 "\n"
                 "    token: tea-tok\n"
                 "    default: true\n"
                 "    user: ana\n");
  RunResult r = runTolvo({"issue", "list"}, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Same column layout as the earlier table: a 49-byte title column and the author last.
  EXPECT_EQ(r.out, "INDEX  STATE      TITLE" + std::string(46, ' ') + "AUTHOR\n" +
                       std::string(90, '-') + "\n" + "3      open       First" +
                       std::string(46, ' ') + "ana\n");
  ASSERT_EQ(forge_.requests().size(), 1u);
  EXPECT_EQ(forge_.requests()[0].header("Authorization"), "token tea-tok");
}

}  // namespace
}  // namespace tolvo::testing
