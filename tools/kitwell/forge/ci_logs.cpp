/*
 * Implements "ci logs", which lists Forgejo Actions runs for a branch or pull request, lists the
 * tasks of one run, or prints task logs. Logs are read out of the Forgejo pod with kubectl and
 * decompressed with zstd. runLogs picks the path from the flags: --task with --logs reads one log
 * file directly; --run lists that run's tasks or dumps all their logs; otherwise runs are listed
 * for the PR's head branch or the given branch, main by default. API reads go through readRepoJSON
 * and are decoded by decodeList with a per-entry decoder.
 */
#include "forge/ci_logs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <ostream>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "common/credentials.hpp"
#include "common/kubectl.hpp"
#include "common/site.hpp"
#include "platform/process.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::Result;
using platform::Status;

// Query caps: 20 runs per branch, 50 recent runs scanned for pull-request runs, and at most 10
// pages of 50 tasks (500 tasks) when collecting a run's tasks.
constexpr int kBranchRunLimit = 20;
constexpr int kRecentRunLimit = 50;
constexpr int kTaskPageSize = 50;
constexpr int kTaskPages = 10;
// Once a page ends this far below the run asked for, later pages (older
// still) cannot hold its tasks.
constexpr std::int64_t kTaskScanSlack = 100;

// The reader's status is checked once, after all required members. created and updated are
// optional: when missing or empty they stay zero, which duration() shows as "-". A present but
// malformed timestamp fails the whole run.
Result<WorkflowRun> decodeRun(const Json& entry) {
  platform::MemberReader r(entry);
  WorkflowRun run;
  run.id = r.integer("id");
  run.indexInRepo = r.integer("index_in_repo");
  run.prettyref = r.string("prettyref");
  run.title = r.string("title");
  run.status = r.string("status");
  run.event = r.string("event");
  run.htmlURL = r.string("html_url");
  if (!r.ok()) return fail(r.error());
  // Each pair links a JSON key to the field it fills, so both timestamps share one parse-and-check
  // path.
  for (auto [key, slot] : {std::pair{"created", &run.created}, {"updated", &run.updated}}) {
    const std::string text = platform::readString(entry, key).value_or("");
    if (text.empty()) continue;
    auto parsed = platform::parseRFC3339(text);
    if (!parsed) return fail(platform::wrap(fmt::format("member \"{}\"", key), parsed.error()));
    *slot = *parsed;
  }
  return run;
}

Result<CiTask> decodeTask(const Json& entry) {
  platform::MemberReader r(entry);
  CiTask task;
  task.id = r.integer("id");
  task.name = r.string("name");
  task.runNumber = r.integer("run_number");
  task.headBranch = r.string("head_branch");
  task.status = r.string("status");
  task.displayTitle = r.string("display_title");
  if (!r.ok()) return fail(r.error());
  return task;
}

