#include "forge/issue.hpp"

#include <utility>

#include "common/credentials.hpp"
#include "common/site.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::Result;
using platform::Status;

constexpr const char* kRepoHelp = "repo in owner/name form (default: inferred from git remote)";

// A GET under the API root that must answer JSON; no time limit.
Result<Json> readJSON(std::string_view host, std::string_view path, std::string_view token) {
  platform::HttpRequest request;
  request.url = fmt::format("https://{}/api/v1/{}", host, path);
  request.headers = {{"Authorization", "token " + std::string(token)},
                     {"Accept", "application/json"}};
  auto response = platform::httpSend(request);
  if (!response) return fail(response.error());
  if (response->status >= 300) {
    return failf("Forgejo returned HTTP {}: {}", response->status,
                 platform::trimSpace(response->body));
  }
  auto doc = platform::parse(response->body);
  if (!doc) return fail(platform::wrap("parsing response", doc.error()));
  return doc;
}

template <class T>
Result<T> parsed(Result<T> decoded) {
  if (!decoded) return fail(platform::wrap("parsing response", decoded.error()));
  return decoded;
}

Status runIssueView(Invocation& inv) {
  auto target = issueTarget(inv.args(), inv.flagText("repo"));
  if (!target) return fail(target.error());
  const std::string& host = inv.flagText("host");
  auto token = resolveToken(tokenHost(host));
  if (!token) return fail(token.error());
  auto issue = getIssue(host, target->repo, target->number, *token);
  if (!issue) return fail(issue.error());
  inv.out() << renderIssue(*issue) << std::flush;
  if (!inv.flagBool("comments")) return {};
  auto comments = getIssueComments(host, target->repo, target->number, *token);
  if (!comments) return fail(platform::wrap("fetching comments", comments.error()));
  inv.out() << renderComments(*comments);
  return {};
}

Status runIssueList(Invocation& inv) {
  auto repo = chooseRepo(inv.flagText("repo"));
  if (!repo) return fail(repo.error());
  const std::string& host = inv.flagText("host");
  auto token = resolveToken(tokenHost(host));
  if (!token) return fail(token.error());
  auto issues = listIssues(host, *repo, inv.flagText("state"), *token);
  if (!issues) return fail(issues.error());
  inv.out() << renderIssueTable(*issues);
  return {};
}

}  // namespace

Result<IssueResponse> decodeIssue(const Json& object) {
  platform::MemberReader r(object);
  IssueResponse issue;
  issue.number = r.integer("number");
  issue.title = r.string("title");
  issue.state = r.string("state");
  issue.body = r.string("body");
  issue.htmlURL = r.string("html_url");
  if (!r.ok()) return fail(r.error());
  auto login = decodeLogin(object);
  if (!login) return fail(login.error());
  issue.login = std::move(*login);
  auto created = decodeTime(object, "created_at");
  if (!created) return fail(created.error());
  issue.createdAt = *created;
  if (issue.number < 1) return fail("issue without a number");
  return issue;
}

Result<IssueResponse> getIssue(std::string_view host, std::string_view repo, std::int64_t number,
                               std::string_view token) {
  auto doc = readJSON(host, fmt::format("repos/{}/issues/{}", repo, number), token);
  if (!doc) return fail(doc.error());
  return parsed(decodeIssue(*doc));
}

Result<std::vector<IssueComment>> getIssueComments(std::string_view host, std::string_view repo,
                                                   std::int64_t number, std::string_view token) {
  auto doc =
      readJSON(host, fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number), token);
  if (!doc) return fail(doc.error());
  return parsed(decodeList(*doc, decodeIssueComment));
}

Result<std::vector<IssueResponse>> listIssues(std::string_view host, std::string_view repo,
                                              std::string_view state, std::string_view token) {
  auto doc = readJSON(host,
                      fmt::format("repos/{}/issues?type=issues&state={}&limit=50", repo,
                                  platform::queryEscape(state)),
                      token);
  if (!doc) return fail(doc.error());
  return parsed(decodeList(*doc, decodeIssue));
}

std::string renderIssue(const IssueResponse& issue) {
  return fmt::format("# #{} {} ({})\n\n@{} · {} · {}\n\n", issue.number, issue.title, issue.state,
                     issue.login, formatDate(issue.createdAt), issue.htmlURL) +
         renderBody(issue.body);
}

std::string renderIssueTable(const std::vector<IssueResponse>& issues) {
  if (issues.empty()) return "No issues found.\n";
  using platform::padRightBytes;
  std::string out = fmt::format("{} {} {} {}\n", padRightBytes("INDEX", 6),
                                padRightBytes("STATE", 10), padRightBytes("TITLE", 50), "AUTHOR");
  out += std::string(90, '-') + "\n";
  for (const IssueResponse& issue : issues) {
    out +=
        fmt::format("{} {} {} {}\n", padRightBytes(std::to_string(issue.number), 6),
                    padRightBytes(issue.state, 10),
                    padRightBytes(platform::cutBytes(issue.title, 49, 46, "..."), 50), issue.login);
  }
  return out;
}

void registerIssueCommands(platform::Command& root) {
  platform::Command& issue = root.add({.usage = "issue", .summary = "Manage Forgejo issues"});
  issue
      .add({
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
          .run = runIssueView,
      })
      .addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(Flag::text("repo", "", kRepoHelp))
      .addFlag(Flag::boolean("comments", false, "also print comments"));
  issue
      .add({
          .usage = "list",
          .summary = "List issues",
          .description = "List issues in a Forgejo repository.\n"
                         "\n"
                         "Examples:\n"
                         "  tolvo issue list\n"
                         "  tolvo issue list --state closed\n"
                         "  tolvo issue list --state all",
          .aliases = {"ls"},
          .run = runIssueList,
      })
      .addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(Flag::text("repo", "", kRepoHelp))
      .addFlag(Flag::text("state", "open", "filter by state: open, closed, all"));
}

}  // namespace tolvo
