// The forgejo group and its provision command.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerForgejoProvisionCommands(platform::Command& root);

// The forgejo group, created under the root on first use; both forgejo
// modules attach to it.
platform::Command& forgejoGroup(platform::Command& root);

}  // namespace tolvo
