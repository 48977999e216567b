#include "forge/comment.hpp"

#include "common/not_implemented.hpp"

namespace tolvo {

void registerCommentCommands(platform::Command& root) {
  root.add({
      .usage = "comment [repo] <issue>",
      .summary = "Post a comment on a Forgejo issue or PR",
      .description = "Post a comment on a Forgejo issue or PR.\n"
                     "\n"
                     "If repo is omitted it is inferred from the current git remote.\n"
                     "Body is provided via --body or --stdin (for multiline content).\n"
                     "\n"
                     "Examples:\n"
                     "  tolvo comment 123 --body \"short note\"\n"
                     "  tolvo comment marrick/tolvo 123 --body \"short note\"\n"
                     "  cat comment.md | tolvo comment 123 --stdin\n"
                     "  tolvo comment 123 --stdin <<'EOF'\n"
                     "  Multiline body here.\n"
                     "  EOF",
      .args = platform::ArgRule::between(1, 2),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
