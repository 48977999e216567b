// Run and task records, their tables, the run lookups and the task scan of
// the CI commands, with an in-memory forge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "forge/ci_logs.hpp"
#include "forge/ci_status.hpp"
#include "forge/forgejo_mirror.hpp"
#include "platform/quote.hpp"
#include "platform/time.hpp"

namespace tolvo {
namespace {

using platform::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Instants on a fixed Unix base, so each case reads as an offset in seconds.
platform::Time at(std::int64_t seconds, std::int32_t nanos = 0) {
  return platform::Time::fromUnix(1'700'000'000 + seconds, nanos);
}

TEST(WorkflowRunDuration, ShortFormOrDash) {
  struct Case {
    platform::Time created;
    platform::Time updated;
    const char* want;
  };
  // Missing, equal or reversed instants give "-"; any positive span rounds to whole seconds, so
  // 0.4 s reads "0s" and 0.5 s "1s". Larger units appear only once reached: 3599.6 s rounds to
  // 3600 and reads "1h00m00s", and hours are not capped.
  const Case cases[] = {
      {{}, at(10), "-"},
      {at(0), {}, "-"},
      {at(5), at(5), "-"},
      {at(10), at(9), "-"},
      {at(0), at(0, 400'000'000), "0s"},
      {at(0), at(0, 500'000'000), "1s"},  // halves round up
      {at(0), at(59), "59s"},
      {at(0), at(59, 500'000'000), "1m00s"},
      {at(0), at(61), "1m01s"},
      {at(0), at(3599, 600'000'000), "1h00m00s"},
      {at(0), at(3725), "1h02m05s"},
      {at(0), at(100 * 3600 + 7), "100h00m07s"},
  };
  for (const Case& c : cases) {
    WorkflowRun run;
    run.created = c.created;
    run.updated = c.updated;
    SCOPED_TRACE(c.want);
    EXPECT_EQ(run.duration(), c.want);
  }
  // Offsets do not matter, only the instants.
  WorkflowRun shifted;
  shifted.created = at(0).withOffset(7200);
  shifted.updated = at(90);
  EXPECT_EQ(shifted.duration(), "1m30s");
}

TEST(CiTables, RunTableCutsLongRefsAndTitlesByBytes) {
  WorkflowRun fits;
  fits.indexInRepo = 862;
  fits.status = "success";
  // Exactly 14 bytes, the REF width, so it prints whole; the 15-byte ref below keeps 13 bytes and
  // gains "…".
  fits.prettyref = "exactly-14-byt";
  fits.event = "push";
  // 40 bytes fit the title; the 41-byte title below keeps 39 and ends in "…".
  fits.title = std::string(40, 't');
  fits.created = at(0);
  fits.updated = at(61);
  WorkflowRun cut;
  // Wider than its 6-byte column, the index is not cut; it pushes the row right, followed by one
  // space, as does the 12-byte event.
  cut.indexInRepo = 1234567;
  cut.status = "running";
  cut.prettyref = "feat/fifteen-by";
  cut.event = "pull_request";
  cut.title = std::string(41, 'u');
  WorkflowRun wide;  // a multi-byte character straddling the cut
  wide.indexInRepo = 3;
  wide.prettyref = "#42";
  // 38 bytes of w plus two 2-byte é make 42 bytes; cut to 39, the title keeps only the first byte
  // of the first é before "…".
  wide.title = std::string(38, 'w') + "\u00e9\u00e9";

  std::ostringstream out;
  printRuns(out, {fits, cut, wide});
  // Columns are padded to INDEX 6, STATUS 12, DURATION 9, REF 14 and EVENT 10 bytes, each followed
  // by one space; only REF and TITLE are cut.
  EXPECT_EQ(out.str(), "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                           std::string(100, '-') + "\n" +
                           "862    success      1m01s     exactly-14-byt push       " +
                           std::string(40, 't') + "\n" +
                           "1234567 running      -         feat/fifteen-\u2026 pull_request " +
                           std::string(39, 'u') + "\u2026\n" + "3     " + " " +
                           std::string(12, ' ') + " " + "-        " + " " + "#42           " + " " +
                           std::string(10, ' ') + " " + std::string(38, 'w') + "\xc3\u2026\n");

  std::ostringstream none;
  printRuns(none, {});
  EXPECT_EQ(none.str(), "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                            std::string(100, '-') + "\n");
}

TEST(CiTables, TaskTableCutsNothing) {
  std::ostringstream out;
  CiTask build;
  build.id = 1326;
  build.name = "build / test (linux, x86_64) with a long name";
  build.status = "success";
  CiTask lint;
  lint.id = 123456789;
  lint.name = "lint";
  lint.status = "cancelled-by-user";
  printTaskList(out, {build, lint});
  // TASK_ID is 8 wide and STATUS 12, each followed by one space; longer values push the row right,
  // and NAME is never shortened.
  EXPECT_EQ(out.str(), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                           "1326     success      build / test (linux, x86_64) with a long name\n"
                           "123456789 cancelled-by-user lint\n");
}

TEST(CiRecords, ListsDecodeStrictlyAndNeedTheirMember) {
  // Unknown members such as "extra" are ignored, and a null time decodes as unset, giving the "-"
  // duration checked below.
  auto runs = decodeRunList(Json::parse(R"({"workflow_runs": [
      {"id": 9, "index_in_repo": 862, "prettyref": "#42", "title": "Fix", "status": "failure",
       "event": "pull_request", "html_url": "https://f/r/862", "extra": [1],
       "created": "2024-05-01T10:00:00Z", "updated": "2024-05-01T12:00:30.5+02:00"},
      {"id": 10, "created": null}], "total_count": 2})"));
  ASSERT_TRUE(runs.has_value()) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].indexInRepo, 862);
  EXPECT_EQ((*runs)[0].prettyref, "#42");
  EXPECT_EQ((*runs)[0].htmlURL, "https://f/r/862");
  // 12:00:30.5+02:00 is 10:00:30.5 UTC, 30.5 s after created, which rounds up to 31s.
  EXPECT_EQ((*runs)[0].duration(), "31s");
  EXPECT_EQ((*runs)[1].duration(), "-");

