// The entry point: build the command tree, run it on the process arguments,
// and turn a failure into exit status 1. The tree has already printed the
// failure; the message is printed once more as the last line.
#include "agent/agent.hpp"
#include "chat/matrix.hpp"
#include "chat/matrix_provision.hpp"
#include "cluster/artifact.hpp"
#include "cluster/codesearch.hpp"
#include "cluster/keycloak.hpp"
#include "cluster/logs.hpp"
#include "cluster/search.hpp"
#include "dispatcher/dispatcher.hpp"
#include "forge/ci.hpp"
#include "forge/comment.hpp"
#include "forge/forgejo_mirror.hpp"
#include "forge/forgejo_provision.hpp"
#include "forge/issue.hpp"
#include "forge/pr.hpp"
#include "platform/cli.hpp"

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
  registerCiCommands(root);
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