// The entries of the "workflow_runs" member, each through decode.
template <class T, class Decode>
Result<std::vector<T>> decodeList(const Json& answer, Decode decode) {
  auto list = platform::readArray(answer, "workflow_runs");
  if (!list) return fail(list.error());
  // A null pointer means the member is null or absent. Only an absent member is an error; null is
  // an empty list.
  if (*list == nullptr) {
    // Forgejo sends null for an empty list; an answer without the member is
    // not a list answer at all.
    if (!answer.contains("workflow_runs"))
      return fail("json: answer has no \"workflow_runs\" member");
    return std::vector<T>{};
  }
  std::vector<T> out;
  out.reserve((*list)->size());
  for (const Json& entry : **list) {
    auto item = decode(entry);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Shared by the branch, recent-run and by-index lookups, which differ only in their query.
Result<std::vector<WorkflowRun>> getRuns(const ForgejoClient& client, ForgejoQuery query) {
  auto answer = readRepoJSON(client, {"actions", "runs"}, std::move(query));
  if (!answer) return fail(answer.error());
  return decodeRunList(*answer);
}

Status runLogs(Invocation& inv) {
  auto client = newCiClient(inv.flagText("host"), inv.flagText("repo"));
  if (!client) return fail(client.error());

  const std::string& ns = inv.flagText("namespace");
  const std::string& deployment = inv.flagText("deployment");
  const std::string& container = inv.flagText("container");
  const std::string& logPrefix = inv.flagText("log-prefix");
  const std::int64_t pr = inv.flagInt("pr");
  const std::int64_t runNumber = inv.flagInt64("run");
  const std::int64_t taskID = inv.flagInt64("task");
  const bool logs = inv.flagBool("logs");

  // This path needs no API call beyond building the client: the log file's location follows from
  // the repo and the task ID alone. --task without --logs falls through to the listings below.
  if (taskID != 0 && logs) {
    auto text = fetchTaskLogs(ns, deployment, container, logPrefix, taskID, client->repo());
    if (!text) return fail(text.error());
    inv.out() << *text;
    return {};
  }

  std::string branch = inv.flagText("branch");
  // An explicit --branch takes precedence over the PR's head branch, and the PR is then fetched
  // only for its runs.
  if (pr > 0 && branch.empty()) {
    auto head = prBranch(*client, pr);
    if (!head) return fail(platform::wrap("fetching PR", head.error()));
    branch = std::move(*head);
  }

  // Each listing is composed whole before it is written, so a failure leaves
  // no half of it behind.
  std::ostringstream text;
  if (runNumber != 0) {
    auto tasks = tasksForRun(*client, runNumber);
    if (!tasks) return fail(platform::wrap("fetching tasks", tasks.error()));
    if (tasks->empty()) {
      inv.out() << fmt::format("no tasks found for run {}\n", runNumber);
      return {};
    }
    if (logs) {
      for (const CiTask& task : *tasks) {
        // The header is flushed before kubectl runs, so anything kubectl writes to standard error
        // lands after the task it belongs to.
        inv.out() << fmt::format("=== Task {}: {} [{}] ===\n", task.id, task.name, task.status);
        // kubectl writes its complaints straight to standard error.
        inv.out().flush();
        auto log = fetchTaskLogs(ns, deployment, container, logPrefix, task.id, client->repo());
        // A task whose log cannot be fetched is reported on standard error and the remaining tasks
        // still print. The command as a whole succeeds.
        if (!log) {
          inv.err() << fmt::format("  error fetching logs: {}\n", log.error().message());
          inv.err().flush();
          continue;
        }
        inv.out() << *log << "\n";
      }
      return {};
    }
    // The run header is a nicety: if the lookup fails, the task list prints without it rather than
    // failing.
    if (auto run = runByIndex(*client, runNumber)) {
      text << fmt::format("Run {}: {} [{}] {}\n\n", run->indexInRepo, run->status, run->prettyref,
                          run->title);
    }
    printTaskList(text, *tasks);
    text << fmt::format(
        "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n",
        runNumber);
    inv.out() << text.str();
    return {};
  }

  Result<std::vector<WorkflowRun>> runs;
  if (pr > 0) {
    // Pull-request runs are listed under the PR's head branch, which is empty if --pr was given
    // together with an explicit empty --branch.
    text << fmt::format("PR #{} \u2192 branch: {}\n\n", pr, branch);
    runs = runsForPR(*client, pr, branch);
  } else {
    runs = runsForBranch(*client, branch.empty() ? "main" : branch);
  }
  if (!runs) return fail(platform::wrap("fetching runs", runs.error()));
  if (runs->empty()) {
    text << "no runs found\n";
  } else {
    printRuns(text, *runs);
    text << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  }
  inv.out() << text.str();
  return {};
}

constexpr const char* kLogsDescription =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
    "kubectl context must have access to the Forgejo pod.\n"
    "\n"
    "Examples:\n"
    "  tolvo ci logs --pr 42              # list runs for a PR\n"
    "  tolvo ci logs --branch feat/foo    # list push-event runs for a branch\n"
    "  tolvo ci logs --run 862            # list tasks for run 862\n"
    "  tolvo ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
    "  tolvo ci logs --task 1326 --logs   # print logs for a specific task";

}  // namespace

// Zero or equal timestamps, or updated before created, give "-". Rounding example: 65.6 s of
// elapsed time gives 65 whole seconds, bumped to 66, which prints as "1m06s". 3725 s prints as
// "1h02m05s".
std::string WorkflowRun::duration() const {
  if (created.isZero() || updated.isZero() || created == updated) return "-";
  const auto elapsed = updated.since(created);
  if (elapsed < std::chrono::nanoseconds::zero()) return "-";
  // Nearest whole second, halves up (the difference is not negative here).
  std::int64_t total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (elapsed % std::chrono::seconds(1) >= std::chrono::milliseconds(500)) ++total;
  const std::int64_t h = total / 3600;
  const std::int64_t m = total / 60 % 60;
  const std::int64_t s = total % 60;
  if (h >= 1) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m >= 1) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

Result<std::vector<WorkflowRun>> decodeRunList(const Json& answer) {
  return decodeList<WorkflowRun>(answer, decodeRun);
}

Result<std::vector<CiTask>> decodeTaskList(const Json& answer) {
  return decodeList<CiTask>(answer, decodeTask);
}

Status checkRepo(std::string_view repo) {
  if (!isRepoReference(repo)) {
    return failf("invalid repo {}: want owner/name", platform::quote(repo));
  }
  return {};
}

// The token is resolved before the repo is checked, so a missing token is the error reported even
// when the repo is also malformed.
Result<ForgejoClient> newCiClient(const std::string& host, const std::string& repo) {
  auto token = resolveToken(host);
  if (!token) return fail(token.error());
  if (auto valid = checkRepo(repo); !valid) return fail(valid.error());
  return ForgejoClient(host, repo, std::move(*token));
}

// Answers with status 400 or above come back as errors from sendToRepo. Only bodies from
// successful answers reach the JSON parser.
Result<Json> readRepoJSON(const ForgejoClient& client, std::initializer_list<PathSegment> rest,
                          ForgejoQuery query) {
  auto answer =
      client.sendToRepo({.query = std::move(query), .status = StatusRule::FailFrom400}, rest);
  if (!answer) return fail(answer.error());
  return platform::parse(answer->body);
}

Result<std::vector<WorkflowRun>> runsForBranch(const ForgejoClient& client,
                                               std::string_view branch) {
  // Filters on the full ref "refs/heads/<branch>", which is why the flag text notes push-event
  // runs only.
  const std::string ref = "refs/heads/" + std::string(branch);
  return getRuns(client, {{"ref", ref}, {"limit", std::to_string(kBranchRunLimit)}});
}

// Appends to the branch's runs each of the 50 most recent runs whose prettyref is "#<number>",
// e.g. "#42" for PR 42. Runs are de-duplicated by id, so the result is branch runs first, then the
// PR's own runs that were not already listed.
Result<std::vector<WorkflowRun>> runsForPR(const ForgejoClient& client, std::int64_t number,
                                           std::string_view branch) {
  auto runs = runsForBranch(client, branch);
  if (!runs) return fail(runs.error());
  auto recent = getRuns(client, {{"limit", std::to_string(kRecentRunLimit)}});
  if (!recent) return fail(recent.error());
  std::unordered_set<std::int64_t> seen;
  for (const WorkflowRun& run : *runs) seen.insert(run.id);
  const std::string ownRef = fmt::format("#{}", number);
  for (WorkflowRun& run : *recent) {
    if (run.prettyref == ownRef && seen.insert(run.id).second) runs->push_back(std::move(run));
  }
  return runs;
}

// Asks for one run filtered by run_number and takes the first entry. An empty answer becomes a
// "not found" error.
Result<WorkflowRun> runByIndex(const ForgejoClient& client, std::int64_t runNumber) {
  auto runs = getRuns(client, {{"run_number", std::to_string(runNumber)}, {"limit", "1"}});
  if (!runs) return fail(runs.error());
  if (runs->empty()) return failf("run {} not found", runNumber);
  return std::move(runs->front());
}

// floor is runNumber minus kTaskScanSlack, clamped so the subtraction cannot go below the int64
// minimum. For example, run 862 gives a floor of 762.
Result<std::vector<CiTask>> tasksForRun(const ForgejoClient& client, std::int64_t runNumber) {
  const std::int64_t floor = runNumber >= std::numeric_limits<std::int64_t>::min() + kTaskScanSlack
                                 ? runNumber - kTaskScanSlack
                                 : std::numeric_limits<std::int64_t>::min();
  std::vector<CiTask> found;
  for (int page = 1; page <= kTaskPages; ++page) {
    auto answer =
        readRepoJSON(client, {"actions", "tasks"},
                     {{"limit", std::to_string(kTaskPageSize)}, {"page", std::to_string(page)}});
    if (!answer) return fail(answer.error());
    auto tasks = decodeTaskList(*answer);
    if (!tasks) return fail(tasks.error());
    if (tasks->empty()) break;
    for (CiTask& task : *tasks) {
      if (task.runNumber == runNumber) found.push_back(std::move(task));
    }
    // Stops once a page ends on a run below the floor, e.g. run 750 when looking for 862, or once
    // a page comes back short, which is the last page. Either way, later pages hold nothing newer.
    if (tasks->back().runNumber < floor || std::ssize(*tasks) < kTaskPageSize) break;
  }
  return found;
}

// Reads head.ref from the pull request. A null or missing head is read as an empty object, so its
// absence surfaces through the ref checks below.
Result<std::string> prBranch(const ForgejoClient& client, std::int64_t number) {
  auto answer = readRepoJSON(client, {"pulls", number});
  if (!answer) return fail(answer.error());
  auto head = platform::readObject(*answer, "head");
  if (!head) return fail(head.error());
  auto ref = platform::readString(*head == nullptr ? Json() : **head, "ref");
  if (!ref) return fail(ref.error());
  // Without its head branch the pull request's runs cannot be found.
  if (ref->empty()) return fail("json: answer has no \"head\".\"ref\" member");
  return std::move(*ref);
}

// Files are bucketed by taskID % 256 as two hex digits. For example, task 1326 with repo "o/r" and
// prefix "/data/gitea/actions_log" gives "/data/gitea/actions_log/o/r/2e/1326.log.zst", since 1326
// % 256 = 46 = 0x2e.
std::string taskLogPath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskID % 256, taskID);
}

