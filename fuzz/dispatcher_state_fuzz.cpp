// The dispatcher's state file, read back at start-up.
#include "dispatcher/dispatcher.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  auto state = decodeState(fuzz::asText(data, size));
  if (!state) return 0;
  // A state written from what was read must read back the same.
  std::string written = encodeState(*state);
  auto again = decodeState(written);
  if (!again || encodeState(*again) != written) fuzz::violated("state round trip");
  return 0;
}
