// The ci workflow group: list and dispatch workflows.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerCiWorkflowCommands(platform::Command& root);

}  // namespace tolvo
