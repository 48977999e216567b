// Terminal output of a session, before it reaches the thoughts viewer.
#include "agent/thoughts.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tolvo::fuzz::asText(data, size);
  std::string stripped = tolvo::stripANSI(text);
  if (stripped.size() > text.size()) tolvo::fuzz::violated("stripping made the text longer");
  if (stripped.find_first_of("\x1b\r") != std::string::npos) {
    tolvo::fuzz::violated("an escape or carriage return survived");
  }
  return 0;
}
