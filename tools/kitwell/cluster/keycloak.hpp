// Commands of the keycloak group.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli.hpp"

namespace tolvo {

void registerKeycloakCommands(platform::Command& root);

// One shell word that stands for exactly `value`: single quotes around it,
// each single quote inside written as '\''. Empty gives ''.
std::string shellQuote(std::string_view value);

// The bash script that logs kcadm.sh in as the pod's administrator and then
// creates an enabled user with a verified address and no password. The
// administrator password is never part of it: the pod's shell substitutes
// $KEYCLOAK_ADMIN_PASSWORD.
std::string keycloakAddUserScript(std::string_view email, std::string_view firstName,
                                  std::string_view lastName, std::string_view realm);

}  // namespace tolvo
