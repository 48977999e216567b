#include "cluster/artifact.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerArtifactCommands(platform::Command& root) {
  platform::Command& artifact =
      root.add({.usage = "artifact", .summary = "Manage agent artifacts stored in quillbase"});
  artifact.add({
      .usage = "save",
      .summary = "Save an artifact (reads content from stdin)",
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
