// The one way into the Forgejo REST API (v1).
//
// A request names its path as segments that the client escapes itself, so
// no repository, user or file name can reach another segment, the query or
// another endpoint. Every request carries "Authorization: token <token>"
// (or a password sign-in where one is asked for) and "Accept:
// application/json"; transport failures and malformed URLs come back
// unchanged, a failing status as the request's status rule says.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace tolvo {

// The limit of the HTTP client a ForgejoClient makes for itself: far more
// than any answer of a working forge takes, yet a forge that has stopped
// answering cannot hold a command for ever.
inline constexpr std::chrono::seconds kForgejoDefaultLimit{120};

// One path segment as the caller means it, before escaping. Every byte but
// ASCII letters, digits and "-_.~" is written as %XX.
class PathSegment {
 public:
  PathSegment(std::string_view text);
  PathSegment(const char* text) : PathSegment(std::string_view(text)) {}
  PathSegment(const std::string& text) : PathSegment(std::string_view(text)) {}
  template <std::integral Number>
    requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
  PathSegment(Number number) : text_(std::to_string(number)), escaped_(text_) {}

  // A file name escaped the way the forge has always been sent file names:
  // "$&+,:;=@" stay as they are (none of them can end a segment).
  static PathSegment fileName(std::string_view name);

  const std::string& text() const { return text_; }
  const std::string& escaped() const { return escaped_; }

 private:
  PathSegment(std::string text, std::string escaped)
      : text_(std::move(text)), escaped_(std::move(escaped)) {}

  std::string text_;
  std::string escaped_;
};

// A path under "<base>/api/v1/".
using ForgejoPath = std::vector<PathSegment>;

// Query parameters in order; names and values are escaped by the client
// (a blank as "+", every other byte but "-_.~", letters and digits as %XX).
using ForgejoQuery = std::vector<std::pair<std::string, std::string>>;

// Whether repo is "owner/name" with names as Forgejo allows them (ASCII
// letters, digits, "-", "_", "."; neither "." nor ".."), so that it can go
// into a URL path or a file path unchanged.
bool isRepoReference(std::string_view repo);

// "repos", owner, name, then rest: the path of a repository's endpoints.
// Fails with `repository "<repo>" is not owner/name` unless isRepoReference
// accepts repo.
platform::Result<ForgejoPath> repoPath(std::string_view repo,
                                       std::initializer_list<PathSegment> rest = {});

// The forge's count of all the items of a paged list (X-Total-Count), when it
// sends one that reads as a count. A forge whose page limit is below the one
// asked for sends short pages that are not the last; this says when a list
// has ended.
std::optional<std::size_t> listTotalCount(const platform::HttpResponse& answer);

// How a request judges the status of its answer.
enum class StatusRule {
  // 300 or more fails with "Forgejo returned HTTP <status>: <trimmed body>".
  FailFrom300,
  // 400 or more fails with "HTTP <status>: <body as received>" (the CI
  // commands' wording); a redirect without Location is an answer.
  FailFrom400,
  // Every status is an answer; the caller reads it.
  NotJudged,
};

// A user signing in with its password ("Basic" authorisation) in place of
// the client's token.
struct PasswordSignIn {
  std::string user;
  std::string password;
};

struct ForgejoRequest {
  std::string method = "GET";
  ForgejoPath path{};
  ForgejoQuery query{};
  // Encoded JSON, sent with "Content-Type: application/json" (also when
  // empty); nothing is sent when unset.
  std::optional<std::string> body{};
  // The whole exchange; unset means the HTTP client's own limit.
  std::optional<std::chrono::milliseconds> limit{};
  StatusRule status = StatusRule::FailFrom300;
  std::optional<PasswordSignIn> signIn{};
};

