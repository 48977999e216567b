// The ci commands through the built binary, against a fake HTTPS forge on
// 127.0.0.1 and a fake kubectl that serves task logs compressed by the real
// zstd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_program.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

// Paths of the runs and tasks listings for the default repository marrick/tolvo. Routes and
// expected request lists are built from them by appending the raw query exactly as the binary
// sends it.
constexpr const char* kRuns = "/api/v1/repos/marrick/tolvo/actions/runs";
constexpr const char* kTasks = "/api/v1/repos/marrick/tolvo/actions/tasks";

// Builds one run object as the forge lists it. The event follows the ref: a ref starting with '#',
// such as "#42", gives "pull_request", and any other ref gives "push". html_url ends with the
// index, not the id.
std::string runJSON(int id, int index, const std::string& ref, const std::string& title,
                    const std::string& status, const std::string& created = "",
                    const std::string& updated = "") {
  platform::Json run = {
      {"id", id},
      {"index_in_repo", index},
      {"prettyref", ref},
      {"title", title},
      {"status", status},
      {"event", ref.starts_with('#') ? "pull_request" : "push"},
      {"html_url", "https://forge.test/marrick/tolvo/actions/runs/" + std::to_string(index)}};
  // created and updated are set only when given. In the expected tables, runs built without them,
  // such as 900 and 901, show "-" under DURATION.
  if (!created.empty()) run["created"] = created;
  if (!updated.empty()) run["updated"] = updated;
  return run.dump();
}

// Wraps ready-made JSON entries into one answer whose total_count is the entry count; two entries
// give {"workflow_runs": [a,b], "total_count": 2}. Task lists are wrapped under the same
// "workflow_runs" key.
std::string listOf(const std::vector<std::string>& entries) {
  std::string body = R"({"workflow_runs": [)";
  // A comma goes before every entry but the first, so an empty vector yields "workflow_runs": []
  // with total_count 0.
  for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  return body + R"(], "total_count": )" + std::to_string(entries.size()) + "}";
}

// head_branch and display_title are fixed. run_number ties the task to a run index, which is what
// --run 862 filters on in the tests below.
std::string taskJSON(int id, const std::string& name, int run, const std::string& status) {
  return platform::Json{{"id", id},          {"name", name},
                        {"run_number", run}, {"head_branch", "main"},
                        {"status", status},  {"display_title", "t"}}
      .dump();
}

