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

using namespace std::string_view_literals;

constexpr std::array kAgent{"agent"sv};
constexpr std::array kDispatcher{"dispatcher"sv};
constexpr std::array kMatrixMessages{"matrix-send"sv, "matrix-read"sv, "matrix-rooms"sv};
constexpr std::array kMatrix{"matrix"sv};
constexpr std::array kComment{"comment"sv};
constexpr std::array kIssue{"issue"sv};
constexpr std::array kPr{"pr"sv};
constexpr std::array kCi{"ci"sv};
constexpr std::array kForgejo{"forgejo"sv};
constexpr std::array kCodesearch{"codesearch"sv};
constexpr std::array kSearch{"search"sv};
constexpr std::array kLogs{"logs"sv};
constexpr std::array kKeycloak{"keycloak"sv};
constexpr std::array kArtifact{"artifact"sv};

constexpr std::array kGroups{
    CommandGroup{kAgent, registerAgentCommands},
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
  return std::find(group.names.begin(), group.names.end(), word) != group.names.end();
}

}  // namespace

std::span<const CommandGroup> commandGroups() { return kGroups; }

void addCommands(platform::Command& root, std::string_view firstArg) {
  const bool known = std::any_of(kGroups.begin(), kGroups.end(),
                                 [&](const CommandGroup& g) { return names(g, firstArg); });
  for (const CommandGroup& group : kGroups) {
    if (!known || names(group, firstArg)) group.add(root);
  }
}

}  // namespace tolvo
