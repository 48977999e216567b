// Commands of the codesearch group (Sourcebot).
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerCodesearchCommands(platform::Command& root);

}  // namespace tolvo
