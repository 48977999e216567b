// codesearch repos and codesearch search through the built binary, against a
// fake Sourcebot that speaks HTTPS with a CA made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own test CA and a fake HTTPS server whose certificate that CA signs. ca_ is
// declared before sourcebot_ because members are built in declaration order, and the server's Tls
// option reads ca_ while it is being constructed.
class CodesearchTest : public ::testing::Test {
 protected:
  // Runs tolvo with the fake as the site's Sourcebot host and the key in
  // SOURCEBOT_TOKEN; `env` adds to or replaces those.
  RunResult codesearch(const std::vector<std::string>& args, const Env& env = {},
                       const std::string& home = "") {
    // SSL_CERT_FILE points the binary at the test CA's file, so the fake's certificate verifies
    // without touching the system trust store.
    RunOptions options;
    options.env = {{"SSL_CERT_FILE", ca_.caFile()},
                   {"TOLVO_SITE_SOURCEBOT_HOST", sourcebot_.hostPort()},
                   {"SOURCEBOT_TOKEN", "sb-key"}};
    // Caller entries are appended after the three defaults rather than merged into them, so a test
    // that passes SOURCEBOT_TOKEN lists that variable twice.
    for (const auto& entry : env) options.env.push_back(entry);
    // home stays empty unless a test supplies a directory, as the token-file test does.
    options.home = home;
    // The subcommand and its flags follow "codesearch", so callers pass only what comes after it,
    // e.g. {"repos"} runs "tolvo codesearch repos".
    std::vector<std::string> full{"codesearch"};
    full.insert(full.end(), args.begin(), args.end());
    return runTolvo(full, options);
  }

  TestCa ca_;
  FakeHttpServer sourcebot_{FakeHttpServer::Tls{ca_}};
};

TEST_F(CodesearchTest, ReposPrintsNameAndURLInTheOrderReceived) {
  // The repos arrive in the order 3, 1, 2, and the output must keep that order rather than sort by
  // repoId. Members other than repoName and webUrl are ignored.
  sourcebot_.on("GET", "/api/repos", {.body = R"([
                  {"repoId": 3, "repoName": "forge.example/marrick/tolvo",
                   "repoDisplayName": "marrick/tolvo", "codeHostType": "gitea",
                   "webUrl": "https://forge.example/marrick/tolvo", "indexedAt": "2024-05-01T00:00:00Z"},
                  {"repoId": 1, "repoName": "forge.example/marrick/a-repository-name-longer-than-fifty-columns",
                   "webUrl": "https://forge.example/marrick/long"},
                  {"repoId": 2, "repoName": "ünïcode/repo", "webUrl": ""}
                ])"});
  RunResult r = codesearch({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Names are padded to 50 characters (not bytes), longer ones are kept whole.
  EXPECT_EQ(r.out, "forge.example/marrick/tolvo" + std::string(23 + 2, ' ') +
                       "https://forge.example/marrick/tolvo\n"
                       "forge.example/marrick/a-repository-name-longer-than-fifty-columns  "
                       "https://forge.example/marrick/long\n"
                       "ünïcode/repo" +
                       std::string(38 + 2, ' ') + "\n");
  EXPECT_EQ(r.err, "");
  auto sent = sourcebot_.requests();
  // Exactly one GET with no query string, and the key travels in the X-Sourcebot-Api-Key header,
  // not in the URL.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/api/repos");
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].header("X-Sourcebot-Api-Key"), "sb-key");
}

