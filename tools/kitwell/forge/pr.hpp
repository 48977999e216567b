// Commands of the pr group; they act under the slot's own forge identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forge/forge_commands.hpp"
#include "platform/cli.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo {

struct PullRequest {
  std::int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string htmlURL;
  std::string login;    // "user" -> "login"
  std::string headRef;  // "head" -> "ref"
  std::string baseRef;  // "base" -> "ref"
  platform::Time createdAt;
};

using PullRequestComment = IssueComment;

platform::Result<PullRequest> decodePullRequest(const platform::Json& object);

// The heading, the author line with both branches, and the body of `pr view`.
std::string renderPullRequest(const PullRequest& pr);
// The table of `pr list`, or "No pull requests found." for none.
std::string renderPullRequestTable(const std::vector<PullRequest>& prs);

void registerPrCommands(platform::Command& root);

}  // namespace tolvo
