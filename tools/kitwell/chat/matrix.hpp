// The Matrix messaging commands: matrix-send, matrix-read, matrix-rooms.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerMatrixCommands(platform::Command& root);

}  // namespace tolvo
