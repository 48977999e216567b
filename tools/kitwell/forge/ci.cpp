/*
 * Creates the "ci" command group under the root and attaches its logs, status and workflow
 * subcommands.
 */
#include "forge/ci.hpp"

#include "forge/ci_logs.hpp"
#include "forge/ci_status.hpp"
#include "forge/ci_workflow.hpp"

namespace tolvo {

void registerCiCommands(platform::Command& root) {
  platform::Command& ci = root.add({.usage = "ci", .summary = "Interact with Forgejo Actions CI"});
  addCiLogsCommand(ci);
  addCiStatusCommand(ci);
  addCiWorkflowCommands(ci);
}

}  // namespace tolvo
