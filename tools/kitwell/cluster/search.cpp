#include "cluster/search.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerSearchCommands(platform::Command& root) {
  root.add({
      .usage = "search <query>",
      .summary = "Search cluster content via Typesense",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
