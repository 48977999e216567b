// The path of a CI task's compressed log on the runner.
#include <cstring>

#include "forge/ci_logs.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  std::int64_t taskID = 0;
  if (size >= sizeof taskID) {
    std::memcpy(&taskID, data, sizeof taskID);
    data += sizeof taskID;
    size -= sizeof taskID;
  }
  auto fields = fuzz::splitFields(fuzz::asText(data, size), 2);
  std::string path = taskLogPath(fields[0], fields[1], taskID);
  if (!path.ends_with(".log.zst")) fuzz::violated("not a .log.zst path");
  return 0;
}
