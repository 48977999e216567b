#include "forge/forgejo_mirror.hpp"

#include "forge/forgejo_provision.hpp"
#include "common/not_implemented.hpp"

namespace tolvo {

void registerForgejoMirrorCommands(platform::Command& root) {
  forgejoGroup(root).add({
      .usage = "mirror-repo <remote-url>",
      .summary = "Create a live Forgejo mirror of an external repository",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
