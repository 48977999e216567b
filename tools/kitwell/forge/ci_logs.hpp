// The ci group and its logs command.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerCiLogsCommands(platform::Command& root);

// The ci group when it is registered, else the root: where the other CI
// modules attach their commands.
platform::Command& ciGroupOrRoot(platform::Command& root);

}  // namespace tolvo
