/*
 * Lists every top-level command group and registers only the groups that an invocation needs. Each
 * CommandGroup pairs its top-level names and summaries with an add function and, for some groups,
 * an addOne function. addCommands looks at the first argument. A help request gets only name and
 * summary entries. A word named by exactly one group with an addOne may register just one command.
 * Otherwise every group naming the word is registered, or all groups are when no group names it.
 */
#include "commands.hpp"

#include "agent/agent.hpp"
#include "chat/matrix.hpp"
#include "chat/matrix_provision.hpp"
#include "cluster/artifact.hpp"
#include "cluster/codesearch.hpp"
#include "cluster/keycloak.hpp"
#include "cluster/logs.hpp"
#include "cluster/search.hpp"
#include "dispatcher/dispatcher.hpp"
#include "forge/ci.hpp"
#include "forge/comment.hpp"
#include "forge/forgejo_mirror.hpp"
#include "forge/forgejo_provision.hpp"
#include "forge/issue.hpp"
#include "forge/pr.hpp"

#include <algorithm>
#include <array>

namespace tolvo {
namespace {

constexpr std::array kAgent{
    TopLevelCommand{"agent", "Agent session utilities (relay registration, wakeup listener)"}};
constexpr std::array kDispatcher{TopLevelCommand{
    "dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"}};
constexpr std::array kMatrixMessages{
    TopLevelCommand{"matrix-send", "Send a message to a Matrix room"},
    TopLevelCommand{"matrix-read", "Read recent messages from a Matrix room"},
    TopLevelCommand{"matrix-rooms", "List Matrix rooms the bot has joined"}};
constexpr std::array kMatrix{
    TopLevelCommand{"matrix", "Manage Matrix resources (users, tokens, etc.)"}};
constexpr std::array kComment{
    TopLevelCommand{"comment", "Post a comment on a Forgejo issue or PR"}};
constexpr std::array kIssue{TopLevelCommand{"issue", "Manage Forgejo issues"}};
constexpr std::array kPr{
    TopLevelCommand{"pr", "Manage Forgejo pull requests (per-slot identity aware)"}};
constexpr std::array kCi{TopLevelCommand{"ci", "Interact with Forgejo Actions CI"}};
constexpr std::array kForgejo{
    TopLevelCommand{"forgejo", "Manage Forgejo resources (users, tokens, etc.)"}};
constexpr std::array kCodesearch{TopLevelCommand{"codesearch", "Search code via Sourcebot"}};
constexpr std::array kSearch{TopLevelCommand{"search", "Search cluster content via Typesense"}};
constexpr std::array kLogs{TopLevelCommand{"logs", "Query Loki for pod logs"}};
constexpr std::array kKeycloak{TopLevelCommand{"keycloak", "Keycloak administration utilities"}};
constexpr std::array kArtifact{
    TopLevelCommand{"artifact", "Manage agent artifacts stored in quillbase"}};

// kForgejo appears twice, so the word forgejo matches two groups, and both register their commands
// under it in table order.
constexpr std::array kGroups{
    CommandGroup{kAgent, registerAgentCommands, registerAgentCommand},
    CommandGroup{kDispatcher, registerDispatcherCommands},
    CommandGroup{kMatrixMessages, registerMatrixCommands},
    CommandGroup{kMatrix, registerMatrixProvisionCommands},
    CommandGroup{kComment, registerCommentCommands},
    CommandGroup{kIssue, registerIssueCommands},
    CommandGroup{kPr, registerPrCommands},
    CommandGroup{kCi, registerCiCommands},
    CommandGroup{kForgejo, registerForgejoProvisionCommands},
    CommandGroup{kForgejo, registerForgejoMirrorCommands},
    CommandGroup{kCodesearch, registerCodesearchCommands},
    CommandGroup{kSearch, registerSearchCommands},
    CommandGroup{kLogs, registerLogsCommands},
    CommandGroup{kKeycloak, registerKeycloakCommands},
    CommandGroup{kArtifact, registerArtifactCommands},
};

bool names(const CommandGroup& group, std::string_view word) {
  return std::any_of(group.commands.begin(), group.commands.end(),
                     [&](const TopLevelCommand& c) { return c.name == word; });
}

bool asksForProgramHelp(const std::vector<std::string>& args) {
  // Only the bare program or a single help word counts. tolvo logs --help falls through and
  // registers the logs group in full.
  return args.empty() ||
         (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help"));
}

}  // namespace

std::span<const CommandGroup> commandGroups() { return kGroups; }

void addCommands(platform::Command& root, const std::vector<std::string>& args) {
  if (asksForProgramHelp(args)) {
    for (const CommandGroup& group : kGroups) {
      for (const TopLevelCommand& c : group.commands) {
        // Checking for an existing child keeps the twice-listed forgejo entry from being added
        // twice.
        if (root.findChild(c.name) == nullptr) {
          root.add({.usage = std::string(c.name), .summary = std::string(c.summary)});
        }
      }
    }
    return;
  }
  // args is not empty here, because an empty list was handled as a help request.
  const std::string_view first = args.front();
  const auto groups = std::count_if(kGroups.begin(), kGroups.end(),
                                    [&](const CommandGroup& g) { return names(g, first); });
  // addOne is only tried when exactly one group names the word and a second argument exists.
  // forgejo, named by two groups, always takes the full path.
  if (groups == 1 && args.size() > 1) {
    const CommandGroup& group = *std::find_if(
        kGroups.begin(), kGroups.end(), [&](const CommandGroup& g) { return names(g, first); });
    // If addOne returns false, control falls through to registering the whole group.
    if (group.addOne != nullptr && group.addOne(root, args[1])) return;
  }
  const bool known = groups > 0;
  for (const CommandGroup& group : kGroups) {
    // An unknown first word registers every group, so the full command tree is in place when the
    // word is looked up.
    if (!known || names(group, first)) group.add(root);
  }
}

}  // namespace tolvo
