/*
 * Finds the owner/name of the current repository by running git for the origin URL and parsing
 * that URL. parseRemoteURL does no I/O and accepts any URL string.
 */
#include "forge/git_remote.hpp"

#include "platform/process.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace tolvo {

using platform::fail;
using platform::failf;
using platform::Result;

Result<std::string> repoFromGitRemote() {
  platform::ProcessSpec git;
  git.argv = {"git", "remote", "get-url", "origin"};
  git.out = platform::Sink::Capture;
  git.err = platform::Sink::Capture;  // only its output is wanted; a failure says enough
  platform::Completion done = platform::run(git);
  if (!done.ok()) return fail(platform::wrap("git remote get-url origin", done.status.error()));
  // Trims git's trailing newline before parsing.
  return parseRemoteURL(platform::trimSpace(done.out));
}

Result<std::string> parseRemoteURL(std::string_view remoteURL) {
  std::string_view url = remoteURL;
  if (url.ends_with(".git")) url.remove_suffix(4);
  auto failure = [&] {
    return failf("cannot parse repo from remote URL {}", platform::quote(url));
  };
  size_t lastSlash = url.rfind('/');
  if (lastSlash == std::string_view::npos) return failure();
  std::string_view name = url.substr(lastSlash + 1);
  std::string_view before = url.substr(0, lastSlash);
  std::string candidate;
  if (before.find(':') != std::string_view::npos && before.find('/') == std::string_view::npos) {
    // user@host:owner/name
    candidate = std::string(before.substr(before.rfind(':') + 1)) + "/" + std::string(name);
  } else {
    // When no slash is left, as in "team/app", the whole prefix is the owner.
    size_t ownerStart = before.rfind('/');
    std::string_view owner =
        ownerStart == std::string_view::npos ? before : before.substr(ownerStart + 1);
    candidate = std::string(owner) + "/" + std::string(name);
  }
  return candidate;
}

}  // namespace tolvo
