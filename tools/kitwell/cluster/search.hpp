// The search command (Typesense content search).
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerSearchCommands(platform::Command& root);

}  // namespace tolvo