// Posts comments on forge issues and pull requests; the dispatcher's seam,
// so that its tests can put a fake forge in its place. Implementations must
// be safe to use from several threads at once.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual platform::Status postComment(const std::string& repo, std::int64_t issue,
                                       const std::string& body) = 0;
  // Posts a comment that will be edited later, and gives its id.
  virtual platform::Result<std::int64_t> postEditableComment(const std::string& repo,
                                                             std::int64_t issue,
                                                             const std::string& body) = 0;
  // Replaces the text of a comment this identity posted.
  virtual platform::Status editComment(const std::string& repo, std::int64_t commentID,
                                       const std::string& body) = 0;
};

// The client: a base URL, a token, the repository a command works on (when
// it has one) and one HTTP client shared by every request made through it.
// Immutable, so one instance serves many threads at once.
class ForgejoClient final : public ForgejoCommenter {
 public:
  // Against "https://" + host, through an HTTP client of its own limited to
  // kForgejoDefaultLimit.
  ForgejoClient(std::string host, std::string repo, std::string token);
  // The same, sending through the given client (whose limit applies).
  ForgejoClient(std::string host, std::string repo, std::string token,
                std::shared_ptr<platform::HttpClient> http);
  // Against a base URL as an operator writes it ("https://forge.example.org/");
  // every trailing "/" is dropped, so paths never start with "//". A null
  // http means an HTTP client of its own limited to kForgejoDefaultLimit.
  static std::shared_ptr<ForgejoClient> atBaseURL(std::string_view baseURL, std::string token,
                                                  std::shared_ptr<platform::HttpClient> http);
  static std::shared_ptr<ForgejoClient> atBaseURL(std::string_view baseURL, std::string repo,
                                                  std::string token,
                                                  std::shared_ptr<platform::HttpClient> http);
  // The same forge and HTTP client under another identity.
  std::shared_ptr<ForgejoClient> withToken(std::string token) const;

  // The one request: "<base>/api/v1/" + the escaped segments, "?" + the
  // query when there is one. A path without segments, or with an empty, "."
  // or ".." segment, fails before anything is sent. The answer comes back
  // whole unless its status fails by request.status.
  platform::Result<platform::HttpResponse> send(const ForgejoRequest& request) const;
  // send() on an endpoint of the client's own repository: request.path
  // becomes repoPath(repo(), rest), with its refusal when repo() is not
  // owner/name.
  platform::Result<platform::HttpResponse> sendToRepo(
      ForgejoRequest request, std::initializer_list<PathSegment> rest) const;

  // The status rule of send, for a caller that reads some statuses itself
  // before the rest are judged.
  static platform::Status judge(const platform::HttpResponse& answer, StatusRule rule);

  // Posts a comment and gives the new comment's id; fails from status 300
  // as above, and with "parsing response: ..." for an answer without an id.
  platform::Result<std::int64_t> postCommentReadingID(std::string_view repo, std::int64_t number,
                                                      std::string_view body) const;
  // Posts a comment when only success matters: the answer's body is not read,
  // so a forge that took the comment is never reported as having failed.
  platform::Status postComment(const std::string& repo, std::int64_t issue,
                               const std::string& body) override;
  platform::Result<std::int64_t> postEditableComment(const std::string& repo, std::int64_t issue,
                                                     const std::string& body) override;
  // PATCH of the comment's body; fails from status 300.
  platform::Status editComment(const std::string& repo, std::int64_t commentID,
                               const std::string& body) override;

  const std::string& repo() const { return repo_; }

 private:
  struct BaseURLTag {};
  ForgejoClient(BaseURLTag, std::string baseURL, std::string repo, std::string token,
                std::shared_ptr<platform::HttpClient> http);
  platform::Result<platform::HttpResponse> sendComment(std::string_view repo, std::int64_t number,
                                                       std::string_view body) const;

  std::string baseURL_;  // no trailing "/" when made from a base URL
  std::string repo_;
  std::string token_;
  std::shared_ptr<platform::HttpClient> http_;
};

}  // namespace tolvo
