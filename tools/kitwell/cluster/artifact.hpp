// Commands of the artifact group (quillbase artifact store).
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerArtifactCommands(platform::Command& root);

}  // namespace tolvo
