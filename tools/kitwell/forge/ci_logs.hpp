// The ci logs command, and what the CI commands share: the run and task
// records of Forgejo Actions, their lookups through a ForgejoClient, the run
// and task tables, and reading a task's log out of the Forgejo container.
//
// Lookups give "HTTP <status>: <body>" for a failing status, the parser's
// text for an answer that is not JSON, and a "json: ..." text for one of the
// wrong shape; transport failures come back unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forgejo_client.hpp"
#include "platform/cli.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo {

// One Actions run as Forgejo reports it.
struct WorkflowRun {
  std::int64_t id = 0;
  std::int64_t indexInRepo = 0;  // the number users see and type
  std::string prettyref;         // a branch, or "#<n>" for a pull request run
  std::string title;
  std::string status;
  std::string event;
  std::string htmlURL;
  platform::Time created;  // zero when Forgejo left it out
  platform::Time updated;

  // "59s", "1m01s", "1h02m05s"; "-" when a time is missing, both are equal or
  // the run seems to end before it starts.
  std::string duration() const;
};

// One task (job) of a run.
struct CiTask {
  std::int64_t id = 0;
  std::string name;
  std::int64_t runNumber = 0;  // indexInRepo of its run
  std::string headBranch;
  std::string status;
  std::string displayTitle;
};

// The "workflow_runs" list of a run or task list answer. The member must be
// there (null reads as no entries); an entry of the wrong shape fails.
platform::Result<std::vector<WorkflowRun>> decodeRunList(const platform::Json& answer);
platform::Result<std::vector<CiTask>> decodeTaskList(const platform::Json& answer);

// "owner/name" with names as Forgejo allows them (letters, digits, "-", "_",
// "."; not "." or ".."): the reference goes into the log path unchanged, so
// nothing else may pass. Fails with
// `invalid repo "<repo>": want owner/name`.
platform::Status checkRepo(std::string_view repo);

// The client of one CI command run: the token for host (FORGEJO_TOKEN, then
// tea; its error unchanged), then the repository checked as above.
platform::Result<ForgejoClient> newCiClient(const std::string& host, const std::string& repo);

// GET "repos/<client's repository>/" + rest: a status of 400 or more fails
// as the lookups above say, any other answer is decoded as JSON.
platform::Result<platform::Json> readRepoJSON(const ForgejoClient& client,
                                              std::initializer_list<PathSegment> rest,
                                              ForgejoQuery query = {});

// The latest 20 runs of refs/heads/<branch>, in Forgejo's order.
platform::Result<std::vector<WorkflowRun>> runsForBranch(const ForgejoClient& client,
                                                         std::string_view branch);
// The branch's runs, then the runs of pull request #number among the latest
// 50 of the repository that are not listed yet.
platform::Result<std::vector<WorkflowRun>> runsForPR(const ForgejoClient& client,
                                                     std::int64_t number, std::string_view branch);
// The run with this number; "run <n> not found" when Forgejo has none.
platform::Result<WorkflowRun> runByIndex(const ForgejoClient& client, std::int64_t runNumber);
// The tasks of run runNumber among the newest 500 tasks of the repository,
// newest first. A failing page discards what was collected.
platform::Result<std::vector<CiTask>> tasksForRun(const ForgejoClient& client,
                                                  std::int64_t runNumber);
// The head branch of pull request #number.
platform::Result<std::string> prBranch(const ForgejoClient& client, std::int64_t number);

// "<prefix>/<repo>/<id mod 256 as two hex digits>/<id>.log.zst"
std::string taskLogPath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID);

// The task's log: `kubectl exec ... cat` of its file (kubectl's own error
// output passes through), decompressed by `zstd -d --stdout -`. Fails with
// "kubectl exec cat <path>: <reason>" or "zstd decompress: <reason>".
platform::Result<std::string> fetchTaskLogs(std::string_view ns, std::string_view deployment,
                                            std::string_view container, std::string_view logPrefix,
                                            std::int64_t taskID, std::string_view repo);

// The run and task tables: header, rule, one line per entry.
void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks);

// Adds `logs` to the ci group.
void addCiLogsCommand(platform::Command& ci);

}  // namespace tolvo
