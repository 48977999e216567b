// The ci status command.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerCiStatusCommands(platform::Command& root);

}  // namespace tolvo
