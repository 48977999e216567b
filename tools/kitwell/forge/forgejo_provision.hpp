// The forgejo group and its provision command: one Forgejo account and a
// fresh API token per agent slot, created or reused with an administrator's
// token, optionally granted write access to repositories and saved to the
// credentials file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "forge/forgejo_client.hpp"
#include "platform/cli.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

void registerForgejoProvisionCommands(platform::Command& root);

// The forgejo group, created under the root on first use; both forgejo
// modules attach to it.
platform::Command& forgejoGroup(platform::Command& root);

// A password of 32 characters, each drawn uniformly from the 62 ASCII
// letters and digits with the kernel's cryptographically strong generator.
// The caller must never print, log or store it.
platform::Result<std::string> generatePassword();

// The administrator's view of the forge, through a ForgejoClient. Every
// request sends Content-Type and Accept "application/json"; transport
// failures come back unchanged, failing statuses as the errors each method
// names. Thread-safe as far as the HTTP client is.
class ForgejoAdminClient {
 public:
  // Sends through one client with a 15-second limit per request.
  ForgejoAdminClient(std::string_view baseURL, std::string adminToken);
  // For tests: send through the given client instead.
  ForgejoAdminClient(std::string_view baseURL, std::string adminToken,
                     std::shared_ptr<platform::HttpClient> http);

  // Looks the account up by name (names are case-insensitive on the forge).
  // Fails with "GET users/<name> returned HTTP <status>" for anything but
  // 200 or 404, and with "parse user: <reason>" for a 200 whose body is not
  // an object with a text "login".
  platform::Result<bool> userExists(std::string_view username) const;
  // "create user <quoted name>: HTTP <status>: <body>" unless 201.
  platform::Status createUser(std::string_view username, std::string_view email,
                              std::string_view password) const;
  // "set password for <quoted name>: HTTP <status>: <body>" unless 200.
  platform::Status setPassword(std::string_view username, std::string_view password) const;
  // A new token named "tolvo-slot-<unix seconds>", asked for as the user
  // itself with basic authorisation; the token is the answer's "sha1".
  platform::Result<std::string> generateToken(std::string_view username,
                                              std::string_view password) const;
  // Write access. 204 and 422 both count as success.
  platform::Status addCollaborator(std::string_view owner, std::string_view repo,
                                   std::string_view username) const;

 private:
  platform::Result<platform::HttpResponse> send(ForgejoRequest request) const;

  std::shared_ptr<ForgejoClient> forge_;
};

}  // namespace tolvo
