#include "chat/matrix.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerMatrixCommands(platform::Command& root) {
  root.add({
      .usage = "matrix-send <room-id>",
      .summary = "Send a message to a Matrix room",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
  root.add({
      .usage = "matrix-read <room-id>",
      .summary = "Read recent messages from a Matrix room",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
  root.add({
      .usage = "matrix-rooms",
      .summary = "List Matrix rooms the bot has joined",
      .args = platform::ArgRule::none(),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
