// Session log lines turned into thoughts records.
#include "agent/thoughts.hpp"
#include "fuzz_input.hpp"
#include "platform/json.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  std::string record = formatThoughtEvent(fuzz::asText(data, size));
  if (record.empty()) return 0;
  if (auto parsed = platform::parse(record); !parsed || !parsed->is_object()) {
    fuzz::violated("a thoughts record is not a JSON object");
  }
  if (record.find('\n') != std::string::npos) fuzz::violated("a record spans lines");
  return 0;
}
