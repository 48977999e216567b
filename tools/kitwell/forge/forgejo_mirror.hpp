// The forgejo mirror-repo command.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerForgejoMirrorCommands(platform::Command& root);

}  // namespace tolvo
