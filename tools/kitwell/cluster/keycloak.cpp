#include "cluster/keycloak.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerKeycloakCommands(platform::Command& root) {
  platform::Command& keycloak =
      root.add({.usage = "keycloak", .summary = "Keycloak administration utilities"});
  keycloak.add({
      .usage = "add-user",
      .summary = "Pre-register a Google account in Keycloak so it can log in via Google SSO",
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
