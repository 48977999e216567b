// The forge's action run and task lists.
#include "forge/ci_logs.hpp"
#include "fuzz_input.hpp"
#include "platform/json.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  auto parsed = platform::parse(fuzz::asText(data, size));
  if (!parsed) return 0;
  if (auto runs = decodeRunList(*parsed)) {
    for (const WorkflowRun& run : *runs) (void)run.duration();
  }
  (void)decodeTaskList(*parsed);
  return 0;
}
