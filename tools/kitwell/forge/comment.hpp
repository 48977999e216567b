// The comment command.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerCommentCommands(platform::Command& root);

}  // namespace tolvo
