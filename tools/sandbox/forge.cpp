/*
 * Parses the repository, issue and comment-id parts of API paths, fingerprints tokens and writes
 * comments as JSON. Comments are stored in memory per issue under one mutex. A single id counter
 * spans all repositories, so edit can find a comment by repository and id alone. Each comment
 * keeps the poster's token fingerprint, and only an edit with a matching fingerprint may replace
 * the body. IssueTitles is a separate mutex-guarded map with a default title.
 */
#include "forge.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace tolvo::sandbox {

namespace {

bool segmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Returns the text before the first slash and moves rest past it. With no slash, rest becomes
// empty. "a/b/" yields "a", then "b" with rest empty, so a trailing slash looks the same as none.
std::string_view takeSegment(std::string_view& rest) {
  auto slash = rest.find('/');
  auto segment = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return segment;
}

}  // namespace

std::optional<RepoPath> parseRepoPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/repos/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  auto rest = path.substr(kPrefix.size());
  auto owner = takeSegment(rest);
  auto name = takeSegment(rest);
  auto validName = [](std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, segmentChar);
  };
  if (!validName(owner) || !validName(name)) return std::nullopt;
  // rest is a view into the caller's path and is valid only while that string lives.
  return RepoPath{std::string(owner) + "/" + std::string(name), rest};
}

std::optional<std::int64_t> parsePositive(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Leading zeros pass ("007" is 7). A sign of "+", an overflow (result_out_of_range), trailing
  // bytes and 0 or negatives are all rejected.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return std::nullopt;
  }
  return n;
}

std::optional<IssueRef> parseCommentsPath(std::string_view path) {
  auto repo = parseRepoPath(path);
  if (!repo) return std::nullopt;
  auto rest = repo->rest;
  auto issues = takeSegment(rest);
  auto number = parsePositive(takeSegment(rest));
  // The tail must be exactly "comments": "comments/" or "comments/x" does not match.
  if (issues != "issues" || !number || rest != "comments") return std::nullopt;
  return IssueRef{repo->repo, *number};
}

std::optional<std::pair<std::string, std::int64_t>> parseCommentEditPath(std::string_view path) {
  auto repo = parseRepoPath(path);
  if (!repo) return std::nullopt;
  auto rest = repo->rest;
  auto issues = takeSegment(rest);
  auto comments = takeSegment(rest);
  // Everything after "comments/" must be the number, so "5/x" fails.
  auto id = parsePositive(rest);
  if (issues != "issues" || comments != "comments" || !id) return std::nullopt;
  return std::pair{repo->repo, *id};
}

std::string tokenFingerprint(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  // Keeps the first 6 digest bytes, which is 12 hex digits.
  for (unsigned int i = 0; i < 6 && i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string tokenFromAuthorization(std::string_view header) {
  // The scheme match is case-sensitive and needs the blank. Extra blanks before the token are
  // stripped, and "Bearer" alone gives an empty token.
  for (std::string_view scheme : {"token ", "Bearer "}) {
    if (header.starts_with(scheme)) {
      auto token = header.substr(scheme.size());
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      return std::string(token);
    }
  }
  return {};
}

std::string commentJSON(const Comment& comment) {
  nlohmann::ordered_json out;
  out["id"] = comment.id;
  out["repo"] = comment.where.repo;
  out["issue"] = comment.where.issue;
  out["body"] = comment.body;
  out["token_fingerprint"] = comment.tokenFingerprint;
  out["user"] = {{"login", comment.login}};
  out["created_at"] = comment.createdAt;
  // ordered_json keeps the insertion order of the keys. Passing -1 gives one line, and
  // ensure_ascii false leaves non-ASCII as is. The replace handler writes U+FFFD for invalid UTF-8
  // instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string nowRFC3339() {
  // Truncated to whole seconds so no fraction appears in the text.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

Comment CommentStore::add(const IssueRef& where, std::string body, std::string fingerprint,
                          std::string login) {
  // Taken before locking to keep the critical section short, so under concurrent adds the id order
  // may not match the timestamp order.
  auto createdAt = nowRFC3339();
  platform::MutexLock lock(mu_);
  // Ids start at 1 and are shared by every repository and issue, so each id is unique in the
  // store.
  Comment comment{nextId_++,        where,
                  std::move(body),  std::move(fingerprint),
                  std::move(login), std::move(createdAt)};
  comments_[where].push_back(comment);
  return comment;
}

std::variant<Comment, CommentStore::EditRefusal> CommentStore::edit(std::string_view repo,
                                                                    std::int64_t id,
                                                                    std::string body,
                                                                    std::string_view fingerprint) {
  platform::MutexLock lock(mu_);
  // Scans every issue linearly, skipping other repositories. The first id match is the only one,
  // since ids are unique.
  for (auto& [where, list] : comments_) {
    if (where.repo != repo) continue;
    for (auto& comment : list) {
      if (comment.id != id) continue;
      // A fingerprint mismatch refuses the edit and leaves the body untouched.
      if (comment.tokenFingerprint != fingerprint) return EditRefusal::NotAuthor;
      comment.body = std::move(body);
      return comment;
    }
  }
  return EditRefusal::NotFound;
}

std::vector<Comment> CommentStore::list(const IssueRef& where) const {
  platform::MutexLock lock(mu_);
  auto it = comments_.find(where);
  // Returns a copy made under the lock, so the caller can use it after the lock is released. An
  // issue with no comments gives an empty list.
  return it == comments_.end() ? std::vector<Comment>() : it->second;
}

void IssueTitles::set(const IssueRef& where, std::string title) {
  platform::MutexLock lock(mu_);
  titles_[where] = std::move(title);
}

std::string IssueTitles::get(const IssueRef& where) const {
  platform::MutexLock lock(mu_);
  auto it = titles_.find(where);
  // An unnamed issue 42 reads as "Issue 42".
  return it == titles_.end() ? fmt::format("Issue {}", where.issue) : it->second;
}

}  // namespace tolvo::sandbox