  auto tasks = decodeTaskList(Json::parse(
      R"({"workflow_runs": [{"id": 1326, "name": "test", "run_number": 862, "head_branch": "b",
          "status": "success", "display_title": "Fix"}]})"));
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->at(0).id, 1326);
  EXPECT_EQ(tasks->at(0).runNumber, 862);
  EXPECT_EQ(tasks->at(0).headBranch, "b");

  // A null or empty list decodes as no records, while a missing member is an error, as the first
  // bad case shows.
  EXPECT_TRUE(decodeRunList(Json::parse(R"({"workflow_runs": null})"))->empty());
  EXPECT_TRUE(decodeTaskList(Json::parse(R"({"workflow_runs": []})"))->empty());

  struct Bad {
    const char* answer;
    const char* error;
  };
  // Each wrong shape gets its own message naming the member and the JSON type found; a fractional
  // number for an integer member is reported with its value.
  const Bad bad[] = {
      {R"({"total_count": 0})", "json: answer has no \"workflow_runs\" member"},
      {R"([])", "json: cannot unmarshal array into an object"},
      {R"({"workflow_runs": {"id": 1}})",
       "json: cannot unmarshal object into member \"workflow_runs\" of type array"},
      {R"({"workflow_runs": [{"index_in_repo": "862"}]})",
       "json: cannot unmarshal string into member \"index_in_repo\" of type integer"},
      {R"({"workflow_runs": [{"id": 1.5}]})",
       "json: cannot unmarshal number 1.5 into member \"id\" of type integer"},
      {R"({"workflow_runs": [7]})", "json: cannot unmarshal number into an object"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.answer);
    auto decoded = decodeRunList(Json::parse(b.answer));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), b.error);
  }
  // A time that does not parse fails the whole list, with the member named in the message.
  auto badTime = decodeRunList(Json::parse(R"({"workflow_runs": [{"created": "yesterday"}]})"));
  ASSERT_FALSE(badTime.has_value());
  EXPECT_THAT(badTime.error().message(),
              HasSubstr("member \"created\": parsing time \"yesterday\""));
}

TEST(CiRepo, OnlyOwnerSlashNameWithForgejoNames) {
  for (const char* good : {"marrick/tolvo", "A-b_c.d/x.y-z_9", "o/.hidden", "o/..x"}) {
    EXPECT_TRUE(checkRepo(good).has_value()) << good;
  }
  // Refused: no slash or more than one, an empty side, "." or ".." as a side, and characters such
  // as spaces, '?', '#', '%' or non-ASCII letters; every case gets the same message with the input
  // quoted.
  for (const char* bad : {"tolvo", "/tolvo", "marrick/", "a/b/c", "a/b?x=1", "a b/c", "../etc",
                          "o/..", "o/.", "o/n#x", "o/n%2F", "", "o/ü"}) {
    SCOPED_TRACE(bad);
    auto checked = checkRepo(bad);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(),
              "invalid repo " + platform::quote(bad) + ": want owner/name");
  }
}

