#include "forge/pr.hpp"

#include "common/not_implemented.hpp"
#include "common/site.hpp"

namespace tolvo {

void registerPrCommands(platform::Command& root) {
  platform::Command& pr = root.add(
      {.usage = "pr", .summary = "Manage Forgejo pull requests (per-slot identity aware)"});
  pr.addPersistentFlag(platform::Flag::text("host", site::forgejoHost(), "Forgejo hostname"));
  pr.addPersistentFlag(platform::Flag::text(
      "repo", "", "repo in owner/name form (default: inferred from git remote)"));
  pr.add({
      .usage = "create",
      .summary = "Create a pull request",
      .description =
          "Create a pull request on Forgejo.\n"
          "\n"
          "Examples:\n"
          "  tolvo pr create --title \"feat: my change\" --body \"See description.\" --head "
          "feat/my-branch\n"
          "  tolvo pr create --title \"feat: my change\" --head feat/my-branch --stdin < body.md",
      .run = notImplementedYet,
  });
  pr.add({
      .usage = "list",
      .summary = "List pull requests",
      .aliases = {"ls"},
      .run = notImplementedYet,
  });
  pr.add({
      .usage = "view <number>",
      .summary = "View a pull request",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
  pr.add({
      .usage = "merge <number>",
      .summary = "Merge a pull request",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
  pr.add({
      .usage = "close <number>",
      .summary = "Close a pull request without merging",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
