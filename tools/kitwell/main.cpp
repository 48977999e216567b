// The entry point: build the command tree, run it on the process arguments,
// and turn a failure into exit status 1. The tree has already printed the
// failure; the message is printed once more as the last line.
#include "agent.hpp"
#include "artifact.hpp"
#include "ci_logs.hpp"
#include "ci_status.hpp"
#include "ci_workflow.hpp"
#include "codesearch.hpp"
#include "comment.hpp"
#include "dispatcher.hpp"
#include "forgejo_mirror.hpp"
#include "forgejo_provision.hpp"
#include "issue.hpp"
#include "keycloak.hpp"
#include "logs.hpp"
#include "matrix.hpp"
#include "matrix_provision.hpp"
#include "platform/cli.hpp"
#include "pr.hpp"
#include "search.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tolvo;
  platform::Command root({.usage = "tolvo", .summary = "QARN tolvo monorepo toolkit"});

  registerAgentCommands(root);
  registerDispatcherCommands(root);
  registerMatrixCommands(root);
  registerMatrixProvisionCommands(root);
  registerCommentCommands(root);
  registerIssueCommands(root);
  registerPrCommands(root);
  // ci status and ci workflow attach to the ci group, so it must exist first.
  registerCiLogsCommands(root);
  registerCiStatusCommands(root);
  registerCiWorkflowCommands(root);
  registerForgejoProvisionCommands(root);
  registerForgejoMirrorCommands(root);
  registerCodesearchCommands(root);
  registerSearchCommands(root);
  registerLogsCommands(root);
  registerKeycloakCommands(root);
  registerArtifactCommands(root);

  platform::Status status = root.execute(std::vector<std::string>(argv + 1, argv + argc));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
