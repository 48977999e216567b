#include "forge/forgejo_provision.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

platform::Command& forgejoGroup(platform::Command& root) {
  if (platform::Command* group = root.findChild("forgejo")) return *group;
  return root.add(
      {.usage = "forgejo", .summary = "Manage Forgejo resources (users, tokens, etc.)"});
}

void registerForgejoProvisionCommands(platform::Command& root) {
  forgejoGroup(root).add({
      .usage = "provision",
      .summary = "Declaratively provision per-slot Forgejo accounts and API tokens",
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
