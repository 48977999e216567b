// Forgejo REST API v1 access shared by the forge commands.
//
// Every request carries "Authorization: token <token>"; transport failures
// and malformed URLs come back unchanged, failing statuses as errors that
// carry the status and the response body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace tolvo {

// An answer whose status the caller judges.
struct ForgejoAnswer {
  std::string body;
  int status = 0;
};

// base with every trailing "/" removed + "/api/v1/" + path without its one
// leading "/".
std::string forgejoAPIURL(std::string_view baseURL, std::string_view path);

// GET with a 15-second limit; a status of 300 or more fails with
// "Forgejo returned HTTP <status>: <trimmed body>".
platform::Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path,
                                         std::string_view token);

// POST / PATCH of an encoded JSON body with a 15-second limit; the status is
// not judged.
platform::Result<ForgejoAnswer> forgejoPost(std::string_view baseURL, std::string_view path,
                                            std::string_view token, std::string_view jsonBody);
platform::Result<ForgejoAnswer> forgejoPatch(std::string_view baseURL, std::string_view path,
                                             std::string_view token, std::string_view jsonBody);

// A POST of jsonBody to url (used unchanged) with the Forgejo headers; the
// caller sets the time limit and sends it.
platform::HttpRequest newPostRequest(std::string_view url, std::string_view token,
                                     std::string_view jsonBody);

// Posts a comment on an issue or pull request (one numbering for both) and
// gives the new comment's id. No time limit.
platform::Result<std::int64_t> postCommentTo(std::string_view baseURL, std::string_view repo,
                                             std::int64_t number, std::string_view body,
                                             std::string_view token);

// Posts comments on forge issues and pull requests; the dispatcher's seam,
// so that its tests can put a fake forge in its place. Implementations must
// be safe to use from several threads at once.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual platform::Status postComment(const std::string& repo, std::int64_t issue,
                                       const std::string& body) = 0;
};

// The one Forgejo client: a base URL, a token and one HTTP client (which
// carries the time limit, if any) shared by every request made through it.
// Immutable, so one instance serves many threads.
//
// Two status rules live side by side because their callers differ:
// - comments (postComment, and postCommentTo above) fail from status 300 with
//   "Forgejo returned HTTP <status>: <trimmed body>";
// - get() fails from status 400 with "HTTP <status>: <body as received>", the
//   wording the CI commands print.
class ForgejoClient final : public ForgejoCommenter {
 public:
  // Against "https://" + host, without a time limit; repo is the repository
  // the command works on.
  ForgejoClient(std::string host, std::string repo, std::string token);
  // The same, sending through the given client (for tests).
  ForgejoClient(std::string host, std::string repo, std::string token,
                std::shared_ptr<platform::HttpClient> http);
  // Against a base URL as an operator writes it ("https://forge.example.org/");
  // every trailing "/" is dropped, so paths never start with "//".
  static std::shared_ptr<ForgejoClient> atBaseURL(std::string_view baseURL, std::string token,
                                                  std::shared_ptr<platform::HttpClient> http);
  // The same forge and HTTP client under another identity.
  std::shared_ptr<ForgejoClient> withToken(std::string token) const;

  // GET "<base>/api/v1/" + path. A status below 400 counts as success and its
  // body is decoded as JSON (a decoding failure is returned unchanged);
  // otherwise "HTTP <status>: <body as received>".
  platform::Result<platform::Json> get(std::string_view path) const;

  // Posts a comment and gives the new comment's id; an answer without one is
  // "parsing response: ...".
  platform::Result<std::int64_t> postCommentReadingID(std::string_view repo, std::int64_t number,
                                                      std::string_view body) const;
  // Posts a comment when only success matters: the answer's body is not read,
  // so a forge that took the comment is never reported as having failed.
  platform::Status postComment(const std::string& repo, std::int64_t issue,
                               const std::string& body) override;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& host() const { return host_; }
  const std::string& repo() const { return repo_; }
  const std::string& token() const { return token_; }
  platform::HttpClient& http() const { return *http_; }

 private:
  struct BaseURLTag {};
  ForgejoClient(BaseURLTag, std::string baseURL, std::string token,
                std::shared_ptr<platform::HttpClient> http);
  platform::Result<platform::HttpResponse> sendComment(std::string_view repo, std::int64_t number,
                                                       std::string_view body) const;

  std::string baseURL_;  // no trailing "/"
  std::string host_;     // empty when made from a base URL
  std::string repo_;
  std::string token_;
  std::shared_ptr<platform::HttpClient> http_;
};

// Whether repo is "owner/name" with names as Forgejo allows them (ASCII
// letters, digits, "-", "_", "."; neither "." nor ".."), so that it can go
// into a URL path or a file path unchanged.
bool isRepoReference(std::string_view repo);

}  // namespace tolvo
