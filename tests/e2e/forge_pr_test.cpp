// The pr commands through the built binary, against a fake HTTPS forge on
// 127.0.0.1 and real git checkouts.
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

using ::testing::EndsWith;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

// API path of marrick/widgets. Pull requests live under /pulls, while their comments are read
// under /issues.
const std::string kRepo = "/api/v1/repos/marrick/widgets";

// Builds one pull request answer. The id is 9000 plus the number, the author is slot-bot-2, the
// base is main and the head is the given branch. html_url always names marrick/widgets.
std::string prJSON(int number, const std::string& title, const std::string& state = "open",
                   const std::string& body = "", const std::string& head = "feat/x") {
  platform::OrderedJson pr = {
      {"id", 9000 + number},
      {"number", number},
      {"title", title},
      {"state", state},
      {"body", body},
      {"html_url", "https://forge.example/marrick/widgets/pulls/" + std::to_string(number)},
      {"user", {{"login", "slot-bot-2"}}},
      {"head", {{"ref", head}, {"sha", "abc"}}},
      {"base", {{"ref", "main"}}},
      {"created_at", "2026-02-03T04:05:06Z"},
      {"mergeable", true},
  };
  return platform::dump(pr);
}

class PrCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checkout gets an origin at the fake forge, a commit, and a new branch feat/parser. Runs
    // without --head therefore send feat/parser as the head.
    ASSERT_TRUE(checkout_.git({"remote", "add", "origin", forge_.url() + "/marrick/widgets.git"}));
    ASSERT_TRUE(checkout_.commit());
    ASSERT_TRUE(checkout_.git({"checkout", "-q", "-b", "feat/parser"}));
  }

  // tolvo pointed at the fake forge with a token in FORGEJO_TOKEN, run in
  // the checkout (on branch feat/parser) unless `workDir` says otherwise.
  RunResult tolvo(const std::vector<std::string>& args, const Env& env = {},
                  std::optional<std::string> stdinData = std::nullopt, std::string workDir = "",
                  std::string home = "") {
    RunOptions options;
    options.env = {{"TOLVO_SITE_FORGEJO_HOST", forge_.hostPort()},
                   {"SSL_CERT_FILE", ca_.caFile()},
                   {"FORGEJO_TOKEN", "tok"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stdinData = std::move(stdinData);
    options.workDir = workDir.empty() ? checkout_.path() : workDir;
    // home is passed through even when empty. Tests that need a tea or slot config pass a
    // temporary directory.
    options.home = std::move(home);
    return runTolvo(args, options);
  }

  // ca_ comes before forge_ because forge_'s initializer uses it and members are built in
  // declaration order.
  TestCa ca_;
  FakeHttpServer forge_{FakeHttpServer::Tls{ca_}};
  GitCheckout checkout_;
  TempDir outside_{"tolvo-no-git"};
};

// A new user: no FORGEJO_TOKEN, no slot, a tea login for the forge, a
// branch checked out; only the title is given.
TEST_F(PrCommandsTest, NewUserCreatesThePullRequestFromTheCurrentBranch) {
  forge_.on("POST", kRepo + "/pulls", {.status = 201, .body = prJSON(12, "T")});
  TempDir home("tolvo-home");
  home.write(".config/tea/config.yml",
             "logins:\n  - name: local\n    url: " + forge_.url() + "\n    token: tea-tok\n");
  // FORGEJO_TOKEN is set empty, which leaves the tea login's token to be sent.
  RunResult r = tolvo({"pr", "create", "--title", "T"}, {{"FORGEJO_TOKEN", ""}}, std::nullopt, "",
                      home.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The output is the created pull request's number, title and html_url, all taken from the
  // answer.
  EXPECT_EQ(r.out, "#12 T\nhttps://forge.example/marrick/widgets/pulls/12\n");
  ASSERT_EQ(forge_.requests().size(), 1u);
  const RecordedRequest sent = forge_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.query, "");
  // Base defaults to main, body to empty and head to the current branch. The keys come out in
  // alphabetical order.
  EXPECT_EQ(sent.body, R"({"base":"main","body":"","head":"feat/parser","title":"T"})");
  EXPECT_EQ(sent.header("Authorization"), "token tea-tok");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "application/json");
}

