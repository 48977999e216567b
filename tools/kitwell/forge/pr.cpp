/*
 * Implements the pr command group: create, list, view, merge and close, each against one
 * repository. Each run function builds a client with forgeFor from --repo or the git remote plus a
 * token for the host, and sends through the local sendToRepo so every request gets kPrLimit.
 * Answers are decoded with decodePullRequest. Commands that take a number check it with prNumber
 * before building the client. Writes set StatusRule::NotJudged and test for exact success codes;
 * reads leave status handling to the client.
 */
#include "forge/pr.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/credentials.hpp"
#include "common/site.hpp"
#include "forge/forgejo_client.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/quote.hpp"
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

// Set on every request by the local sendToRepo, because forgeFor passes no HTTP client of its own.
constexpr std::chrono::seconds kPrLimit{15};

using Forge = std::shared_ptr<const ForgejoClient>;

// A missing repository or token fails before any request is sent.
Result<Forge> forgeFor(const Invocation& inv) {
  auto repo = chooseRepo(inv.flagText("repo"));
  if (!repo) return fail(repo.error());
  const std::string& host = inv.flagText("host");
  auto token = resolveForgejoToken(tokenHost(host));
  if (!token) return fail(token.error());
  // The client is shared and const, so run functions dereference twice: once for the Result and
  // once for the pointer.
  return ForgejoClient::atBaseURL("https://" + host, std::move(*repo), std::move(*token), nullptr);
}

// A request on the repository, within the commands' limit.
Result<platform::HttpResponse> sendToRepo(const ForgejoClient& forge, ForgejoRequest request,
                                          std::initializer_list<PathSegment> rest) {
  // Replaces any limit the caller set, so every pr request uses the same limit.
  request.limit = kPrLimit;
  return forge.sendToRepo(std::move(request), rest);
}

// Checked before anything else, so a bad number costs no git run, token
// lookup or request.
Result<std::int64_t> prNumber(const Invocation& inv) {
  // The message quotes the argument as it was typed, for example "abc".
  auto number = parsePositiveNumber(inv.arg(0));
  if (!number) {
    return failf("PR number must be a positive integer, got {}", platform::quote(inv.arg(0)));
  }
  return *number;
}

template <class T>
Result<T> parsedAs(std::string_view context, Result<T> decoded) {
  if (!decoded) return fail(platform::wrap(context, decoded.error()));
  return decoded;
}

Result<PullRequest> parsePullRequest(std::string_view body) {
  // Both a JSON syntax error and a decoding error get the "parsing response" prefix.
  auto doc = platform::parse(body);
  if (!doc) return fail(platform::wrap("parsing response", doc.error()));
  return parsedAs("parsing response", decodePullRequest(*doc));
}

Result<std::string> currentBranch() {
  platform::ProcessSpec git;
  git.argv = {"git", "branch", "--show-current"};
  git.out = platform::Sink::Capture;
  // git's stderr is captured, so only the wrapped error reaches the user.
  git.err = platform::Sink::Capture;
  platform::Completion done = platform::run(git);
  if (!done.ok()) {
    return fail(platform::wrap("--head not set and could not determine current branch",
                               done.status.error()));
  }
  return std::string(platform::trimSpace(done.out));
}

Result<std::string> prBody(Invocation& inv) {
  // Body sources are tried in order: --stdin, then a non-empty --body-file, then --body. Later
  // sources are ignored once an earlier one applies, so --stdin together with --body uses only
  // stdin.
  if (inv.flagBool("stdin")) {
    auto input = platform::readInput(inv.in());
    if (!input) return fail(platform::wrap("reading stdin", input.error()));
    return input;
  }
  if (const std::string& path = inv.flagText("body-file"); !path.empty()) {
    auto content = platform::readFile(path);
    if (!content) return fail(platform::wrap("reading " + path, content.error()));
    return content;
  }
  return inv.flagText("body");
}

Status runCreate(Invocation& inv) {
  // The client is built before the branch is read, so a bad repository or token fails without
  // running git.
  auto forge = forgeFor(inv);
  if (!forge) return fail(forge.error());
  std::string head = inv.flagText("head");
  if (head.empty()) {
    auto branch = currentBranch();
    if (!branch) return fail(branch.error());
    head = std::move(*branch);
  }
  auto body = prBody(inv);
  if (!body) return fail(body.error());
  // Keys are added to an ordered object in alphabetical order, so the JSON that is sent lists
  // base, body, head and title in that order.
  platform::OrderedJson payload = platform::OrderedJson::object();
  payload["base"] = inv.flagText("base");
  payload["body"] = *body;
  payload["head"] = head;
  payload["title"] = inv.flagText("title");
  auto answer = sendToRepo(**forge,
                           {.method = "POST",
                            .body = platform::dump(payload, platform::Escaping::Go),
                            .status = StatusRule::NotJudged},
                           {"pulls"});
  if (!answer) return fail(answer.error());
  // Only 201 counts as created; the failure message includes the trimmed body.
  if (answer->status != 201) {
    return failf("create PR: HTTP {}: {}", answer->status, platform::trimSpace(answer->body));
  }
  auto pr = parsePullRequest(answer->body);
  if (!pr) return fail(pr.error());
  inv.out() << fmt::format("#{} {}\n{}\n", pr->number, pr->title, pr->htmlURL);
  return {};
}

