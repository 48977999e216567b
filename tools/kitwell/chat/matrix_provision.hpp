// The matrix group and its provision command.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerMatrixProvisionCommands(platform::Command& root);

}  // namespace tolvo
