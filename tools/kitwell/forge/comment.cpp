/*
 * Implements the comment command: it resolves the repository and issue number from the arguments
 * and --repo, takes the body from --body or standard input, looks up a token for the host and
 * posts the comment, printing the new comment's id. Every check on the arguments and the body runs
 * before the token lookup, so a bad invocation fails without touching credentials or the network.
 */
#include "forge/comment.hpp"

#include <string>

#include "common/credentials.hpp"
#include "common/site.hpp"
#include "forge/forge_commands.hpp"
#include "forge/forgejo_client.hpp"
#include "platform/files.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::Flag;
using platform::Invocation;
using platform::Status;

Status runComment(Invocation& inv) {
  auto target = issueTarget(inv.args(), inv.flagText("repo"));
  if (!target) return fail(target.error());
  std::string body = inv.flagText("body");
  if (inv.flagBool("stdin")) {
    // An explicitly empty --body cannot be told apart from an absent one, so it is accepted
    // together with --stdin.
    if (!body.empty()) return fail("--body and --stdin are mutually exclusive");
    auto input = platform::readInput(inv.in());
    if (!input) return fail(platform::wrap("reading stdin", input.error()));
    body = std::move(*input);
  }
  // This also catches empty standard input; a body of only white space is still posted.
  if (body.empty()) return fail("comment body is empty; use --body or --stdin");
  const std::string& host = inv.flagText("host");
  // tokenHost reduces a host:port flag to the bare host name, so the token is found under the same
  // name with or without a port.
  auto token = resolveToken(tokenHost(host));
  if (!token) return fail(token.error());
  auto forge = ForgejoClient::atBaseURL("https://" + host, std::move(*token), nullptr);
  auto id = forge->postCommentReadingID(target->repo, target->number, body);
  if (!id) return fail(id.error());
  // The comment is posted, but an answer without its id leaves nothing true
  // to print.
  if (*id < 1) return fail("parsing response: comment without an id");
  inv.out() << *id << "\n";
  return {};
}

}  // namespace

// The 1-to-2 argument rule matches issueTarget: one argument is the issue number, and with two the
// first is the repository and overrides --repo.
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
               .run = runComment,
           })
      .addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(
          Flag::text("repo", "", "repo in owner/name form (default: inferred from git remote)"))
      .addFlag(Flag::text("body", "", "comment body text"))
      .addFlag(Flag::boolean("stdin", false, "read comment body from stdin"));
}

}  // namespace tolvo