Status runList(Invocation& inv) {
  auto forge = forgeFor(inv);
  if (!forge) return fail(forge.error());
  // A limit of 20 returns the first page of pull requests only.
  auto answer = sendToRepo(**forge, {.query = {{"state", inv.flagText("state")}, {"limit", "20"}}},
                           {"pulls"});
  if (!answer) return fail(answer.error());
  auto doc = platform::parse(answer->body);
  if (!doc) return fail(platform::wrap("parsing response", doc.error()));
  auto prs = parsedAs("parsing response", decodeList(*doc, decodePullRequest));
  if (!prs) return fail(prs.error());
  inv.out() << renderPullRequestTable(*prs);
  return {};
}

Status runView(Invocation& inv) {
  auto number = prNumber(inv);
  if (!number) return fail(number.error());
  auto forge = forgeFor(inv);
  if (!forge) return fail(forge.error());
  // Reads a single pull request without NotJudged, so a failing status comes back as the client's
  // error rather than as a body to parse.
  auto answer = sendToRepo(**forge, {}, {"pulls", *number});
  if (!answer) return fail(answer.error());
  auto pr = parsePullRequest(answer->body);
  if (!pr) return fail(pr.error());
  inv.out() << renderPullRequest(*pr) << std::flush;
  if (!inv.flagBool("comments")) return {};
  // Comments are read from the issues endpoint under the same number, because a pull request's
  // conversation is kept on its issue.
  auto comments =
      sendToRepo(**forge, {.query = {{"limit", "50"}}}, {"issues", *number, "comments"});
  if (!comments) return fail(platform::wrap("fetching comments", comments.error()));
  auto doc = platform::parse(comments->body);
  if (!doc) return fail(platform::wrap("parsing comments", doc.error()));
  auto list = parsedAs("parsing comments", decodeList(*doc, decodeIssueComment));
  if (!list) return fail(list.error());
  inv.out() << renderComments(*list);
  return {};
}

Status runMerge(Invocation& inv) {
  auto number = prNumber(inv);
  if (!number) return fail(number.error());
  auto forge = forgeFor(inv);
  if (!forge) return fail(forge.error());
  // Do carries the --style value as given, and the server decides whether it is valid.
  platform::OrderedJson payload = {{"Do", inv.flagText("style")}};
  auto answer = sendToRepo(**forge,
                           {.method = "POST",
                            .body = platform::dump(payload, platform::Escaping::Go),
                            .status = StatusRule::NotJudged},
                           {"pulls", *number, "merge"});
  if (!answer) return fail(answer.error());
  // Both 200 and 204 count as merged.
  if (answer->status != 200 && answer->status != 204) {
    return failf("merge PR #{}: HTTP {}: {}", *number, answer->status,
                 platform::trimSpace(answer->body));
  }
  inv.out() << fmt::format("PR #{} merged.\n", *number);
  return {};
}

Status runClose(Invocation& inv) {
  auto number = prNumber(inv);
  if (!number) return fail(number.error());
  auto forge = forgeFor(inv);
  if (!forge) return fail(forge.error());
  platform::OrderedJson payload = {{"state", "closed"}};
  auto answer = sendToRepo(**forge,
                           {.method = "PATCH",
                            .body = platform::dump(payload, platform::Escaping::Go),
                            .status = StatusRule::NotJudged},
                           {"pulls", *number});
  if (!answer) return fail(answer.error());
  // Forgejo answers a successful edit of a pull request with 201.
  if (answer->status != 200 && answer->status != 201) {
    return failf("close PR #{}: HTTP {}: {}", *number, answer->status,
                 platform::trimSpace(answer->body));
  }
  inv.out() << fmt::format("PR #{} closed.\n", *number);
  return {};
}

// When readObject gives no object, the ref is empty rather than an error; an object without a
// string "ref" fails.
Result<std::string> branchRef(const Json& object, const char* key) {
  auto branch = platform::readObject(object, key);
  if (!branch) return fail(branch.error());
  if (*branch == nullptr) return std::string();
  return platform::readString(**branch, "ref");
}

}  // namespace