TEST(CiTaskLog, PathBucketsByTheLowByteOfTheId) {
  // 1326 is 0x52e, so its low byte 0x2e names the bucket; ids 256 apart share a bucket (256 lands
  // in 00), and small ids are zero-padded (5 gives 05).
  EXPECT_EQ(taskLogPath("/data/gitea/actions_log", "marrick/tolvo", 1326),
            "/data/gitea/actions_log/marrick/tolvo/2e/1326.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/r", 5), "/p/o/r/05/5.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/r", 256), "/p/o/r/00/256.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/r", 255), "/p/o/r/ff/255.log.zst");
}

TEST(CiStatus, RunIndexReadsTheLeadingInteger) {
  struct Good {
    const char* text;
    std::int64_t want;
  };
  // Leading whitespace is skipped, one sign is allowed, and reading stops at the first non-digit,
  // so "0x10" gives 0 and "12 34" gives 12.
  const Good good[] = {
      {"12", 12},
      {"12abc", 12},
      {"  \t\n12 34", 12},
      {"+7", 7},
      {"-3", -3},
      {"0x10", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.text);
    auto parsed = parseRunIndex(g.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, g.want);
  }
  struct Bad {
    const char* text;
    const char* reason;
  };
  // Empty or blank text is "unexpected EOF" and a non-digit start is "expected integer"; an
  // out-of-range value quotes only the sign and digits read, so the trailing x is absent from the
  // message.
  const Bad bad[] = {
      {"abc", "expected integer"},
      {"-", "expected integer"},
      {"+-1", "expected integer"},
      {"", "unexpected EOF"},
      {"   ", "unexpected EOF"},
      {"9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809x",
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto parsed = parseRunIndex(b.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), b.reason);
  }
}

TEST(CiStatus, TerminalStates) {
  for (const char* done : {"success", "failure", "cancelled", "skipped"}) {
    EXPECT_TRUE(isTerminalRunState(done)) << done;
  }
  // Matching is exact and case-sensitive, so "Success" and the empty state are not terminal.
  for (const char* going : {"running", "waiting", "blocked", "unknown", "", "Success"}) {
    EXPECT_FALSE(isTerminalRunState(going)) << going;
  }
}

// A forge in memory: records every URL and answers through `answer`.
class MemoryForge final : public platform::HttpClient {
 public:
  // Must be set before the first send; calling an empty std::function throws
  // std::bad_function_call.
  std::function<platform::HttpResponse(const std::string& url)> answer;
  std::vector<std::string> urls;

  // Never fails at the transport level; tests vary only the status and body of the answer.
  platform::Result<platform::HttpResponse> send(const platform::HttpRequest& request) override {
    urls.push_back(request.url);
    return answer(request.url);
  }
};

class CiLookupTest : public ::testing::Test {
 protected:
  // Prefix of every URL the client under test should request for repo o/r on forge.test.
  static constexpr const char* kApi = "https://forge.test/api/v1/repos/o/r/";

  // A page of tasks, one per run number given, ids counting down from 1000.
  static std::string taskPage(const std::vector<std::int64_t>& runNumbers, int firstId) {
    Json list = Json::array();
    int id = firstId;
    for (std::int64_t n : runNumbers) list.push_back({{"id", id--}, {"run_number", n}});
    return Json{{"workflow_runs", list}}.dump();
  }
  static std::vector<std::int64_t> repeat(std::int64_t run, int count) {
    return std::vector<std::int64_t>(static_cast<std::size_t>(count), run);
  }
  // Pages are numbered from 1 and hold 50 tasks each, matching the full pages the scan cases
  // build.
  std::string tasksURL(int page) const {
    return std::string(kApi) + "actions/tasks?limit=50&page=" + std::to_string(page);
  }

  std::shared_ptr<MemoryForge> forge_ = std::make_shared<MemoryForge>();
  // The client shares forge_, so each test can replace answer and read urls after the calls.
  ForgejoClient client_{"forge.test", "o/r", "tok", forge_};
};

