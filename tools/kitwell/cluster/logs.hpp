// The logs command (Loki pod logs).
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerLogsCommands(platform::Command& root);

}  // namespace tolvo
