// The JSON reader every decoder stands on, read the way the provisioning
// answers are (a user's "login", a new token's "sha1").
#include "fuzz_input.hpp"
#include "platform/json.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  std::string_view text = fuzz::asText(data, size);
  (void)platform::parseFirst(text);
  auto parsed = platform::parse(text);
  auto ordered = platform::parseOrdered(text);
  if (parsed.has_value() != ordered.has_value()) fuzz::violated("the two parsers disagree");
  if (!parsed) return 0;
  for (auto escaping : {platform::Escaping::Standard, platform::Escaping::Go}) {
    // A document we print must parse again.
    if (!platform::parse(platform::dump(*parsed, escaping))) fuzz::violated("dump does not parse");
    (void)platform::dumpIndented(*ordered, escaping);
  }
  (void)platform::readString(*parsed, "sha1");
  (void)platform::readString(*parsed, "login");
  (void)platform::readInt(*parsed, "id");
  (void)platform::readBool(*parsed, "ok");
  (void)platform::readObject(*parsed, "user");
  (void)platform::readArray(*parsed, "data");
  return 0;
}
