// git remote URLs, as `git remote get-url origin` prints them.
#include "forge/git_remote.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto repo = tolvo::parseRemoteURL(tolvo::fuzz::asText(data, size));
  if (repo && repo->find('/') == std::string::npos) {
    tolvo::fuzz::violated("a parsed repository is not owner/name");
  }
  return 0;
}