// Bytes compressed by the real zstd.
std::string zstdCompress(const std::string& text) {
  // A missing zstd marks the test failed, but value_or still tries the bare name, so runProgram's
  // own failure shows up in r.err as well.
  auto zstd = platform::lookPath("zstd");
  EXPECT_TRUE(zstd.has_value()) << "zstd is needed for these tests";
  RunOptions o;
  o.stdinData = text;
  // The text goes in on stdin, and the compressed bytes come back on stdout, quietly.
  RunResult r = runProgram(zstd.value_or("zstd"), {"-q", "-c", "-"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Each test gets a fresh test CA, a TLS fake forge signed by it and a fake kubectl. Requests are
// answered from routes_ by exact "METHOD target" key, and commands run through tolvo() with an
// environment aimed at both fakes.
class CiTest : public ::testing::Test {
 protected:
  CiTest() {
    // Any request no route answers gets 404 "no such route". An unplanned request therefore turns
    // up both in sent() and as an HTTP 404 in the command's output.
    forge_.setDefault({.status = 404, .body = "no such route"});
    // Returning nullopt leaves the request to the server's other answers. CiStatusTest depends on
    // this, since its forge_.on answers have no route.
    forge_.onRequest([this](const RecordedRequest& r) -> std::optional<FakeAnswer> {
      // routes_ is read here while answering and written by route(), so both take routesMu_.
      std::lock_guard lock(routesMu_);
      auto it = routes_.find(r.method + " " + target(r));
      if (it == routes_.end()) return std::nullopt;
      return it->second;
    });
  }

  // The key form routes use: ".../runs" with query "limit=50" becomes ".../runs?limit=50". The
  // query is compared as sent, so parameter order and percent escapes must match exactly.
  static std::string target(const RecordedRequest& r) {
    return r.path + (r.query.empty() ? "" : "?" + r.query);
  }

  // Answers for "METHOD /path?query"; set before the command runs.
  void route(const std::string& methodAndTarget, FakeAnswer answer) {
    // Setting the same key again replaces its answer.
    std::lock_guard lock(routesMu_);
    routes_[methodAndTarget] = std::move(answer);
  }

  // "METHOD /path?query" of every request so far, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    // Rebuilt from forge_.requests() on every call, so forge_.clearRequests() empties it too.
    for (const auto& r : forge_.requests()) out.push_back(r.method + " " + target(r));
    return out;
  }

  // Sets four variables: the test CA file, the fake forge as host, token "tok", and a PATH with
  // the fake kubectl first. Entries in extra override these by name; {"FORGEJO_TOKEN", ""} blanks
  // the token, and a PATH entry replaces the search path altogether.
  RunResult tolvo(const Args& args, const Env& extra = {}) {
    std::map<std::string, std::string> env = {
        {"SSL_CERT_FILE", ca_.caFile()},
        {"TOLVO_SITE_FORGEJO_HOST", forge_.hostPort()},
        {"FORGEJO_TOKEN", "tok"},
        {"PATH", kubectl_.pathWithFakeFirst()},
    };
    // Assignment into the map, so a duplicate name in extra ends with its last value.
    for (const auto& [name, value] : extra) env[name] = value;
    RunOptions o;
    o.env.assign(env.begin(), env.end());
    // Each command is bounded to 20 seconds.
    o.timeout = 20s;
    return runTolvo(args, o);
  }

  // Before the server, so that they outlive its last answer.
  std::mutex routesMu_;
  // Keyed by "METHOD /path?query", as built by target().
  std::map<std::string, FakeAnswer> routes_;
  // ca_ must be declared before forge_, which is built from it, since members initialise in
  // declaration order.
  TestCa ca_;
  FakeHttpServer forge_{FakeHttpServer::Tls{ca_}};
  // Records each call's argv and answers with replies set per call number or for every call.
  FakeProgram kubectl_{"kubectl"};
};

// Rule of 100 dashes under the run table header.
const std::string kRule100(100, '-');
// Columns are padded to fixed widths. The data rows below must line up with these headings byte
// for byte.
const std::string kRunHeader =
    "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + kRule100 + "\n";
const std::string kRunsFooter =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";

// With no run, PR or task selected, ci logs lists the runs of main and stops.
TEST_F(CiTest, LogsWithoutSelectionListsTheRunsOfMain) {
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Fmain&limit=20",
        {.body = listOf({runJSON(31, 862, "main", "Merge pull request 'Fix the parser' (#42)",
                                 "success", "2024-05-01T10:00:00Z", "2024-05-01T11:02:05Z"),
                         runJSON(30, 861, "release/2024-05-candidate", "Bump", "running",
                                 "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z")})});
  const std::string want =
      kRunHeader +
      "862    success      1h02m05s  main           push       Merge pull request 'Fix the "
      "parser' (#4\u2026\n"
      "861    running      -         release/2024-\u2026 push       Bump\n" +
      kRunsFooter;
  // --task without --logs and a negative --pr select nothing.
  for (const Args& args : {Args{"ci", "logs"}, Args{"ci", "logs", "--task", "1326"},
                           Args{"ci", "logs", "--pr", "-3"}}) {
    // Labels a failing assertion with the argument set that produced it.
    SCOPED_TRACE(::testing::PrintToString(args));
    // Keeps sent() to this command's requests only.
    forge_.clearRequests();
    RunResult r = tolvo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    // --task without --logs and a negative --pr add no request of their own. Each form sends the
    // single main listing.
    EXPECT_EQ(sent(), (std::vector<std::string>{std::string("GET ") + kRuns +
                                                "?ref=refs%2Fheads%2Fmain&limit=20"}));
  }
  // The requests left are the last loop pass's. The token reaches the forge as "token " plus
  // FORGEJO_TOKEN.
  const RecordedRequest request = forge_.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "token tok");
  EXPECT_EQ(request.header("Accept"), "application/json");
  // Listing runs never runs kubectl.
  EXPECT_EQ(kubectl_.calls().size(), 0u);
}

