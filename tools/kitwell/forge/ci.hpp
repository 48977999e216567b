// The ci group: Forgejo Actions runs, logs, status and workflows.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

// Creates the ci group under root with logs, status and workflow list/run.
void registerCiCommands(platform::Command& root);

}  // namespace tolvo
