// Commands of the keycloak group.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

void registerKeycloakCommands(platform::Command& root);

}  // namespace tolvo