TEST_F(CiTest, LogsForAPullRequestListBranchRunsThenItsOwn) {
  // The branch name holds a slash and a space, to check how the ref is escaped.
  route("GET /api/v1/repos/marrick/tolvo/pulls/42",
        {.body = R"({"number": 42, "head": {"ref": "feat/x y", "sha": "abc"}})"});
  // "refs/heads/feat/x y" reaches the forge with %2F for each slash and '+' for the space.
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Ffeat%2Fx+y&limit=20",
        {.body = listOf({runJSON(50, 900, "feat/x y", "push one", "failure")})});
  // An empty list for branch foo, used by the --branch case further down.
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Ffoo&limit=20", {.body = listOf({})});
  // The unfiltered listing holds runs of other PRs. "#421" must not count as PR 42, so the prefix
  // "#42" alone is not enough to match.
  route(std::string("GET ") + kRuns + "?limit=50",
        {.body = listOf({runJSON(52, 902, "#421", "other PR", "success"),
                         runJSON(51, 901, "#42", "PR run", "running"),
                         runJSON(50, 900, "feat/x y", "push one", "failure")})});

  RunResult r = tolvo({"ci", "logs", "--pr", "42"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Branch runs come first, then the PR's own. Run 900 is in both answers but is printed once.
  // "pull_request" is wider than EVENT and pushes TITLE along by one space.
  EXPECT_EQ(r.out, "PR #42 \u2192 branch: feat/x y\n\n" + kRunHeader +
                       "900    failure      -         feat/x y       push       push one\n"
                       "901    running      -         #42            pull_request PR run\n" +
                       kRunsFooter);
  // PR, then branch runs, then the unfiltered listing, in that order.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /api/v1/repos/marrick/tolvo/pulls/42",
                        std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Ffeat%2Fx+y&limit=20",
                        std::string("GET ") + kRuns + "?limit=50"}));

  // A given branch wins over the pull request's own.
  forge_.clearRequests();
  // With --branch given, the PR itself is not fetched (sent() shows no pulls request), and the
  // header names foo. foo has no runs, so only 901 is listed.
  RunResult withBranch = tolvo({"ci", "logs", "--pr", "42", "--branch", "foo"});
  ASSERT_EQ(withBranch.exitCode, 0) << withBranch.err;
  EXPECT_EQ(withBranch.out, "PR #42 \u2192 branch: foo\n\n" + kRunHeader +
                                "901    running      -         #42            pull_request PR "
                                "run\n" +
                                kRunsFooter);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Ffoo&limit=20",
                        std::string("GET ") + kRuns + "?limit=50"}));
}

TEST_F(CiTest, LogsForARunListItsTasks) {
  // Tasks of runs 863 and 862 are mixed in one page; only those with run_number 862 are kept.
  route(std::string("GET ") + kTasks + "?limit=50&page=1",
        {.body = listOf({taskJSON(1330, "deploy", 863, "running"),
                         taskJSON(1327, "test", 862, "failure"),
                         taskJSON(1326, "build", 862, "success")})});
  // The task table uses a 60-dash rule and keeps the answer's order, 1327 before 1326.
  const std::string tasks = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                            "\n"
                            "1327     failure      test\n"
                            "1326     success      build\n"
                            "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs "
                            "for one task.\n";

  // The run's own line is left out when it cannot be looked up.
  RunResult bare = tolvo({"ci", "logs", "--run", "862"});
  // The tasks come first, then the run itself via run_number=862&limit=1. Here that lookup gets
  // the 404 default, yet the command still exits 0 and prints just the tasks.
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(bare.out, tasks);
  EXPECT_EQ(sent(),
            (std::vector<std::string>{std::string("GET ") + kTasks + "?limit=50&page=1",
                                      std::string("GET ") + kRuns + "?run_number=862&limit=1"}));

  // With the run routed, its line is printed above the tasks.
  route(std::string("GET ") + kRuns + "?run_number=862&limit=1",
        {.body = listOf({runJSON(31, 862, "#42", "Fix the parser", "failure")})});
  // With --pr also given, the PR is fetched first. Its head ref does not change which tasks are
  // shown.
  route("GET /api/v1/repos/marrick/tolvo/pulls/42", {.body = R"({"head": {"ref": "fix"}})"});
  forge_.clearRequests();
  // Prints "Run 862: failure [#42] Fix the parser": status, ref in brackets, then title.
  RunResult r = tolvo({"ci", "logs", "--run", "862", "--pr", "42"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Run 862: failure [#42] Fix the parser\n\n" + tasks);
  // PR, tasks, run: the run lookup still follows the task listing.
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET /api/v1/repos/marrick/tolvo/pulls/42",
                                      std::string("GET ") + kTasks + "?limit=50&page=1",
                                      std::string("GET ") + kRuns + "?run_number=862&limit=1"}));
}

