// Commands of the pr group; they act under the slot's own forge identity.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerPrCommands(platform::Command& root);

}  // namespace tolvo
