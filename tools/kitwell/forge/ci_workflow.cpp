/*
 * Implements the ci workflow group: list reads the repository's .forgejo/workflows directory
 * through readRepoJSON and prints it as a two-column table, and run POSTs a workflow_dispatch
 * request for one file on a ref. Both commands build their client with newCiClient from the --host
 * and --repo flags that addHostAndRepo adds, so the repository is checked before any request is
 * sent. listWorkflows and dispatchWorkflow do the requests; runList and runDispatch add the
 * argument check, error wrapping and output.
 */
#include "forge/ci_workflow.hpp"

#include <fmt/format.h>

#include <sstream>
#include <utility>

#include "common/site.hpp"
#include "forge/ci_logs.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::Result;
using platform::Status;

// Shared by list and run so both get the same defaults; the workflow group itself gets no flags.
void addHostAndRepo(platform::Command& command) {
  command.addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(Flag::text("repo", site::kDefaultRepo, "repo in owner/name form"));
}

Status runList(Invocation& inv) {
  auto client = newCiClient(inv.flagText("host"), inv.flagText("repo"));
  if (!client) return fail(client.error());
  auto files = listWorkflows(*client);
  if (!files) return fail(platform::wrap("listing workflows", files.error()));
  if (files->empty()) {
    inv.out() << "no workflows found\n";
    return {};
  }
  std::ostringstream text;
  // FILE is padded to 40 bytes, the same width as each name below, so the PATH column lines up.
  text << platform::padRightBytes("FILE", 40) << " PATH\n" << std::string(80, '-') << "\n";
  for (const WorkflowFile& file : *files) {
    text << platform::padRightBytes(file.name, 40) << " " << file.path << "\n";
  }
  inv.out() << text.str();
  return {};
}

Status runDispatch(Invocation& inv) {
  auto client = newCiClient(inv.flagText("host"), inv.flagText("repo"));
  if (!client) return fail(client.error());
  const std::string& file = inv.arg(0);
  // Escaping keeps any other name one path segment, but these would still
  // move the request to another endpoint.
  if (file.empty() || file == "." || file == "..") {
    return failf("invalid workflow file {}", platform::quote(file));
  }
  // The ref defaults to "main" and is not checked here; it only becomes the value in the JSON
  // body.
  const std::string& ref = inv.flagText("ref");
  if (auto sent = dispatchWorkflow(*client, file, ref); !sent) {
    return fail(platform::wrap("dispatching workflow", sent.error()));
  }
  inv.out() << fmt::format("Dispatched {} on ref {}\n", file, platform::quote(ref));
  return {};
}

constexpr const char* kRunDescription =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the filename of the workflow (e.g. "
    "publish-homebrew-packages.yml).\n"
    "\n"
    "Examples:\n"
    "  tolvo ci workflow run publish-homebrew-packages.yml\n"
    "  tolvo ci workflow run ci.yml --ref feat/my-branch";

}  // namespace

// A null answer gives an empty list, and any other non-array, such as a single object, fails with
// its JSON type named. An entry that MemberReader rejects fails the whole call, so no partial list
// is returned.
Result<std::vector<WorkflowFile>> listWorkflows(const ForgejoClient& client) {
  auto answer = readRepoJSON(client, {"contents", ".forgejo", "workflows"});
  if (!answer) return fail(answer.error());
  std::vector<WorkflowFile> files;
  if (answer->is_null()) return files;
  if (!answer->is_array())
    return failf("json: cannot unmarshal {} into a list", answer->type_name());
  for (const Json& entry : *answer) {
    platform::MemberReader r(entry);
    WorkflowFile file{.name = r.string("name"), .path = r.string("path")};
    if (!r.ok()) return fail(r.error());
    files.push_back(std::move(file));
  }
  return files;
}

Status dispatchWorkflow(const ForgejoClient& client, std::string_view file, std::string_view ref) {
  // Go-style escaping is applied when the body is serialized; PathSegment::fileName below keeps
  // the file name a single path segment.
  platform::OrderedJson body = {{"ref", ref}};
  auto answer =
      client.sendToRepo({.method = "POST",
                         .body = platform::dump(body, platform::Escaping::Go),
                         .status = StatusRule::FailFrom400},
                        {"actions", "workflows", PathSegment::fileName(file), "dispatches"});
  // Only the status matters; a successful answer's body is discarded.
  if (!answer) return fail(answer.error());
  return {};
}

void addCiWorkflowCommands(platform::Command& ci) {
  platform::Command& workflow =
      ci.add({.usage = "workflow", .summary = "Manage Forgejo Actions workflows"});
  addHostAndRepo(workflow.add({
      .usage = "list",
      .summary = "List all workflows in the repo",
      .run = runList,
  }));
  // The run command is kept as a reference so --ref can be added after the shared flags.
  platform::Command& run = workflow.add({
      .usage = "run <workflow-file>",
      .summary = "Dispatch a workflow_dispatch event",
      .description = kRunDescription,
      .args = platform::ArgRule::exactly(1),
      .run = runDispatch,
  });
  addHostAndRepo(run);
  run.addFlag(Flag::text("ref", "main", "git ref (branch, tag, or SHA) to run the workflow on"));
}

}  // namespace tolvo
