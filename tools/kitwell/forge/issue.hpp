// Commands of the issue group.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerIssueCommands(platform::Command& root);

}  // namespace tolvo
