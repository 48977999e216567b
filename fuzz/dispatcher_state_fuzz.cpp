// The dispatcher's state file, read back at start-up.
#include "dispatcher/dispatcher.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  const std::string_view text = fuzz::asText(data, size);
  auto state = decodeState(text);
  // The fast path for the queue must answer as the parser alone does: the
  // same records, the same dropped lines, the same error.
  auto byTree = decodeStateByTree(text);
  if (state.has_value() != byTree.has_value()) fuzz::violated("fast path: success differs");
  if (!state) {
    if (state.error().message() != byTree.error().message()) {
      fuzz::violated("fast path: error differs");
    }
    return 0;
  }
  if (state->queue != byTree->queue || state->dropped != byTree->dropped ||
      state->progress != byTree->progress || encodeState(*state) != encodeState(*byTree)) {
    fuzz::violated("fast path: state differs");
  }
  // A state written from what was read must read back the same.
  std::string written = encodeState(*state);
  auto again = decodeState(written);
  if (!again || encodeState(*again) != written) fuzz::violated("state round trip");
  return 0;
}
