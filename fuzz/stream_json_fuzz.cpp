// Wakeup bodies turned into the stream-json message a session reads.
#include "agent/delivery.hpp"
#include "common/wakeup_protocol.hpp"
#include "fuzz_input.hpp"
#include "platform/json.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  std::string message = formatStreamJSONMessage(readWakeupEnvelope(fuzz::asText(data, size)));
  if (message.empty() || message.back() != '\n' || message.find('\n') != message.size() - 1) {
    fuzz::violated("the message is not exactly one line");
  }
  if (auto parsed = platform::parse(message); !parsed || !parsed->is_object()) {
    fuzz::violated("the message is not a JSON object");
  }
  return 0;
}
