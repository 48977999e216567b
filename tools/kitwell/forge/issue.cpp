#include "forge/issue.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerIssueCommands(platform::Command& root) {
  platform::Command& issue = root.add({.usage = "issue", .summary = "Manage Forgejo issues"});
  issue.add({
      .usage = "view [repo] <issue>",
      .summary = "View a Forgejo issue with its full body",
      .description = "Fetch and display a Forgejo issue including its body text.\n"
                     "\n"
                     "If repo is omitted it is inferred from the current git remote.\n"
                     "\n"
                     "Examples:\n"
                     "  tolvo issue view 112\n"
                     "  tolvo issue view marrick/tolvo 112\n"
                     "  tolvo issue view 112 --comments",
      .args = platform::ArgRule::between(1, 2),
      .run = notImplementedYet,
  });
  issue.add({
      .usage = "list",
      .summary = "List issues",
      .description = "List issues in a Forgejo repository.\n"
                     "\n"
                     "Examples:\n"
                     "  tolvo issue list\n"
                     "  tolvo issue list --state closed\n"
                     "  tolvo issue list --state all",
      .aliases = {"ls"},
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