// The compressed bytes read through kubectl are fed to zstd on standard input and its standard
// output is captured. zstd's standard error is discarded, so a failure is reported only through
// its exit status.
Result<std::string> fetchTaskLogs(std::string_view ns, std::string_view deployment,
                                  std::string_view container, std::string_view logPrefix,
                                  std::int64_t taskID, std::string_view repo) {
  auto compressed = kubectlCatFile(ns, deployment, container, taskLogPath(logPrefix, repo, taskID));
  if (!compressed) return fail(compressed.error());
  platform::ProcessSpec zstd;
  zstd.argv = {"zstd", "-d", "--stdout", "-"};
  zstd.input = std::move(*compressed);
  zstd.out = platform::Sink::Capture;
  zstd.err = platform::Sink::Discard;
  platform::Completion done = platform::run(zstd);
  if (!done.ok()) return fail(platform::wrap("zstd decompress", done.status.error()));
  return std::move(done.out);
}

// Columns are padded by byte count, and long refs and titles are shortened with cutBytes and an
// ellipsis so one long value does not push the later columns out of line.
void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs) {
  using platform::padRightBytes;
  out << fmt::format("{} {} {} {} {} {}\n", padRightBytes("INDEX", 6), padRightBytes("STATUS", 12),
                     padRightBytes("DURATION", 9), padRightBytes("REF", 14),
                     padRightBytes("EVENT", 10), "TITLE");
  out << std::string(100, '-') << "\n";
  for (const WorkflowRun& run : runs) {
    out << fmt::format("{} {} {} {} {} {}\n", padRightBytes(std::to_string(run.indexInRepo), 6),
                       padRightBytes(run.status, 12), padRightBytes(run.duration(), 9),
                       padRightBytes(platform::cutBytes(run.prettyref, 14, 13, "\u2026"), 14),
                       padRightBytes(run.event, 10),
                       platform::cutBytes(run.title, 40, 39, "\u2026"));
  }
}

