#include "cluster/logs.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerLogsCommands(platform::Command& root) {
  root.add({
      .usage = "logs",
      .summary = "Query Loki for pod logs",
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
