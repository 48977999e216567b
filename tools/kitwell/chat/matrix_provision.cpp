#include "chat/matrix_provision.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerMatrixProvisionCommands(platform::Command& root) {
  platform::Command& matrix =
      root.add({.usage = "matrix", .summary = "Manage Matrix resources (users, tokens, etc.)"});
  matrix.add({
      .usage = "provision",
      .summary = "Declaratively provision per-slot Matrix accounts and access tokens",
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
