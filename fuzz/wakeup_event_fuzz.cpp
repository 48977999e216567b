// Wakeup event bodies as the relay and the dispatcher POST them.
#include "common/wakeup_protocol.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  auto event = decodeWakeupEvent(fuzz::asText(data, size));
  // Events are mostly read without a tree; the result, or the error, must
  // be the tree's.
  auto tree = platform::parse(fuzz::asText(data, size));
  const platform::Result<WakeupEvent> fromTree =
      tree ? wakeupEventFromJson(*tree)
           : platform::Result<WakeupEvent>(platform::fail(tree.error()));
  if (event.has_value() != fromTree.has_value()) fuzz::violated("decode and the tree disagree");
  if (event ? !(*event == *fromTree) : event.error().message() != fromTree.error().message()) {
    fuzz::violated("decode and the tree read different events");
  }
  if (!event) return 0;
  // What we encode we must read back unchanged.
  auto again = decodeWakeupEvent(encodeWakeupEvent(*event));
  if (!again || !(*again == *event)) fuzz::violated("wakeup event round trip");
  DispatchParams params{.intent = event->comment, .dispatcherURL = "http://127.0.0.1:1"};
  if (!decodeWakeupEvent(buildDispatchPayload(*event, params))) {
    fuzz::violated("dispatch payload does not decode");
  }
  (void)readIdentitySlot(fuzz::asText(data, size));
  return 0;
}
