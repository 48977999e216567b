// The logs command: recent pod log lines from Loki, merged across streams
// in time order.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerLogsCommands(platform::Command& root);

}  // namespace tolvo