TEST_F(PrCommandsTest, CreateBodyTakesStdinThenFileThenFlag) {
  forge_.on("POST", kRepo + "/pulls", {.status = 201, .body = prJSON(3, "feat: x")});
  TempDir files("tolvo-body");
  files.write("body.md", "From <file>\n");
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> stdinData;
    std::string body;
  };
  // Precedence is --stdin, then --body-file, then --body; each case also passes the lower sources,
  // which are ignored. An empty stdin is accepted as an empty body here, unlike for comment.
  // Request bodies escape <, > and &.
  const Case cases[] = {
      {{"--stdin", "--body-file", files.file("body.md"), "--body", "flag"},
       "From stdin\n",
       R"(From stdin\n)"},
      {{"--body-file", files.file("body.md"), "--body", "flag"},
       std::nullopt,
       R"(From \u003cfile\u003e\n)"},
      {{"--body", "flag & more"}, std::nullopt, R"(flag \u0026 more)"},
      {{"--stdin"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    forge_.clearRequests();
    // --head and --repo remove any need for git, so the run happens in outside_.
    std::vector<std::string> args = {"pr",     "create", "--title", "feat: x", "--head",
                                     "feat/y", "--base", "develop", "--repo",  "marrick/widgets"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = tolvo(args, {}, c.stdinData, outside_.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(forge_.requests().size(), 1u);
    EXPECT_EQ(forge_.requests()[0].body,
              R"({"base":"develop","body":")" + c.body + R"(","head":"feat/y","title":"feat: x"})");
  }
}

TEST_F(PrCommandsTest, CreateFailures) {
  forge_.on("POST", kRepo + "/pulls",
            {.status = 422, .body = " {\"message\":\"head branch does not exist\"}\n"});
  // A path inside the temporary directory that is never written.
  const std::string missing = outside_.file("none.md");
  expectFailure(tolvo({"pr", "create", "--body", "b"}), "required flag(s) \"title\" not set");
  expectFailure(tolvo({"pr", "create", "--title", "T", "--body-file", missing}),
                "reading " + missing + ": open " + missing + ": no such file or directory");
  // With --repo but no --head, outside any repository the branch lookup fails with git's exit
  // status 128.
  expectFailure(tolvo({"pr", "create", "--title", "T", "--repo", "marrick/widgets"}, {},
                      std::nullopt, outside_.path()),
                "--head not set and could not determine current branch: exit status 128");
  EXPECT_TRUE(forge_.requests().empty());

  // A detached checkout is on no branch: the empty head goes to the forge,
  // whose refusal is the error.
  ASSERT_TRUE(checkout_.git({"checkout", "-q", "--detach"}));
  // The error body loses its leading space and trailing newline. The wording "create PR: HTTP N:"
  // differs from the "Forgejo returned" form used by view.
  expectFailure(tolvo({"pr", "create", "--title", "T"}),
                "create PR: HTTP 422: {\"message\":\"head branch does not exist\"}");
  ASSERT_EQ(forge_.requests().size(), 1u);
  EXPECT_EQ(forge_.requests()[0].body, R"({"base":"main","body":"","head":"","title":"T"})");

  // Only 201 means created.
  struct Case {
    FakeAnswer answer;
    std::string error;
  };
  // A 200 is refused even with a valid pull request in its body, and that body is quoted in the
  // error. A 201 must carry JSON with a number and an object-valued head.
  const Case cases[] = {
      {{.status = 200, .body = prJSON(4, "T")}, "create PR: HTTP 200: " + prJSON(4, "T")},
      {{.status = 500}, "create PR: HTTP 500: "},
      {{.status = 201, .body = "<html>"},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {{.status = 201, .body = R"({"title":"T"})"},
       "parsing response: pull request without a number"},
      {{.status = 201, .body = R"({"number":4,"head":"feat/x"})"},
       "parsing response: json: cannot unmarshal string into member \"head\" of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh forge per case, because the shared one already answers this path with 422.
    FakeHttpServer forge{FakeHttpServer::Tls{ca_}};
    forge.on("POST", kRepo + "/pulls", c.answer);
    // --head h is given because the checkout is detached at this point.
    expectFailure(tolvo({"pr", "create", "--title", "T", "--head", "h"},
                        {{"TOLVO_SITE_FORGEJO_HOST", forge.hostPort()}}),
                  c.error);
  }
}

TEST_F(PrCommandsTest, ListPrintsATableWithTitlesCutByBytes) {
  // 40 bytes exceeds the 39-byte title column and prints as 36 'a's plus "...". 39 bytes fits
  // exactly.
  const std::string title40(40, 'a');
  const std::string title39(39, 'b');
  forge_.on("GET", kRepo + "/pulls",
            {.body = "[" + prJSON(21, title40) + "," + prJSON(3, title39, "closed") + "]"});
  RunResult r = tolvo({"pr", "ls"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // "TITLE" plus 36 spaces is 41, which is 39 + 2. The last column is the html_url.
  EXPECT_EQ(r.out, "INDEX  STATE      TITLE" + std::string(36, ' ') + "URL\n" +
                       std::string(90, '-') + "\n" + "21     open       " + std::string(36, 'a') +
                       "...  https://forge.example/marrick/widgets/pulls/21\n" +
                       "3      closed     " + title39 +
                       "  https://forge.example/marrick/widgets/pulls/3\n");
  ASSERT_EQ(forge_.requests().size(), 1u);
  // Default state open with limit 20; the issue list uses 50.
  EXPECT_EQ(forge_.requests()[0].query, "state=open&limit=20");
  EXPECT_EQ(forge_.requests()[0].header("Authorization"), "token tok");

  forge_.clearRequests();
  forge_.on("GET", "/api/v1/repos/o/none/pulls", {.body = "[]"});
  r = tolvo({"pr", "list", "--state", "all", "--repo", "o/none"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No pull requests found.\n");
  EXPECT_EQ(forge_.requests().at(0).query, "state=all&limit=20");

  // The first entry is fine, but 2.5 is not an integer, so the whole list fails.
  forge_.on("GET", "/api/v1/repos/o/bad/pulls", {.body = R"([{"number":1},{"number":2.5}])"});
  expectFailure(tolvo({"pr", "list", "--repo", "o/bad"}),
                "parsing response: json: cannot unmarshal number 2.5 into member \"number\" of "
                "type integer");
}

TEST_F(PrCommandsTest, ViewPrintsBothBranchesAndTheComments) {
  forge_.on("GET", kRepo + "/pulls/7",
            {.body = prJSON(7, "Keep tags", "open", "Fixes #3.", "feat/parser")});
  forge_.on("GET", kRepo + "/issues/7/comments",
            {.body = R"([{"id":1,"body":"LGTM","user":{"login":"ana"},)"
                     R"("created_at":"2026-02-03T22:15:00-08:00"}])"});
  RunResult r = tolvo({"pr", "view", "7", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The branch arrow reads head.ref → base.ref. The comment time keeps its own -08:00 offset:
  // 22:15 is printed, not converted.
  EXPECT_EQ(r.out,
            "# #7 Keep tags (open)\n\n"
            "@slot-bot-2 · feat/parser → main · https://forge.example/marrick/widgets/pulls/7\n\n"
            "Fixes #3.\n"
            "\n---\n**@ana** · 2026-02-03 22:15\n\nLGTM\n");
  auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "");
  // Pull request comments are fetched from the issues comments path with limit=50.
  EXPECT_EQ(requests[1].path, kRepo + "/issues/7/comments");
  EXPECT_EQ(requests[1].query, "limit=50");
  EXPECT_EQ(requests[1].header("Authorization"), "token tok");

  forge_.on("GET", kRepo + "/pulls/8", {.body = prJSON(8, "Bare")});
  r = tolvo({"pr", "view", "8"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // An empty body prints the placeholder, as it does for issues.
  EXPECT_THAT(r.out, EndsWith("/pulls/8\n\n_(no body)_\n"));
}

TEST_F(PrCommandsTest, ViewFailures) {
  // The body "  not found\n" is trimmed to "not found".
  forge_.on("GET", kRepo + "/pulls/404", {.status = 404, .body = "  not found\n"});
  expectFailure(tolvo({"pr", "view", "404"}), "Forgejo returned HTTP 404: not found");
  forge_.on("GET", kRepo + "/pulls/5", {.body = "[]"});
  expectFailure(tolvo({"pr", "view", "5"}),
                "parsing response: json: cannot unmarshal array into an object");

  // The pull request is printed before its comments are fetched.
  forge_.on("GET", kRepo + "/pulls/6", {.body = prJSON(6, "T", "open", "b")});
  // Three answers on one comments path, served one per run of the loop below, in this order.
  forge_.on("GET", kRepo + "/issues/6/comments", {.status = 500, .body = "boom"});
  forge_.on("GET", kRepo + "/issues/6/comments", {.body = "{not json"});
  forge_.on("GET", kRepo + "/issues/6/comments", {.body = R"([{"id":"1"}])"});
  // Comment parse errors here say "parsing comments", unlike the issue command's "parsing
  // response".
  const char* errors[] = {
      "fetching comments: Forgejo returned HTTP 500: boom",
      ("parsing comments: parse error at line 1, column 3: syntax error while parsing object key - "
       "invalid literal; last read: '{no'; expected string literal"),
      "parsing comments: json: cannot unmarshal string into member \"id\" of type integer",
  };
  for (const char* error : errors) {
    SCOPED_TRACE(error);
    RunResult r = tolvo({"pr", "view", "6", "--comments"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "# #6 T (open)\n\n"
              "@slot-bot-2 · feat/x → main · https://forge.example/marrick/widgets/pulls/6\n\nb\n");
    EXPECT_THAT(r.err, StartsWith("Error: " + std::string(error) + "\n"));
  }
}

TEST_F(PrCommandsTest, MergeAndCloseJudgeTheStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    FakeAnswer answer;
    std::string sent;
    std::string out;    // on success
    std::string error;  // on failure
  };
  // Merge sends {"Do": style}: squash by default, otherwise the given style, copied as is and
  // escaped ("fast<forward"). Merge counts 200 and 204 as success and refuses 201. Close sends
  // state closed, counts 200 and 201 as success and refuses 204. Error bodies are trimmed.
  const Case cases[] = {
      {{"pr", "merge", "7"},
       "POST",
       kRepo + "/pulls/7/merge",
       {.status = 204},
       R"({"Do":"squash"})",
       "PR #7 merged.\n",
       ""},
      {{"pr", "merge", "+7", "--style", "rebase"},
       "POST",
       kRepo + "/pulls/7/merge",
       {.status = 200, .body = "{}"},
       R"({"Do":"rebase"})",
       "PR #7 merged.\n",
       ""},
      {{"pr", "merge", "8", "--style", "fast<forward"},
       "POST",
       kRepo + "/pulls/8/merge",
       {.status = 405, .body = " {\"message\":\"not mergeable\"} "},
       R"({"Do":"fast\u003cforward"})",
       "",
       "merge PR #8: HTTP 405: {\"message\":\"not mergeable\"}"},
      {{"pr", "merge", "9"},
       "POST",
       kRepo + "/pulls/9/merge",
       {.status = 201},
       R"({"Do":"squash"})",
       "",
       "merge PR #9: HTTP 201: "},
      // Forgejo answers a successful edit with 201.
      {{"pr", "close", "7"},
       "PATCH",
       kRepo + "/pulls/7",
       {.status = 201, .body = prJSON(7, "T")},
       R"({"state":"closed"})",
       "PR #7 closed.\n",
       ""},
      {{"pr", "close", "7"},
       "PATCH",
       kRepo + "/pulls/7",
       {.status = 200, .body = prJSON(7, "T")},
       R"({"state":"closed"})",
       "PR #7 closed.\n",
       ""},
      {{"pr", "close", "10"},
       "PATCH",
       kRepo + "/pulls/10",
       {.status = 204},
       R"({"state":"closed"})",
       "",
       "close PR #10: HTTP 204: "},
      {{"pr", "close", "11"},
       "PATCH",
       kRepo + "/pulls/11",
       {.status = 404, .body = "gone\n"},
       R"({"state":"closed"})",
       "",
       "close PR #11: HTTP 404: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent + " " + c.path + " " + std::to_string(c.answer.status));
    // A new forge per case, because several cases register different answers on the same path.
    FakeHttpServer forge{FakeHttpServer::Tls{ca_}};
    forge.on(c.method, c.path, c.answer);
    RunResult r = tolvo(c.args, {{"TOLVO_SITE_FORGEJO_HOST", forge.hostPort()}});
    // An empty expected error marks a case that must succeed.
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
    } else {
      expectFailure(r, c.error);
    }
    auto requests = forge.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].body, c.sent);
    EXPECT_EQ(requests[0].header("Authorization"), "token tok");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  }
}

// Outside any checkout and with no token anywhere, a bad number is the
// first thing said.
TEST_F(PrCommandsTest, BadNumbersAreRefusedBeforeRepositoryAndToken) {
  // "--" keeps "-1" from being read as a flag. "7.0" and "1e3" are refused even though they denote
  // whole numbers.
  for (const char* command : {"view", "merge", "close"}) {
    for (const char* number : {"0", "-1", "x", "7.0", "1e3"}) {
      SCOPED_TRACE(std::string(command) + " " + number);
      expectFailure(tolvo({"pr", command, "--", number}, {{"FORGEJO_TOKEN", ""}}, std::nullopt,
                          outside_.path()),
                    "PR number must be a positive integer, got \"" + std::string(number) + "\"");
    }
  }
  // Each check below runs with everything before it passing: argument count, then repository form,
  // then remote lookup, then token.
  expectFailure(tolvo({"pr", "view"}), "accepts 1 arg(s), received 0");
  expectFailure(tolvo({"pr", "close", "--repo", "a/b/c", "3"}),
                "repo must be in owner/name form, got \"a/b/c\"");
  expectFailure(tolvo({"pr", "list"}, {}, std::nullopt, outside_.path()),
                "--repo not set and could not infer from git remote: git remote get-url origin: "
                "exit status 128");
  // In the checkout with an empty FORGEJO_TOKEN, the repository is found but no token is. This
  // message also mentions provisioning, unlike the issue commands' message.
  expectFailure(tolvo({"pr", "view", "3"}, {{"FORGEJO_TOKEN", ""}}),
                "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvo forgejo provision --save', "
                "or configure tea");
  EXPECT_TRUE(forge_.requests().empty());
}

// The slot's own token when FORGEJO_TOKEN is unset, FORGEJO_TOKEN when set,
// for every subcommand; a tea login never comes before the slot.
TEST_F(PrCommandsTest, EverySubcommandActsUnderTheSlotsIdentity) {
  // Unregistered requests get 201 with pull request 7, which serves create, view and close. List
  // and merge get their own answers.
  forge_.setDefault({.status = 201, .body = prJSON(7, "T")});
  forge_.on("GET", kRepo + "/pulls", {.body = "[]"});
  forge_.on("POST", kRepo + "/pulls/7/merge", {.status = 204});
  TempDir home("tolvo-home");
  // Credentials are keyed by slot name, and TOLVO_SLOT below picks tolvo-slot-4.
  home.write(".config/tolvo/credentials.json",
             R"({"tolvo-slot-4": {"forgejo_token": "slot-tok", "forgejo_username": "bot-4"}})");
  // The tea login also matches this forge, yet its token must appear in neither identity.
  home.write(".config/tea/config.yml",
             "logins:\n  - url: " + forge_.url() + "\n    token: tea-tok\n");
  const std::vector<std::string> commands[] = {
      {"pr", "create", "--title", "T"},
      {"pr", "list"},
      {"pr", "view", "7"},
      {"pr", "merge", "7"},
      {"pr", "close", "7"},
  };
  // An empty FORGEJO_TOKEN counts as unset, so the slot's token is sent. A non-empty one wins over
  // the slot.
  const std::pair<std::string, std::string> identities[] = {
      {"", "token slot-tok"},
      {"env-tok", "token env-tok"},
  };
  for (const auto& [envToken, header] : identities) {
    for (const auto& args : commands) {
      SCOPED_TRACE(args[1] + " " + header);
      forge_.clearRequests();
      RunResult r = tolvo(args, {{"FORGEJO_TOKEN", envToken}, {"TOLVO_SLOT", "tolvo-slot-4"}},
                          std::nullopt, "", home.path());
      ASSERT_EQ(r.exitCode, 0) << r.err;
      ASSERT_EQ(forge_.requests().size(), 1u);
      EXPECT_EQ(forge_.requests()[0].header("Authorization"), header);
    }
  }
}

TEST_F(PrCommandsTest, UnreachableOrSilentForgeEndsTheCommand) {
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  expectFailure(tolvo({"pr", "merge", "3"}, {{"TOLVO_SITE_FORGEJO_HOST", closed}}),
                "Post \"https://" + closed +
                    "/api/v1/repos/marrick/widgets/pulls/3/merge\": connect: connection refused");

  // Every pr request is limited to 15 seconds.
  forge_.on("GET", kRepo + "/pulls/3", {.body = prJSON(3, "T"), .delay = 30s});
  // The forge holds its answer for 30 s, twice the 15 s limit.
  RunResult r = tolvo({"pr", "view", "3"});
  // The timeout error names the method and URL, as the refused connection does.
  expectFailure(r, "Get \"" + forge_.url() +
                       "/api/v1/repos/marrick/widgets/pulls/3\": timeout: no complete answer "
                       "within 15s");
}

}  // namespace
}  // namespace tolvo::testing
