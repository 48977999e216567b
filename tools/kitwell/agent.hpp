// Commands of the agent group: the slot's listener, relay registration and
// messages to the dispatcher.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerAgentCommands(platform::Command& root);

}  // namespace tolvo
