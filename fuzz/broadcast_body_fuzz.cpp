// The body a caller POSTs to the dispatcher's /broadcast.
#include "common/wakeup_protocol.hpp"
#include "fuzz_input.hpp"
#include "platform/json.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  auto payload = buildBroadcastPayload(fuzz::asText(data, size));
  if (!payload) return 0;
  auto parsed = platform::parse(*payload);
  if (!parsed || !parsed->is_object() || !parsed->contains("event")) {
    fuzz::violated("broadcast payload is not an object with an event");
  }
  // Every listener reads the issue as a 64-bit integer.
  if (!platform::readInt(*parsed, "issue")) {
    fuzz::violated("broadcast payload carries an issue a listener cannot read");
  }
  return 0;
}
