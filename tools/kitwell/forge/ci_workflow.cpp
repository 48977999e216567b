#include "forge/ci_workflow.hpp"

#include "forge/ci_logs.hpp"
#include "common/not_implemented.hpp"

namespace tolvo {

void registerCiWorkflowCommands(platform::Command& root) {
  platform::Command& workflow =
      ciGroupOrRoot(root).add({.usage = "workflow", .summary = "Manage Forgejo Actions workflows"});
  workflow.add({
      .usage = "list",
      .summary = "List all workflows in the repo",
      .run = notImplementedYet,
  });
  workflow.add({
      .usage = "run <workflow-file>",
      .summary = "Dispatch a workflow_dispatch event",
      .description = "Trigger a workflow_dispatch event for a workflow.\n"
                     "\n"
                     "The workflow argument is the filename of the workflow (e.g. "
                     "publish-homebrew-packages.yml).\n"
                     "\n"
                     "Examples:\n"
                     "  tolvo ci workflow run publish-homebrew-packages.yml\n"
                     "  tolvo ci workflow run ci.yml --ref feat/my-branch",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
