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

// The client of the CI commands: one HTTP client without a time limit shared
// by every request of one command run, against "https://" + host.
class ForgejoClient {
 public:
  ForgejoClient(std::string host, std::string repo, std::string token);
  // For tests: send through the given client instead.
  ForgejoClient(std::string host, std::string repo, std::string token,
                std::shared_ptr<platform::HttpClient> http);

  // GET "https://" + host + "/api/v1/" + path. A status below 400 counts as
  // success and its body is decoded as JSON (a decoding failure is returned
  // unchanged); otherwise "HTTP <status>: <body as received>".
  platform::Result<platform::Json> get(std::string_view path) const;

  const std::string& host() const { return host_; }
  const std::string& repo() const { return repo_; }
  const std::string& token() const { return token_; }
  platform::HttpClient& http() const { return *http_; }

 private:
  std::string host_;
  std::string repo_;
  std::string token_;
  std::shared_ptr<platform::HttpClient> http_;
};

// "owner/name" of the git remote origin of the working directory.
platform::Result<std::string> repoFromGitRemote();

// "owner/name" from an https, ssh or scp-like remote URL, or
// "cannot parse repo from remote URL <quoted url>".
platform::Result<std::string> parseRemoteURL(std::string_view remoteURL);

}  // namespace tolvo