// Task IDs are printed here because they are what --task expects, unlike the run index used by
// --run.
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks) {
  using platform::padRightBytes;
  out << fmt::format("{} {} {}\n", padRightBytes("TASK_ID", 8), padRightBytes("STATUS", 12),
                     "NAME");
  out << std::string(60, '-') << "\n";
  for (const CiTask& task : tasks) {
    out << fmt::format("{} {} {}\n", padRightBytes(std::to_string(task.id), 8),
                       padRightBytes(task.status, 12), task.name);
  }
}

// The namespace, deployment, container and log-prefix defaults locate the Forgejo pod and its
// action log directory, and are used only when logs are fetched.
void addCiLogsCommand(platform::Command& ci) {
  ci.add({
             .usage = "logs",
             .summary = "View Forgejo Actions run/task logs",
             .description = kLogsDescription,
             .run = runLogs,
         })
      .addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(Flag::text("repo", site::kDefaultRepo, "repo in owner/name form"))
      .addFlag(Flag::text("namespace", "dev", "Kubernetes namespace of the Forgejo pod"))
      .addFlag(Flag::text("deployment", "forgejo", "Deployment name for kubectl exec"))
      .addFlag(Flag::text("container", "forgejo", "Container name inside the pod"))
      .addFlag(Flag::text("log-prefix", "/data/gitea/actions_log",
                          "path prefix in pod where action logs are stored"))
      .addFlag(Flag::integer("pr", 0, "PR number"))
      .addFlag(Flag::text("branch", "", "branch name (push-event runs only)"))
      .addFlag(Flag::int64("run", 0, "run index (user-visible number)"))
      .addFlag(Flag::int64("task", 0, "task (job) ID"))
      .addFlag(Flag::boolean("logs", false, "fetch and print logs for selected task(s)"));
}

}  // namespace tolvo
