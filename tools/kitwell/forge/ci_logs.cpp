#include "forge/ci_logs.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

platform::Command& ciGroupOrRoot(platform::Command& root) {
  platform::Command* ci = root.findChild("ci");
  return ci != nullptr ? *ci : root;
}

void registerCiLogsCommands(platform::Command& root) {
  platform::Command& ci = root.add({.usage = "ci", .summary = "Interact with Forgejo Actions CI"});
  ci.add({
      .usage = "logs",
      .summary = "View Forgejo Actions run/task logs",
      .description = "View CI run and task logs from Forgejo Actions.\n"
                     "\n"
                     "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
                     "kubectl context must have access to the Forgejo pod.\n"
                     "\n"
                     "Examples:\n"
                     "  tolvo ci logs --pr 42              # list runs for a PR\n"
                     "  tolvo ci logs --branch feat/foo    # list push-event runs for a branch\n"
                     "  tolvo ci logs --run 862            # list tasks for run 862\n"
                     "  tolvo ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
                     "  tolvo ci logs --task 1326 --logs   # print logs for a specific task",
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
