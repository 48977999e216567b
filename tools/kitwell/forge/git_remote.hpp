// The repository a working directory belongs to, read from its git remote.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolvo {

// "owner/name" of the git remote origin of the working directory.
platform::Result<std::string> repoFromGitRemote();

// "owner/name" from an https, ssh or scp-like remote URL, or
// "cannot parse repo from remote URL <quoted url>".
platform::Result<std::string> parseRemoteURL(std::string_view remoteURL);

}  // namespace tolvo
