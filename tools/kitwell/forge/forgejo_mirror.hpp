// The forgejo mirror-repo command: a live pull mirror of an outside
// repository, made through Forgejo's migration endpoint.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli.hpp"
#include "platform/errors.hpp"

namespace tolvo {

struct MigrateRepoRequest {
  std::string cloneAddr;
  std::string repoName;
  std::string repoOwner;
  bool mirror = true;
  std::string mirrorInterval;  // Forgejo reads it, e.g. "8h0m0s"
  bool isPrivate = false;
};

// The members in the order Forgejo's API documents them, all present.
std::string encodeMigrateRepoRequest(const MigrateRepoRequest& request);

struct MigrateRepoResponse {
  std::string fullName;
  std::string htmlURL;
};

// The repository name a mirror of remoteURL gets: the last "/" piece after
// one trailing ".git" is dropped (empty when the URL ends in "/").
std::string mirrorNameFromURL(std::string_view remoteURL);

// POSTs the migration to the forge at baseURL ("repos/migrate") with a
// 30-second limit. 409 fails with "repository already exists on
// Forgejo"; other statuses of 300 or more with "Forgejo returned HTTP
// <status>: <trimmed body>"; an answer that cannot be read, or that names no
// web address, with "parsing response: <reason>".
platform::Result<MigrateRepoResponse> forgejoMirrorRepo(std::string_view baseURL,
                                                        std::string_view token,
                                                        const MigrateRepoRequest& request);

void registerForgejoMirrorCommands(platform::Command& root);

}  // namespace tolvo