TEST_F(CiLookupTest, TaskScanStopsOnShortEmptyOrOldPages) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> pages;  // run numbers per page
    std::int64_t run;
    std::size_t wantRequests;
    std::size_t wantTasks;
  };
  std::vector<std::int64_t> mixed = repeat(900, 20);
  mixed.insert(mixed.end(), 30, 862);
  // The scan stops on a page shorter than 50, on an empty page, on a page whose last task's run
  // number is more than 100 below the run (761 against 862 stops, 762 does not), or after ten
  // pages, keeping only tasks of that run.
  const Case cases[] = {
      {"short first page", {{900, 862, 862}}, 862, 1, 2},
      {"empty second page", {repeat(862, 50), {}}, 862, 2, 50},
      {"last task far below the run", {mixed, repeat(761, 50), repeat(862, 50)}, 862, 2, 30},
      {"last task just inside the slack", {repeat(762, 50), repeat(862, 10)}, 862, 2, 10},
      {"ten full pages at most", std::vector(12, repeat(862, 50)), 862, 10, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forge_->urls.clear();
    forge_->answer = [&](const std::string& url) {
      for (std::size_t page = 1; page <= c.pages.size(); ++page) {
        if (url == tasksURL(static_cast<int>(page))) {
          return platform::HttpResponse{.status = 200, .body = taskPage(c.pages[page - 1], 100000)};
        }
      }
      // Pages past the case's list answer with an empty list, so a scan that read too far would
      // show in the request count.
      return platform::HttpResponse{.status = 200, .body = R"({"workflow_runs": []})"};
    };
    auto tasks = tasksForRun(client_, c.run);
    ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
    EXPECT_EQ(forge_->urls.size(), c.wantRequests);
    EXPECT_EQ(tasks->size(), c.wantTasks);
    for (const CiTask& task : *tasks) EXPECT_EQ(task.runNumber, c.run);
    for (std::size_t i = 0; i < forge_->urls.size(); ++i) {
      EXPECT_EQ(forge_->urls[i], tasksURL(static_cast<int>(i + 1)));
    }
  }
}

TEST_F(CiLookupTest, TaskScanKeepsPageOrderAndDropsAllOnAFailingPage) {
  forge_->answer = [&](const std::string& url) {
    if (url == tasksURL(1)) {
      return platform::HttpResponse{
          .status = 200,
          .body = R"({"workflow_runs": [{"id": 9, "run_number": 5}, {"id": 7, "run_number": 4},
                                        {"id": 6, "run_number": 5}]})"};
    }
    // Page 1 holds three tasks, fewer than 50, so the scan never asks for page 2 and this 500 is
    // not reached.
    return platform::HttpResponse{.status = 500, .body = "down"};
  };
  auto few = tasksForRun(client_, 5);
  ASSERT_TRUE(few.has_value()) << few.error().message();
  EXPECT_THAT(*few,
              ElementsAre(::testing::Field(&CiTask::id, 9), ::testing::Field(&CiTask::id, 6)));

  // A full page makes the scan fetch page 2; its 502 fails the whole call although page 1 had 50
  // matches, and the message carries status and body.
  forge_->answer = [&](const std::string& url) {
    if (url == tasksURL(1))
      return platform::HttpResponse{.status = 200, .body = taskPage(repeat(5, 50), 900)};
    return platform::HttpResponse{.status = 502, .body = "bad gateway"};
  };
  auto failed = tasksForRun(client_, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "HTTP 502: bad gateway");
}

TEST_F(CiLookupTest, PullRequestRunsFollowTheBranchRunsWithoutRepeats) {
  forge_->answer = [&](const std::string& url) {
    // The branch is sent as refs/heads/<branch> in query form, so '/' becomes %2F, a space '+' and
    // '&' %26.
    if (url == std::string(kApi) + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fa+b%26c&limit=20") {
      return platform::HttpResponse{
          .status = 200, .body = R"({"workflow_runs": [{"id": 3, "prettyref": "feat/a b&c"},
                                        {"id": 2, "prettyref": "#42"}]})"};
    }
    if (url == std::string(kApi) + "actions/runs?limit=50") {
      return platform::HttpResponse{
          .status = 200,
          .body =
              R"({"workflow_runs": [{"id": 8, "prettyref": "#42"}, {"id": 7, "prettyref": "#421"},
                                        {"id": 2, "prettyref": "#42"}, {"id": 5, "prettyref": "main"},
                                        {"id": 4, "prettyref": " #42"}, {"id": 1, "prettyref": "#42"}]})"};
    }
    return platform::HttpResponse{.status = 404, .body = "no route " + url};
  };
  auto runs = runsForPR(client_, 42, "feat/a b&c");
  ASSERT_TRUE(runs.has_value()) << runs.error().message();
  std::vector<std::int64_t> ids;
  for (const WorkflowRun& run : *runs) ids.push_back(run.id);
  // Branch runs come first whatever their prettyref (3, 2); then recent runs whose prettyref is
  // exactly "#42" are added unless present: 8 and 1, while 7 ("#421"), 4 (leading space) and the
  // repeated 2 are left out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2, 8, 1}));
  EXPECT_EQ(forge_->urls.size(), 2u);
}

