// Forge answers about issues, pull requests and comments.
#include "forge/forge_commands.hpp"
#include "forge/issue.hpp"
#include "forge/pr.hpp"
#include "fuzz_input.hpp"
#include "platform/json.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  // Input the parser refuses ends here, so every decoder below sees parsed JSON.
  auto parsed = platform::parse(fuzz::asText(data, size));
  if (!parsed) return 0;
  const platform::Json& json = *parsed;
  // Each decoder gets the same document whatever its shape; dates are formatted only from records
  // that decoded.
  if (auto issue = decodeIssue(json)) {
    (void)formatDate(issue->createdAt);
    (void)formatDateTime(issue->createdAt);
  }
  (void)decodeList(json, decodeIssue);
  (void)decodePullRequest(json);
  (void)decodeList(json, decodePullRequest);
  // A list of comments formats each comment's time, as an issue's time is formatted above.
  if (auto comments = decodeList(json, decodeIssueComment)) {
    for (const IssueComment& comment : *comments) (void)formatDateTime(comment.createdAt);
  }
  (void)decodeLogin(json);
  (void)decodeTime(json, "updated_at");
  return 0;
}
