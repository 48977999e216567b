// The sandbox's forge stand-in: the issue-comment endpoint of the Forgejo
// API, which is all the dispatcher asks of a forge.
//
// Comments are kept in memory, per repository and issue, each with the
// fingerprint of the token that posted it so that a reader can tell the
// dispatcher's own identity from a slot's without the token ever being
// stored or shown.
#pragma once

#include "platform/mutex.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvo::sandbox {

struct IssueRef {
  std::string repo;  // owner/name
  std::int64_t issue = 0;
  friend auto operator<=>(const IssueRef&, const IssueRef&) = default;
};

// The repository of an API path "/api/v1/repos/{owner}/{repo}/..." and
// what follows it (after the slash, empty when none).
struct RepoPath {
  std::string repo;  // owner/name
  std::string_view rest;
};
std::optional<RepoPath> parseRepoPath(std::string_view path);

// A decimal number from 1 up, nothing else.
std::optional<std::int64_t> parsePositive(std::string_view text);

// The current time as the API writes it (RFC 3339, UTC, in seconds).
std::string nowRFC3339();

// Recognises "/api/v1/repos/{owner}/{repo}/issues/{n}/comments".
std::optional<IssueRef> parseCommentsPath(std::string_view path);

// Recognises "/api/v1/repos/{owner}/{repo}/issues/comments/{id}": the
// repository and the comment's id.
std::optional<std::pair<std::string, std::int64_t>> parseCommentEditPath(std::string_view path);

// A short, non-reversible name for a token: "sha256:" and the first 12 hex
// digits of its SHA-256.
std::string tokenFingerprint(std::string_view token);

// The token of an "Authorization" value of the form "token X" or "Bearer X";
// empty when it has neither form.
std::string tokenFromAuthorization(std::string_view header);

struct Comment {
  std::int64_t id = 0;
  IssueRef where;
  std::string body;
  std::string tokenFingerprint;
  std::string login;      // the poster as the forge names it
  std::string createdAt;  // RFC 3339, UTC
};

// One comment as the API shows it.
std::string commentJSON(const Comment& comment);

// Thread-safe.
class CommentStore {
 public:
  Comment add(const IssueRef& where, std::string body, std::string fingerprint, std::string login);
  std::vector<Comment> list(const IssueRef& where) const;
  // As the forge allows a comment's author: the comment with its new body;
  // NotFound for no such comment in the repository, NotAuthor for a token
  // other than the one that posted it.
  enum class EditRefusal { NotFound, NotAuthor };
  std::variant<Comment, EditRefusal> edit(std::string_view repo, std::int64_t id, std::string body,
                                          std::string_view fingerprint);

 private:
  mutable platform::Mutex mu_;
  std::int64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<IssueRef, std::vector<Comment>> comments_ GUARDED_BY(mu_);
};

// Issue titles, for the webhook payloads; an issue nobody named is "Issue N".
// Thread-safe.
class IssueTitles {
 public:
  void set(const IssueRef& where, std::string title);
  std::string get(const IssueRef& where) const;

 private:
  mutable platform::Mutex mu_;
  std::map<IssueRef, std::string> titles_ GUARDED_BY(mu_);
};

}  // namespace tolvo::sandbox
