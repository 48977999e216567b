/*
 * Implements issue view and issue list. Each run function builds a ForgejoClient for the chosen
 * repository, fetches through readJSON, decodes with decodeIssue or the shared comment decoder,
 * and writes plain text to the invocation's output. readJSON and parsed give every read the same
 * "parsing response" wording for bad JSON and for decoding errors, while failing statuses come
 * back as errors from sendToRepo.
 */
#include "forge/issue.hpp"

#include <utility>

#include "common/credentials.hpp"
#include "common/site.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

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

// A read that must answer JSON.
Result<Json> readJSON(const ForgejoClient& forge, std::initializer_list<PathSegment> rest,
                      ForgejoQuery query = {}) {
  // Sets only the query on the request; rest is appended to the repository path, so {"issues", 7}
  // reads issue 7.
  auto answer = forge.sendToRepo({.query = std::move(query)}, rest);
  if (!answer) return fail(answer.error());
  auto doc = platform::parse(answer->body);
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
  const ForgejoClient forge(host, target->repo, std::move(*token));
  auto issue = getIssue(forge, target->number);
  if (!issue) return fail(issue.error());
  // Flushed so the issue is shown before the comment request starts, which may be slow or fail.
  inv.out() << renderIssue(*issue) << std::flush;
  if (!inv.flagBool("comments")) return {};
  auto comments = getIssueComments(forge, target->number);
  // By this point the issue is already on standard output, so a comment failure makes the command
  // fail after partial output.
  if (!comments) return fail(platform::wrap("fetching comments", comments.error()));
  inv.out() << renderComments(*comments);
  return {};
}

Status runIssueList(Invocation& inv) {
  // chooseRepo uses --repo when it is set and otherwise falls back to the git remote, as the
  // flag's help describes.
  auto repo = chooseRepo(inv.flagText("repo"));
  if (!repo) return fail(repo.error());
  const std::string& host = inv.flagText("host");
  auto token = resolveToken(tokenHost(host));
  if (!token) return fail(token.error());
  const ForgejoClient forge(host, std::move(*repo), std::move(*token));
  auto issues = listIssues(forge, inv.flagText("state"));
  if (!issues) return fail(issues.error());
  inv.out() << renderIssueTable(*issues);
  return {};
}

}  // namespace

// MemberReader collects the scalar fields and reports its first error through ok(); login and
// created_at are decoded after it. The number check comes last, so a 0 or negative number fails
// even when every field parsed.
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

Result<IssueResponse> getIssue(const ForgejoClient& forge, std::int64_t number) {
  auto doc = readJSON(forge, {"issues", number});
  if (!doc) return fail(doc.error());
  return parsed(decodeIssue(*doc));
}

Result<std::vector<IssueComment>> getIssueComments(const ForgejoClient& forge,
                                                   std::int64_t number) {
  // A limit of 50 requests one page only; later comments are not fetched.
  auto doc = readJSON(forge, {"issues", number, "comments"}, {{"limit", "50"}});
  if (!doc) return fail(doc.error());
  return parsed(decodeList(*doc, decodeIssueComment));
}

Result<std::vector<IssueResponse>> listIssues(const ForgejoClient& forge, std::string_view state) {
  // type=issues keeps pull requests out. state is passed through as given, so the server decides
  // how to treat values other than open, closed or all.
  auto doc = readJSON(forge, {"issues"},
                      {{"type", "issues"}, {"state", std::string(state)}, {"limit", "50"}});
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
  // Columns are padded by bytes. Titles go through cutBytes with 49, 46 and "..." to fit the
  // 50-byte column, and the author runs to the end of the line.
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
  // view takes one or two positional arguments, an optional repository followed by the issue
  // number, as its usage line shows.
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
  // list reads only the repository and state flags, so it never takes positional arguments.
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