TEST_F(CodesearchTest, ReposWithNothingIndexed) {
  // An empty array, a JSON null and an empty array wrapped in whitespace must all read as "nothing
  // indexed" rather than as an error.
  for (const char* body : {"[]", "null", " [ ]\n"}) {
    SCOPED_TRACE(body);
    // The route is registered again on each pass, so this pass's body is the one served.
    sourcebot_.on("GET", "/api/repos", {.body = body});
    RunResult r = codesearch({"repos"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No repositories indexed.\n");
  }
}

// Each integer member is sent only when it is not 0; the query goes through
// untouched.
TEST_F(CodesearchTest, SearchRequestBodyLeavesZeroMembersOut) {
  // Every case gets the same empty answer, so each run prints "No results." and only the request
  // body differs between cases.
  sourcebot_.on("POST", "/api/search", {.body = R"({"files": [], "isSearchExhaustive": true})"});
  struct Case {
    std::vector<std::string> args;
    const char* body;
  };
  const Case cases[] = {
      {{"search", "resolveToken"}, R"({"query":"resolveToken","matches":5,"maxFileCount":10})"},
      {{"search", "--context", "3", "x"},
       R"({"query":"x","matches":5,"contextLines":3,"maxFileCount":10})"},
      {{"search", "--matches=0", "--files", "0", "--context", "0", "x"}, R"({"query":"x"})"},
      {{"search", "--matches", "-1", "--files", "25", "x"},
       R"({"query":"x","matches":-1,"maxFileCount":25})"},
      {{"search", "--files=0", R"(sym:"a b" -f:\.go$ <x&y>)"},
       R"({"query":"sym:\"a b\" -f:\\.go$ \u003cx\u0026y\u003e","matches":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Requests from the earlier cases are dropped, so sent[0] is this case's own request.
    sourcebot_.clearRequests();
    RunResult r = codesearch(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No results.\n");
    auto sent = sourcebot_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/search");
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("X-Sourcebot-Api-Key"), "sb-key");
  }
}

const char* const kTwoFiles = R"({
  "files": [
    {"fileName": {"text": "tools/kitwell/common/credentials.cpp", "matchRanges": []},
     "repository": "forge.example/marrick/tolvo", "language": "C++",
     "webUrl": "https://forge.example/marrick/tolvo/src/branch/main/tools/kitwell/common/credentials.cpp",
     "branches": ["main"],
     "chunks": [
       {"content": "Result<std::string> resolveToken(std::string_view host) {\n\n\n",
        "contentStart": {"byteOffset": 10, "column": 1, "lineNumber": 120},
        "matchRanges": [{"start": {"byteOffset": 30, "column": 21, "lineNumber": 121},
                         "end": {"byteOffset": 42, "column": 33, "lineNumber": 121}},
                        {"start": {"lineNumber": 125}}]},
       {"content": "  // resolveToken\n  return x;\n",
        "contentStart": {"lineNumber": 300}}
     ]},
    {"fileName": {"text": "README"}, "repository": "forge.example/marrick/docs",
     "language": "", "webUrl": "",
     "chunks": [{"content": "see resolveToken", "contentStart": {"lineNumber": 7},
                 "matchRanges": [{"start": {"lineNumber": 7}}]}]}
  ],
  "isSearchExhaustive": false,
  "stats": {"totalMatchCount": 42, "fileCount": 17, "actualMatchCount": 3,
            "duration": 12999999}
})";

TEST_F(CodesearchTest, SearchPrintsHeaderFilesChunksAndStatistics) {
  sourcebot_.on("POST", "/api/search", {.body = kTwoFiles});
  // The L121 chunk's trailing blank lines are dropped. A chunk's later lines, like "  return x;",
  // are printed without the "   L300: " indent. The empty language leaves the "(...)" out of
  // README's header, and the empty webUrl leaves out its URL line. Each file ends with a blank
  // line.
  const std::string files =
      "## tools/kitwell/common/credentials.cpp  [forge.example/marrick/tolvo]  (C++)\n"
      "   "
      "https://forge.example/marrick/tolvo/src/branch/main/tools/kitwell/common/credentials.cpp\n"
      "   L121: Result<std::string> resolveToken(std::string_view host) {\n"
      "   L300:   // resolveToken\n"
      "  return x;\n"
      "\n"
      "## README  [forge.example/marrick/docs]\n"
      "   L7: see resolveToken\n"
      "\n";

  RunResult r = codesearch({"search", "resolveToken", "--stats"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The header counts come from stats, 42 matches and 17 files, not from the two files in the
  // body. The truncation note appears because isSearchExhaustive is false. The stats line pairs
  // the 2 files shown with the 17 in total.
  EXPECT_EQ(r.out,
            "# 42 match(es) across 17 file(s) (results truncated — use --files or narrow your "
            "query)\n\n" +
                files + "# stats: 2 files shown / 17 total, 42 matches, 12ms, exhaustive=false\n");
  EXPECT_EQ(r.err, "");

  // Exhaustive results carry no note, and without --stats no statistics line.
  std::string exhaustive = kTwoFiles;
  // Flips only the exhaustive flag, so any change in output comes from that member alone.
  exhaustive.replace(exhaustive.find("\"isSearchExhaustive\": false"),
                     std::string("\"isSearchExhaustive\": false").size(),
                     "\"isSearchExhaustive\": true");
  sourcebot_.on("POST", "/api/search", {.body = exhaustive});  // from now on
  r = codesearch({"search", "resolveToken"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "# 42 match(es) across 17 file(s)\n\n" + files);
  r = codesearch({"search", "resolveToken", "--stats"});
  // With --stats the statistics line follows the blank line that closes the last file.
  EXPECT_THAT(r.out, EndsWith("\n\n# stats: 2 files shown / 17 total, 42 matches, 12ms, "
                              "exhaustive=true\n"));
}

TEST_F(CodesearchTest, NoFilesPrintsOnlyNoResultsEvenWithStats) {
  // The first body has an empty list, the second a null list, and the third no files member at
  // all. Each yields only "No results." even though --stats was asked for.
  for (const char* body : {R"({"files": [], "stats": {"totalMatchCount": 0, "fileCount": 0}})",
                           R"({"files": null, "isSearchExhaustive": false})", "{}"}) {
    SCOPED_TRACE(body);
    sourcebot_.on("POST", "/api/search", {.body = body});
    RunResult r = codesearch({"search", "nothing", "--stats"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No results.\n");
  }
}

// SOURCEBOT_TOKEN, then the trimmed file; without either nothing is sent.
TEST_F(CodesearchTest, KeyComesFromTheEnvironmentThenTheFile) {
  // Any route answers "[]", so the runs that do reach the server succeed.
  sourcebot_.setDefault({.body = "[]"});
  TempDir home("tolvo-home");
  const std::string missing =
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/tolvo/sourcebot-token";

  // An empty SOURCEBOT_TOKEN counts as unset, and with no token file the command stops before any
  // request.
  expectFailure(codesearch({"repos"}, {{"SOURCEBOT_TOKEN", ""}}, home.path()), missing);
  // A file holding only whitespace trims to nothing and counts as no token.
  home.write(".config/tolvo/sourcebot-token", " \n\t\n");
  expectFailure(codesearch({"search", "x"}, {{"SOURCEBOT_TOKEN", ""}}, home.path()), missing);
  // Neither failed run opened a connection.
  EXPECT_TRUE(sourcebot_.requests().empty());

  // Surrounding whitespace and newlines are trimmed, so the key sent is exactly "file-key".
  home.write(".config/tolvo/sourcebot-token", "\n  file-key \n");
  EXPECT_EQ(codesearch({"repos"}, {{"SOURCEBOT_TOKEN", ""}}, home.path()).exitCode, 0);
  EXPECT_EQ(codesearch({"repos"}, {{"SOURCEBOT_TOKEN", "env-key"}}, home.path()).exitCode, 0);
  // Without HOME the file cannot be found.
  expectFailure(codesearch({"repos"}, {{"SOURCEBOT_TOKEN", ""}, {"HOME", ""}}, home.path()),
                missing);
  auto sent = sourcebot_.requests();
  // Only the two successful runs reached the server, the file key first and then the environment
  // key, which wins over the file.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("X-Sourcebot-Api-Key"), "file-key");
  EXPECT_EQ(sent[1].header("X-Sourcebot-Api-Key"), "env-key");
}

// Every failure ends the command with status 1 and prints no partial result.
TEST_F(CodesearchTest, RefusalsAndBadAnswersFail) {
  struct Case {
    const char* command;
    FakeAnswer answer;
    std::string message;
  };
  // A non-2xx status fails with the body trimmed of surrounding whitespace, and a 302 is reported
  // rather than followed. A 200 fails when its body is not JSON, or when it is JSON of the wrong
  // shape.
  const Case cases[] = {
      {"search",
       {.status = 500, .body = "\n  index unavailable \n"},
       "Sourcebot returned HTTP 500: index unavailable"},
      {"repos",
       {.status = 401, .body = "{\"error\":\"bad key\"}"},
       "Sourcebot returned HTTP 401: {\"error\":\"bad key\"}"},
      {"search", {.status = 302, .body = "moved"}, "Sourcebot returned HTTP 302: moved"},
      {"search",
       {.status = 200, .body = "<html>busy</html>"},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"repos",
       {.status = 200, .body = ""},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"repos",
       {.status = 200, .body = R"({"repos": []})"},
       "parsing response: json: cannot unmarshal object into a list of repositories"},
      {"search",
       {.status = 200, .body = R"({"files": "none"})"},
       "parsing response: json: cannot unmarshal string into member \"files\" of type array"},
      // The first file is fine; the second spoils the answer, so nothing is printed.
      {"search",
       {.status = 200, .body = R"({"files": [{"fileName": {"text": "a"}, "chunks": []},
                              {"fileName": {"text": "b"},
                               "chunks": [{"contentStart": {"lineNumber": 1.5}}]}],
                    "stats": {"fileCount": 2}})"},
       "parsing response: json: cannot unmarshal number 1.5 into member \"lineNumber\" of type "
       "integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The "*" method answers whatever method the command sends, on the path that command uses.
    sourcebot_.on("*", c.command == std::string("repos") ? "/api/repos" : "/api/search", c.answer);
    std::vector<std::string> args{c.command};
    // search requires a query, so "q" is added. repos takes no argument.
    if (c.command == std::string("search")) args.emplace_back("q");
    expectFailure(codesearch(args), c.message);
  }
}

TEST_F(CodesearchTest, UnreachableOrUntrustedServiceFails) {
  // Nothing listens on freePort(), so the connection is refused rather than timing out.
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  expectFailure(codesearch({"search", "q"}, {{"TOLVO_SITE_SOURCEBOT_HOST", closed}}),
                "Post \"https://" + closed + "/api/search\": connect: connection refused");
  // The same failure through the --host flag instead of the site variable, so both ways of naming
  // the host are covered.
  expectFailure(codesearch({"repos", "--host", closed}),
                "Get \"https://" + closed + "/api/repos\": connect: connection refused");

  // Only HTTPS is spoken, so a server outside the trusted CAs is refused.
  TestCa otherCa;
  // The client now trusts only an unrelated CA, so the fake's certificate fails verification. The
  // error starts with "tls:" and nothing reaches stdout.
  RunResult untrusted = codesearch({"repos"}, {{"SSL_CERT_FILE", otherCa.caFile()}});
  EXPECT_EQ(untrusted.exitCode, 1);
  EXPECT_THAT(untrusted.err,
              StartsWith("Error: Get \"https://" + sourcebot_.hostPort() + "/api/repos\": tls: "));
  EXPECT_EQ(untrusted.out, "");
}

TEST_F(CodesearchTest, SilentServiceTimesOutAfterFifteenSeconds) {
  // The fake would answer after 25 s, well past the client's 15 s limit.
  sourcebot_.on("POST", "/api/search", {.body = "{}", .delay = std::chrono::seconds(25)});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = codesearch({"search", "slow"});
  const auto took = std::chrono::steady_clock::now() - start;
  expectFailure(r, "Post \"https://" + sourcebot_.hostPort() +
                       "/api/search\": timeout: no complete answer within 15s");
  // The lower bound allows scheduling slack just under 15 s. The upper bound, under 24 s, shows
  // the run ended before the delayed answer.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(24));
}

}  // namespace
}  // namespace tolvo::testing