TEST_F(CiTest, LogsForARunPrintEveryTaskLogAndPassOverAFailedOne) {
  route(std::string("GET ") + kTasks + "?limit=50&page=1",
        {.body = listOf(
             {taskJSON(1327, "test", 862, "failure"), taskJSON(1326, "build", 862, "success")})});
  // Holds raw multi-byte and control bytes and has no final newline; the printed log must keep
  // every byte.
  const std::string log = "2024-05-01T10:00:01Z step 1\n\xe2\x9c\x93 ok \x01\x7f\nlast line";
  // Call numbers count from 1. The first cat fails with exit 1, and the second returns real zstd
  // output.
  kubectl_.setReplyForCall(
      1, {.out = "", .err = "cat: 2f/1327.log.zst: No such file\n", .exitCode = 1});
  kubectl_.setReplyForCall(2, {.out = zstdCompress(log), .err = ""});

  RunResult r = tolvo({"ci", "logs", "--run", "862", "--logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A header is printed for each task, even the one whose log failed. In this mode a newline
  // follows the log text.
  EXPECT_EQ(r.out,
            "=== Task 1327: test [failure] ===\n=== Task 1326: build [success] ===\n" + log + "\n");
  // kubectl's own stderr is passed on, then an indented error naming the command and its exit
  // status. The run as a whole still exits 0.
  EXPECT_EQ(r.err,
            "cat: 2f/1327.log.zst: No such file\n"
            "  error fetching logs: kubectl exec cat "
            "/data/gitea/actions_log/marrick/tolvo/2f/1327.log.zst: exit status 1\n");
  const auto calls = kubectl_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Defaults: namespace dev, deployment forgejo, container forgejo, and log root
  // /data/gitea/actions_log followed by owner/name.
  EXPECT_EQ(calls[0].argv, (Args{"exec", "-n", "dev", "deployment/forgejo", "-c", "forgejo", "--",
                                 "cat", "/data/gitea/actions_log/marrick/tolvo/2f/1327.log.zst"}));
  // The second task's file sits in a different two-character directory.
  EXPECT_EQ(calls[1].argv.back(), "/data/gitea/actions_log/marrick/tolvo/2e/1326.log.zst");
  // With --logs, the run is not looked up; only the task list is requested.
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string("GET ") + kTasks + "?limit=50&page=1"}));
}

