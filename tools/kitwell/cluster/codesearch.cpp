#include "cluster/codesearch.hpp"

#include "common/not_implemented.hpp"
#include "common/site.hpp"

namespace tolvo {

void registerCodesearchCommands(platform::Command& root) {
  platform::Command& codesearch =
      root.add({.usage = "codesearch", .summary = "Search code via Sourcebot"});
  codesearch.addPersistentFlag(
      platform::Flag::text("host", site::sourcebotHost(), "Sourcebot hostname"));
  codesearch.add({
      .usage = "repos",
      .summary = "List repositories indexed by Sourcebot",
      .args = platform::ArgRule::none(),
      .run = notImplementedYet,
  });
  codesearch.add({
      .usage = "search <query>",
      .summary = "Search code across indexed repositories",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
