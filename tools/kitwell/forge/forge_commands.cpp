/*
 * Holds what the forge commands share: picking and checking the owner/name repository, reading an
 * issue number, mapping a host flag to the name tokens are looked up under, and decoding and
 * rendering issue comments from Forgejo JSON. issueTarget combines chooseRepo and
 * parsePositiveNumber for the positional arguments. decodeIssueComment builds on decodeLogin and
 * decodeTime. renderBody and renderComments turn the decoded values into Markdown text, with times
 * shortened by formatDateTime.
 */
#include "forge/forge_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <iterator>
#include <system_error>

#include "common/credentials.hpp"
#include "forge/forgejo_client.hpp"
#include "forge/git_remote.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/url.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Json;
using platform::Result;
using platform::Status;

}  // namespace

Status checkRepoForm(std::string_view repo) {
  if (!isRepoReference(repo)) {
    return failf("repo must be in owner/name form, got {}", platform::quote(repo));
  }
  return {};
}

// An explicit value wins and its form error comes back unwrapped; the git remote is consulted only
// when the value is empty.
Result<std::string> chooseRepo(std::string_view given) {
  if (!given.empty()) {
    if (auto form = checkRepoForm(given); !form) return fail(form.error());
    return std::string(given);
  }
  auto inferred = repoFromGitRemote();
  if (inferred) {
    // A remote of the wrong form becomes an error here, so it gets the same wrapped message as a
    // remote that could not be read.
    if (auto form = checkRepoForm(*inferred); !form) inferred = fail(form.error());
  }
  if (!inferred) {
    return fail(
        platform::wrap("--repo not set and could not infer from git remote", inferred.error()));
  }
  return inferred;
}

std::optional<std::int64_t> parsePositiveNumber(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars accepts a leading '-' but not '+', so the plus is skipped by hand: "+12" gives 12,
  // while "", "+", "0", "-3", "12x" and values past INT64_MAX give nullopt.
  if (first != last && *first == '+') ++first;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || end != last || value < 1) return std::nullopt;
  return value;
}

Result<IssueTarget> issueTarget(const std::vector<std::string>& args, std::string_view repoFlag) {
  std::string_view repo = repoFlag;
  // at(0) throws when args is empty, so callers must pass at least one argument, as the comment
  // command's argument rule ensures.
  std::string_view numberArg = args.at(0);
  if (args.size() == 2) {
    repo = args[0];
    numberArg = args[1];
  }
  // The repository is resolved before the number is parsed, so with both wrong the repository
  // error is the one reported.
  auto chosen = chooseRepo(repo);
  if (!chosen) return fail(chosen.error());
  auto number = parsePositiveNumber(numberArg);
  if (!number) return failf("issue must be a positive integer, got {}", platform::quote(numberArg));
  return IssueTarget{std::move(*chosen), *number};
}

std::string tokenHost(std::string_view host) {
  std::string name = urlHostname("https://" + std::string(host));
  // When no host name can be parsed from the URL, the flag is used exactly as given.
  return name.empty() ? std::string(host) : name;
}

Result<std::string> decodeLogin(const Json& object) {
  auto user = platform::readObject(object, "user");
  if (!user) return fail(user.error());
  // When readObject yields no user object, the login is an empty string rather than an error.
  if (*user == nullptr) return std::string();
  return platform::readString(**user, "login");
}

Result<platform::Time> decodeTime(const Json& object, std::string_view key) {
  auto text = platform::readString(object, key);
  if (!text) return fail(text.error());
  // An empty time string decodes to the zero Time instead of failing.
  if (text->empty()) return platform::Time();
  return platform::parseRFC3339(*text);
}

Result<IssueComment> decodeIssueComment(const Json& object) {
  platform::MemberReader r(object);
  IssueComment comment;
  comment.id = r.integer("id");
  comment.body = r.string("body");
  // The reader gathers errors across both reads and is checked once, so the first bad member is
  // reported.
  if (!r.ok()) return fail(r.error());
  auto login = decodeLogin(object);
  if (!login) return fail(login.error());
  comment.login = std::move(*login);
  auto created = decodeTime(object, "created_at");
  if (!created) return fail(created.error());
  comment.createdAt = *created;
  // The id check comes after all decoding, so a malformed member is reported ahead of a missing
  // id.
  if (comment.id < 1) return fail("comment without an id");
  return comment;
}

std::string formatDate(const platform::Time& t) { return platform::formatRFC3339(t).substr(0, 10); }

std::string formatDateTime(const platform::Time& t) {
  const std::string stamp = platform::formatRFC3339(t);  // YYYY-MM-DDTHH:MM:SS...
  // Characters 11 to 15 of the stamp are HH:MM, so seconds and the zone suffix are dropped and the
  // clock time stays in whatever zone formatRFC3339 writes.
  return stamp.substr(0, 10) + " " + stamp.substr(11, 5);
}

std::string renderBody(std::string_view body) {
  if (body.empty()) return "_(no body)_\n";
  std::string out(body);
  out += '\n';
  return out;
}

std::string renderComments(const std::vector<IssueComment>& comments) {
  std::string out;
  for (const IssueComment& c : comments) {
    // Each comment starts with a Markdown rule and a bold @login header; the body is inserted raw,
    // with no placeholder for an empty one as renderBody gives.
    out += fmt::format("\n---\n**@{}** · {}\n\n{}\n", c.login, formatDateTime(c.createdAt), c.body);
  }
  return out;
}

}  // namespace tolvo
