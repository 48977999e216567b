#include "forge/ci_status.hpp"

#include "forge/ci_logs.hpp"
#include "common/not_implemented.hpp"

namespace tolvo {

void registerCiStatusCommands(platform::Command& root) {
  ciGroupOrRoot(root).add({
      .usage = "status <run-index>",
      .summary = "Wait for a CI run to finish and exit with its result",
      .description = "Polls a Forgejo Actions run until it reaches a terminal state, then\n"
                     "prints the status and exits 0 (success) or 1 (failure/cancelled/skipped).\n"
                     "\n"
                     "The run-index is the user-visible run number shown by 'tolvo ci logs'.\n"
                     "\n"
                     "Examples:\n"
                     "  tolvo ci status 1234             # block until run 1234 finishes\n"
                     "  tolvo ci status 1234 --interval 30s --timeout 30m",
      .args = platform::ArgRule::exactly(1),
      .silenceUsage = true,
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
