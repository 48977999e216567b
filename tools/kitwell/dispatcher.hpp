// Commands of the dispatcher group.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerDispatcherCommands(platform::Command& root);

}  // namespace tolvo