// Decoding order decides which error is reported first: scalar fields, then login, head, base and
// created_at. The number check comes last.
Result<PullRequest> decodePullRequest(const Json& object) {
  platform::MemberReader r(object);
  PullRequest pr;
  pr.number = r.integer("number");
  pr.title = r.string("title");
  pr.state = r.string("state");
  pr.body = r.string("body");
  pr.htmlURL = r.string("html_url");
  if (!r.ok()) return fail(r.error());
  auto login = decodeLogin(object);
  if (!login) return fail(login.error());
  pr.login = std::move(*login);
  auto head = branchRef(object, "head");
  if (!head) return fail(head.error());
  pr.headRef = std::move(*head);
  auto base = branchRef(object, "base");
  if (!base) return fail(base.error());
  pr.baseRef = std::move(*base);
  auto created = decodeTime(object, "created_at");
  if (!created) return fail(created.error());
  pr.createdAt = *created;
  if (pr.number < 1) return fail("pull request without a number");
  return pr;
}

// The author line shows head → base, for example "feat/x → main", followed by the URL.
std::string renderPullRequest(const PullRequest& pr) {
  return fmt::format("# #{} {} ({})\n\n@{} · {} → {} · {}\n\n", pr.number, pr.title, pr.state,
                     pr.login, pr.headRef, pr.baseRef, pr.htmlURL) +
         renderBody(pr.body);
}

// Titles go through cutBytes with 39, 36 and "..." to fit the 40-byte column, and the URL runs to
// the end of the line.
std::string renderPullRequestTable(const std::vector<PullRequest>& prs) {
  if (prs.empty()) return "No pull requests found.\n";
  using platform::padRightBytes;
  std::string out = fmt::format("{} {} {} {}\n", padRightBytes("INDEX", 6),
                                padRightBytes("STATE", 10), padRightBytes("TITLE", 40), "URL");
  out += std::string(90, '-') + "\n";
  for (const PullRequest& pr : prs) {
    out += fmt::format("{} {} {} {}\n", padRightBytes(std::to_string(pr.number), 6),
                       padRightBytes(pr.state, 10),
                       padRightBytes(platform::cutBytes(pr.title, 39, 36, "..."), 40), pr.htmlURL);
  }
  return out;
}

void registerPrCommands(platform::Command& root) {
  platform::Command& pr = root.add(
      {.usage = "pr", .summary = "Manage Forgejo pull requests (per-slot identity aware)"});
  // host and repo are persistent flags on the group, so every subcommand has them for forgeFor.
  pr.addPersistentFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"));
  pr.addPersistentFlag(
      Flag::text("repo", "", "repo in owner/name form (default: inferred from git remote)"));
  // title is the only required flag; which body flag applies is decided by prBody.
  pr.add({
             .usage = "create",
             .summary = "Create a pull request",
             .description =
                 "Create a pull request on Forgejo.\n"
                 "\n"
                 "Examples:\n"
                 "  tolvo pr create --title \"feat: my change\" --body \"See description.\" --head "
                 "feat/my-branch\n"
                 "  tolvo pr create --title \"feat: my change\" --head feat/my-branch --stdin < "
                 "body.md",
             .run = runCreate,
         })
      .addFlag(Flag::text("title", "", "PR title (required)").markRequired())
      .addFlag(Flag::text("body", "", "PR body text"))
      .addFlag(Flag::text("body-file", "", "read PR body from file"))
      .addFlag(Flag::boolean("stdin", false, "read PR body from stdin"))
      .addFlag(Flag::text("base", "main", "base branch"))
      .addFlag(Flag::text("head", "", "head branch (default: current branch)"));
  pr.add({
             .usage = "list",
             .summary = "List pull requests",
             .aliases = {"ls"},
             .run = runList,
         })
      .addFlag(Flag::text("state", "open", "filter by state: open, closed, all"));
  pr.add({
             .usage = "view <number>",
             .summary = "View a pull request",
             .args = platform::ArgRule::exactly(1),
             .run = runView,
         })
      .addFlag(Flag::boolean("comments", false, "also print comments"));
  pr.add({
             .usage = "merge <number>",
             .summary = "Merge a pull request",
             .args = platform::ArgRule::exactly(1),
             .run = runMerge,
         })
      .addFlag(Flag::text("style", "squash", "merge style: merge, squash, rebase"));
  // close takes only the group's persistent flags and always sends state "closed".
  pr.add({
      .usage = "close <number>",
      .summary = "Close a pull request without merging",
      .args = platform::ArgRule::exactly(1),
      .run = runClose,
  });
}

}  // namespace tolvo