TEST_F(CiLookupTest, RunByIndexTakesTheFirstRunOrSaysNotFound) {
  forge_->answer = [&](const std::string& url) {
    // Only one run is asked for, yet the answer carries two, so the test shows that the first one
    // is taken.
    if (url == std::string(kApi) + "actions/runs?run_number=862&limit=1") {
      return platform::HttpResponse{
          .status = 200,
          .body = R"({"workflow_runs": [{"id": 1, "index_in_repo": 862, "status": "running"},
                                        {"id": 2, "index_in_repo": 863}]})"};
    }
    // Any other URL gets a null list, which decodes as empty and becomes the not-found error.
    return platform::HttpResponse{.status = 200, .body = R"({"workflow_runs": null})"};
  };
  auto run = runByIndex(client_, 862);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->id, 1);
  EXPECT_EQ(run->status, "running");
  auto missing = runByIndex(client_, -4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "run -4 not found");
  // A negative index goes to the forge as it is rather than being refused beforehand.
  EXPECT_EQ(forge_->urls.back(), std::string(kApi) + "actions/runs?run_number=-4&limit=1");
}

TEST_F(CiLookupTest, PullRequestBranchNeedsTheHeadRef) {
  struct Case {
    const char* body;
    const char* want;  // branch, or the error
    bool ok;
  };
  // An empty ref counts as absent and gives the same message as a missing head; a head that is not
  // an object is a type error instead.
  const Case cases[] = {
      {R"({"number": 42, "head": {"ref": "feat/x", "sha": "abc"}})", "feat/x", true},
      {R"({"number": 42})", "json: answer has no \"head\".\"ref\" member", false},
      {R"({"head": {"ref": ""}})", "json: answer has no \"head\".\"ref\" member", false},
      {R"({"head": "feat/x"})", "json: cannot unmarshal string into member \"head\" of type object",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    forge_->answer = [&](const std::string&) {
      return platform::HttpResponse{.status = 200, .body = c.body};
    };
    auto branch = prBranch(client_, 42);
    EXPECT_EQ(forge_->urls.back(), std::string(kApi) + "pulls/42");
    ASSERT_EQ(branch.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *branch : branch.error().message(), c.want);
  }
}

TEST(ForgejoMirror, NameFromTheRemoteURL) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The name is the text after the last '/', with one trailing ".git" removed: a doubled suffix
  // keeps one, a trailing slash gives "", and text with no slash is used whole.
  const Case cases[] = {
      {"https://github.com/org/project.git", "project"},
      {"https://github.com/org/project", "project"},
      {"git@github.com:org/project.git", "project"},
      {"https://github.com/org/project.git.git", "project.git"},
      {"https://github.com/org/", ""},
      {"project.git", "project"},
  };
  for (const Case& c : cases) EXPECT_EQ(mirrorNameFromURL(c.url), c.name) << c.url;
}

TEST(ForgejoMirror, RequestMembersInOrderAllPresent) {
  EXPECT_EQ(encodeMigrateRepoRequest({.cloneAddr = "https://h/o/p.git?a=1&b=<2>",
                                      .repoName = "",
                                      .repoOwner = "team",
                                      .mirror = true,
                                      .mirrorInterval = "8h0m0s",
                                      .isPrivate = false}),
            R"({"clone_addr":"https://h/o/p.git?a=1\u0026b=\u003c2\u003e","repo_name":"",)"
            R"("repo_owner":"team","mirror":true,"mirror_interval":"8h0m0s","private":false})");
}

}  // namespace
}  // namespace tolvo
