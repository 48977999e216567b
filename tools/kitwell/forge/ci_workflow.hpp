// The ci workflow group: list the workflow files of a repository and start
// one by a workflow_dispatch event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "forge/forgejo_client.hpp"
#include "platform/cli.hpp"
#include "platform/errors.hpp"

namespace tolvo {

// One entry of the repository's .forgejo/workflows directory.
struct WorkflowFile {
  std::string name;
  std::string path;
};

// Every entry of the workflow directory, in Forgejo's order.
platform::Result<std::vector<WorkflowFile>> listWorkflows(const ForgejoClient& client);

// POSTs {"ref": ref} to the workflow's dispatches endpoint. A status of 400
// or more fails with "HTTP <status>: <body as received>".
platform::Status dispatchWorkflow(const ForgejoClient& client, std::string_view file,
                                  std::string_view ref);

// Adds the `workflow` group with `list` and `run` to the ci group.
void addCiWorkflowCommands(platform::Command& ci);

}  // namespace tolvo
