// The tea client's configuration (YAML) and the login URLs in it.
#include <cstdlib>

#include "common/credentials.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  static const fuzz::ScratchDir kHome;
  static const bool kPointed = setenv("HOME", kHome.path().c_str(), 1) == 0;
  if (!kPointed) fuzz::violated("setenv");
  std::string_view text = fuzz::asText(data, size);
  // The first line doubles as a URL for the host matcher.
  std::string_view firstLine = text.substr(0, text.find('\n'));
  std::string host = urlHostname(firstLine);
  if (host.size() > firstLine.size()) fuzz::violated("host longer than its URL");
  kHome.write(kHome.path() / ".config" / "tea" / "config.yml", text);
  (void)tokenFromTeaConfig(host.empty() ? "forge.example" : host);
  return 0;
}
