// Commands of the issue group, and the Forgejo reads behind them.
//
// The reads go through the given client, within its HTTP client's limit. A
// status of 300 or more fails with
// "Forgejo returned HTTP <status>: <trimmed body>", an answer that is not the
// expected JSON with "parsing response: <reason>"; transport failures come
// back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_commands.hpp"
#include "forge/forgejo_client.hpp"
#include "platform/cli.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo {

struct IssueResponse {
  std::int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string login;  // "user" -> "login"
  platform::Time createdAt;
  std::string htmlURL;
};

platform::Result<IssueResponse> decodeIssue(const platform::Json& object);

// Reads of the client's repository.
platform::Result<IssueResponse> getIssue(const ForgejoClient& forge, std::int64_t number);
// The first 50 comments, in Forgejo's order.
platform::Result<std::vector<IssueComment>> getIssueComments(const ForgejoClient& forge,
                                                             std::int64_t number);
// The first 50 issues in `state` (pull requests left out), in Forgejo's order.
platform::Result<std::vector<IssueResponse>> listIssues(const ForgejoClient& forge,
                                                        std::string_view state);

// The heading, the author line and the body of `issue view`.
std::string renderIssue(const IssueResponse& issue);
// The table of `issue list`, or "No issues found." for none.
std::string renderIssueTable(const std::vector<IssueResponse>& issues);

void registerIssueCommands(platform::Command& root);

}  // namespace tolvo
