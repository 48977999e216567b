// A homeserver's /sync answer.
#include "chat/matrix_client.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tolvo::parseMatrixSyncResponse(tolvo::fuzz::asText(data, size));
  (void)tolvo::matrixPathEscape(tolvo::fuzz::asText(data, size));
  return 0;
}
