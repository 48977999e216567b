// The flat object reader that hot paths use in place of the parser: what it
// reads must be what the parser reads.
#include <string>

#include "fuzz_input.hpp"
#include "platform/json.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  using Kind = platform::FlatObjectReader::Kind;
  const std::string_view text = fuzz::asText(data, size);
  platform::FlatObjectReader r(text);
  // A repeated key keeps its last value, as the parser's tree does.
  platform::Json members = platform::Json::object();
  while (r.next()) {
    platform::Json& value = members[std::string(r.key())];
    switch (r.kind()) {
      case Kind::Null:
        value = nullptr;
        break;
      case Kind::String:
        value = std::string(r.text());
        break;
      case Kind::Integer:
        value = r.integer();
        break;
      case Kind::Boolean:
        value = r.boolean();
        break;
    }
  }
  if (!r.complete()) return 0;
  auto parsed = platform::parse(text);
  if (!parsed) fuzz::violated("the flat reader read what the parser refuses");
  if (*parsed != members) fuzz::violated("the flat reader and the parser read different members");
  return 0;
}