TEST_F(CiTest, TaskLogIsWrittenExactlyWithoutAnyRequest) {
  std::string log;
  // About 20000 lines, so the log spans far more than one small read.
  for (int i = 0; i < 20000; ++i) log += "line " + std::to_string(i) + " of a long job log\n";
  log += "no newline at the end";
  // The same reply serves every kubectl call.
  kubectl_.setReply({.out = zstdCompress(log), .err = ""});
  // Each flag replaces one part of the kubectl command: namespace, deployment, container, log root
  // and repo path.
  RunResult r =
      tolvo({"ci", "logs", "--task", "1326", "--logs", "--repo", "team/tool", "--namespace", "ci",
             "--deployment", "forge", "--container", "app", "--log-prefix", "/var/logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Compared with EXPECT_TRUE so a mismatch prints only the size, not both long strings.
  EXPECT_TRUE(r.out == log) << "the log came out changed: " << r.out.size() << " bytes";
  EXPECT_EQ(r.err, "");
  // --task with --logs needs no forge request at all.
  EXPECT_EQ(sent(), std::vector<std::string>{});
  ASSERT_EQ(kubectl_.calls().size(), 1u);
  EXPECT_EQ(kubectl_.calls()[0].argv, (Args{"exec", "-n", "ci", "deployment/forge", "-c", "app",
                                            "--", "cat", "/var/logs/team/tool/2e/1326.log.zst"}));

  // The token is still looked up first.
  RunResult noToken = tolvo({"ci", "logs", "--task", "1326", "--logs"}, {{"FORGEJO_TOKEN", ""}});
  // The token check still runs first; the kubectl call count stays at 1.
  expectFailure(noToken, "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(kubectl_.calls().size(), 1u);
}

TEST_F(CiTest, TaskLogFailuresNameWhatFailed) {
  const std::string path = "/data/gitea/actions_log/marrick/tolvo/2e/1326.log.zst";
  const Args args = {"ci", "logs", "--task", "1326", "--logs"};

  // kubectl's stderr comes first, then "Error:" naming the exact cat command. StartsWith allows
  // text after it.
  kubectl_.setReply({.out = "", .err = "error: pods \"forgejo\" not found\n", .exitCode = 1});
  RunResult unreachable = tolvo(args);
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_THAT(unreachable.err, StartsWith("error: pods \"forgejo\" not found\nError: kubectl exec "
                                          "cat " +
                                          path + ": exit status 1\n"));

  // Bytes that are not zstd data make the decompress step fail.
  kubectl_.setReply({.out = "this is not zstd data", .err = ""});
  expectFailure(tolvo(args), "zstd decompress: exit status 1");

  // Without kubectl at all, and with kubectl but no zstd.
  TempDir empty{"tolvo-nopath"};
  // PATH is an empty directory, so kubectl itself cannot be found.
  expectFailure(
      tolvo(args, {{"PATH", empty.path()}}),
      "kubectl exec cat " + path + ": exec: \"kubectl\": executable file not found in $PATH");
  TempDir tools{"tolvo-tools"};  // what the fake kubectl script itself runs
  // The fake kubectl script needs mkdir and cat. Linking just those keeps zstd off PATH.
  for (const char* name : {"mkdir", "cat"}) {
    std::filesystem::create_symlink(platform::lookPath(name).value(), tools.file(name));
  }
  // Valid zstd output, so the only failure left is the missing zstd program.
  kubectl_.setReply({.out = zstdCompress("log"), .err = ""});
  // The fake kubectl directory plus the linked tools, and nothing else.
  expectFailure(tolvo(args, {{"PATH", kubectl_.dir() + ":" + tools.path()}}),
                "zstd decompress: exec: \"zstd\": executable file not found in $PATH");
}

TEST_F(CiTest, LogsSayWhenThereIsNothingToShow) {
  // A null workflow_runs is taken as an empty list, not a parse error.
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Fidle&limit=20",
        {.body = R"({"workflow_runs": null, "total_count": 0})"});
  route(std::string("GET ") + kTasks + "?limit=50&page=1",
        {.body = listOf({taskJSON(1326, "build", 862, "success")})});
  // Each case exits 0 with one message. Run 7 has no tasks on the page, and -5 with --logs calls
  // no kubectl.
  const std::pair<Args, std::string> cases[] = {
      {{"ci", "logs", "--branch", "idle"}, "no runs found\n"},
      {{"ci", "logs", "--run", "7"}, "no tasks found for run 7\n"},
      {{"ci", "logs", "--run", "-5", "--logs"}, "no tasks found for run -5\n"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    RunResult r = tolvo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(CiTest, LogsFailuresEndWithTheirTextAndWriteNothing) {
  // The 20000-byte body must appear whole in the error message.
  const std::string longBody(20000, 'x');
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Fhtml&limit=20", {.body = "<html>"});
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Fempty&limit=20", {.status = 500});
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Flong&limit=20",
        {.status = 404, .body = longBody});
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Fbare&limit=20", {.body = "{}"});
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Flist&limit=20", {.body = "[]"});
  route(std::string("GET ") + kRuns + "?ref=refs%2Fheads%2Fpr&limit=20", {.body = listOf({})});
  route(std::string("GET ") + kRuns + "?limit=50", {.status = 503, .body = "busy\n"});
  // PR 7's head branch "pr" has no runs. The failing unfiltered listing then fails the command.
  route("GET /api/v1/repos/marrick/tolvo/pulls/7", {.body = R"({"head": {"ref": "pr"}})"});
  route("GET /api/v1/repos/marrick/tolvo/pulls/42", {.status = 404, .body = "not found"});
  // Every tasks request fails, so any case that reaches the tasks ends with bad gateway.
  route(std::string("GET ") + kTasks + "?limit=50&page=1", {.status = 502, .body = "bad gateway"});
  // Each message is the whole error after "Error: ", including an empty body after "HTTP 500: "
  // and the trailing newline of "busy\n".
  const std::pair<Args, std::string> cases[] = {
      {{"--branch", "html"},
       "fetching runs: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {{"--branch", "empty"}, "fetching runs: HTTP 500: "},
      {{"--branch", "long"}, "fetching runs: HTTP 404: " + longBody},
      {{"--branch", "bare"}, "fetching runs: json: answer has no \"workflow_runs\" member"},
      {{"--branch", "list"}, "fetching runs: json: cannot unmarshal array into an object"},
      {{"--pr", "7"}, "fetching runs: HTTP 503: busy\n"},
      {{"--pr", "42", "--run", "862"}, "fetching PR: HTTP 404: not found"},
      {{"--run", "862"}, "fetching tasks: HTTP 502: bad gateway"},
      {{"--repo", "tolvo"}, "invalid repo \"tolvo\": want owner/name"},
      {{"--repo", "../../etc", "--task", "1", "--logs"},
       "invalid repo \"../../etc\": want owner/name"},
      {{"--run", "abc"},
       "invalid argument \"abc\" for \"--run\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"--pr", "4.2"},
       "invalid argument \"4.2\" for \"--pr\" flag: strconv.ParseInt: parsing \"4.2\": invalid "
       "syntax"},
  };
  for (const auto& [flags, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    Args args = {"ci", "logs"};
    // Every case runs as "ci logs" followed by its flags.
    args.insert(args.end(), flags.begin(), flags.end());
    expectFailure(tolvo(args), message);
  }
  // No case reaches kubectl; the invalid repo is refused before --task --logs can run.
  EXPECT_EQ(kubectl_.calls().size(), 0u);
  // Only --run 862 alone got as far as the tasks; the failed PR lookup
  // stopped its twin.
  const auto requests = sent();
  // The tasks listing was requested once, by "--run 862" alone. The failed PR lookup stopped "--pr
  // 42 --run 862" before its tasks.
  EXPECT_EQ(std::ranges::count(requests, std::string("GET ") + kTasks + "?limit=50&page=1"), 1);
}

TEST_F(CiTest, RefusedConnectionIsPassedOn) {
  // No server listens on this port, so the connection is refused.
  const std::string host = "127.0.0.1:" + std::to_string(freePort());
  // --host takes precedence over TOLVO_SITE_FORGEJO_HOST.
  RunResult r = tolvo({"ci", "logs", "--host", host});
  const std::string prefix = "Error: fetching runs: Get \"https://" + host +
                             "/api/v1/repos/marrick/tolvo/actions/runs?ref=refs%2Fheads%2Fmain&"
                             "limit=20\": ";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith(prefix));
  // Only the first line of stderr is searched for "connection refused".
  EXPECT_THAT(r.err.substr(0, r.err.find('\n')), HasSubstr("connection refused"));

  // ci status wraps the same error under "fetching run 3".
  RunResult status = tolvo({"ci", "status", "3", "--host", host});
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_THAT(status.err, StartsWith("Error: fetching run 3: Get \"https://" + host));
}

// ---- ci status

class CiStatusTest : public CiTest {
 protected:
  // Answers run lookups with these states in turn, the last one for good.
  void states(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
      // Each call queues one answer for GET on the runs path, which matches whatever query run
      // lookups add.
      forge_.on("GET", kRuns, {.body = listOf({runJSON(77, 12, "main", "t", word)})});
    }
  }
};

TEST_F(CiStatusTest, FinishedRunIsReportedOnce) {
  // A single end state is served for every poll.
  states({"success"});
  // An end state seen at the last poll wins over the deadline.
  for (const Args& args : {Args{"12"}, Args{"12abc"}, Args{" +12", "--timeout", "0s"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    forge_.clearRequests();
    Args argv = {"ci", "status"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = tolvo(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "success\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sent(),
              (std::vector<std::string>{std::string("GET ") + kRuns + "?run_number=12&limit=1"}));
  }
  // ci status sends the same token header as ci logs.
  EXPECT_EQ(forge_.requests().at(0).header("Authorization"), "token tok");
}

TEST_F(CiStatusTest, RunThatEndsBadlyFailsAfterPolling) {
  // One poll per state; the run ends on the third.
  states({"waiting", "running", "failure"});
  RunResult r = tolvo({"ci", "status", "12", "--interval", "10ms", "--repo", "marrick/tolvo"});
  EXPECT_EQ(r.out, "failure\n");
  EXPECT_EQ(r.exitCode, 1);
  // The end state is printed on stdout and twice on stderr, once after "Error: ".
  EXPECT_EQ(r.err, "Error: run 12: failure\nrun 12: failure\n");
  // Polling stops at the first end state: three requests for three states.
  EXPECT_EQ(forge_.requests().size(), 3u);
}

TEST_F(CiStatusTest, OtherEndStatesFailToo) {
  for (const char* end : {"cancelled", "skipped"}) {
    SCOPED_TRACE(end);
    // Its own server serving only one on() answer, reached by overriding the host. The fixture's
    // forge_ is not used.
    FakeHttpServer forge{FakeHttpServer::Tls{ca_}};
    forge.on("GET", kRuns, {.body = listOf({runJSON(77, 12, "main", "t", end)})});
    RunResult r = tolvo({"ci", "status", "12"}, {{"TOLVO_SITE_FORGEJO_HOST", forge.hostPort()}});
    EXPECT_EQ(r.out, std::string(end) + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: run 12: " + std::string(end) + "\nrun 12: " + end + "\n");
  }
}

TEST_F(CiStatusTest, RunThatNeverEndsTimesOut) {
  states({"running"});
  // Polls every 20ms until 400ms pass, since the run stays running.
  RunResult r = tolvo({"ci", "status", "12", "--interval", "20ms", "--timeout", "400ms"});
  // The message gives the timeout and the last status seen, and no usage text follows.
  expectFailure(r, "timed out after 400ms waiting for run 12 (last status: running)",
                Usage::NotShown);
  EXPECT_GE(forge_.requests().size(), 2u);

  forge_.clearRequests();
  // A bare "0" is accepted as a duration and printed as 0s. Exactly one poll is made.
  RunResult once = tolvo({"ci", "status", "12", "--timeout", "0"});
  expectFailure(once, "timed out after 0s waiting for run 12 (last status: running)",
                Usage::NotShown);
  EXPECT_EQ(forge_.requests().size(), 1u);
}

TEST_F(CiStatusTest, FailuresPrintNoUsage) {
  // Run 99 exists nowhere: the list is empty.
  route(std::string("GET ") + kRuns + "?run_number=99&limit=1", {.body = listOf({})});
  route(std::string("GET ") + kRuns + "?run_number=500&limit=1", {.status = 500, .body = "boom\n"});
  route(std::string("GET ") + kRuns + "?run_number=7&limit=1", {.body = "not json"});
  // "abc" and the empty string fail before any request. 99 becomes "not found", and "not json"
  // fails parsing at column 2.
  const std::pair<Args, std::string> cases[] = {
      {{"abc"}, "invalid run index \"abc\": expected integer"},
      {{""}, "invalid run index \"\": unexpected EOF"},
      {{"99"}, "fetching run 99: run 99 not found"},
      {{"500"}, "fetching run 500: HTTP 500: boom\n"},
      {{"7"},
       "fetching run 7: parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'no'"},
      {{"12", "--repo", "a/b/c"}, "invalid repo \"a/b/c\": want owner/name"},
      {{"12", "--interval", "soon"},
       "invalid argument \"soon\" for \"--interval\" flag: time: invalid duration \"soon\""},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    Args argv = {"ci", "status"};
    argv.insert(argv.end(), args.begin(), args.end());
    expectFailure(tolvo(argv), message, Usage::NotShown);
  }
  // Only 99, 500 and 7 reached the forge.
  EXPECT_EQ(sent().size(), 3u);  // none for the bad arguments
  // Without a token, ci status also fails without usage text.
  expectFailure(tolvo({"ci", "status", "12"}, {{"FORGEJO_TOKEN", ""}}),
                "no token found; set FORGEJO_TOKEN or configure tea", Usage::NotShown);
}

// ---- ci workflow

TEST_F(CiTest, WorkflowListShowsEveryEntry) {
  // The second entry has no "type" and is still listed.
  route("GET /api/v1/repos/team/tool/contents/.forgejo/workflows",
        {.body = R"([{"name": "ci.yml", "path": ".forgejo/workflows/ci.yml", "type": "file"},
                     {"name": "a-workflow-file-name-longer-than-forty-bytes.yaml",
                      "path": ".forgejo/workflows/a-workflow-file-name-longer-than-forty-bytes.yaml"},
                     {"name": "README", "path": ".forgejo/workflows/README", "type": "file"}])"});
  RunResult r = tolvo({"ci", "workflow", "list", "--repo", "team/tool"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // FILE is padded to 41 columns. The 49-byte name overflows it and is followed by one space.
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') +
                       "\n"
                       "ci.yml                                   .forgejo/workflows/ci.yml\n"
                       "a-workflow-file-name-longer-than-forty-bytes.yaml "
                       ".forgejo/workflows/a-workflow-file-name-longer-than-forty-bytes.yaml\n"
                       "README                                   .forgejo/workflows/README\n");
  // The listing request also carries the token.
  EXPECT_EQ(forge_.requests().at(0).header("Authorization"), "token tok");
}

TEST_F(CiTest, WorkflowListEmptyAndFailing) {
  // An empty array means no workflows and exit 0.
  route("GET /api/v1/repos/o/empty/contents/.forgejo/workflows", {.body = "[]"});
  route("GET /api/v1/repos/o/none/contents/.forgejo/workflows",
        {.status = 404, .body = R"({"message":"object does not exist"})"});
  // An object where a list is expected is an error, not an empty listing.
  route("GET /api/v1/repos/o/file/contents/.forgejo/workflows",
        {.body = R"({"name": "workflows", "type": "file"})"});
  RunResult empty = tolvo({"ci", "workflow", "list", "--repo", "o/empty"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "no workflows found\n");
  expectFailure(tolvo({"ci", "workflow", "list", "--repo", "o/none"}),
                R"(listing workflows: HTTP 404: {"message":"object does not exist"})");
  expectFailure(tolvo({"ci", "workflow", "list", "--repo", "o/file"}),
                "listing workflows: json: cannot unmarshal object into a list");
}

TEST_F(CiTest, WorkflowRunDispatchesOnTheRef) {
  // 204 with no body counts as success.
  forge_.on("POST", "/api/v1/repos/marrick/tolvo/actions/workflows/ci.yml/dispatches",
            {.status = 204});
  RunResult r = tolvo({"ci", "workflow", "run", "ci.yml"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");
  // The ref holds quotes, a tab and angle brackets, to check both the printed quoting and the JSON
  // body.
  RunResult quoted = tolvo({"ci", "workflow", "run", "ci.yml", "--ref", "feat/\"q\"\t<1>"});
  ASSERT_EQ(quoted.exitCode, 0) << quoted.err;
  // Printed with the ref in escaped quotes: \" for each quote, \t for the tab.
  EXPECT_EQ(quoted.out, "Dispatched ci.yml on ref \"feat/\\\"q\\\"\\t<1>\"\n");

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"ref":"main"})");
  EXPECT_EQ(requests[1].body, R"({"ref":"feat/\"q\"\t\u003c1\u003e"})");
  // Dispatch sends no query, plus the token, JSON content type and Accept header.
  for (const auto& request : requests) {
    EXPECT_EQ(request.query, "");
    EXPECT_EQ(request.header("Authorization"), "token tok");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
  }
}

TEST_F(CiTest, WorkflowRunFailures) {
  // The 422 body is passed through verbatim, leading space and newline included.
  forge_.on("POST", "/api/v1/repos/marrick/tolvo/actions/workflows/gone.yml/dispatches",
            {.status = 422, .body = " no such workflow\n"});
  expectFailure(tolvo({"ci", "workflow", "run", "gone.yml"}),
                "dispatching workflow: HTTP 422:  no such workflow\n");

  // The file name stays one path segment.
  forge_.on("POST", "/api/v1/repos/marrick/tolvo/actions/workflows/a?b.yml/dispatches",
            {.status = 204});
  // The '?' in the file name is escaped into the path, so the server sees an empty query.
  RunResult odd = tolvo({"ci", "workflow", "run", "a?b.yml"});
  EXPECT_EQ(odd.exitCode, 0) << odd.err;
  EXPECT_EQ(odd.out, "Dispatched a?b.yml on ref \"main\"\n");
  EXPECT_EQ(forge_.requests().back().query, "");

  forge_.clearRequests();
  // "." and ".." are refused as file names before any request.
  for (const char* file : {"..", "."}) {
    expectFailure(tolvo({"ci", "workflow", "run", file}),
                  std::string("invalid workflow file \"") + file + "\"");
  }
  expectFailure(tolvo({"ci", "workflow", "run", "ci.yml", "--repo", "o/r/x"}),
                "invalid repo \"o/r/x\": want owner/name");
  // None of the refused commands reached the forge.
  EXPECT_EQ(forge_.requests().size(), 0u);
}

}  // namespace
}  // namespace tolvo::testing
