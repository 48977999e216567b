// Label values and patterns quoted into a LogQL selector.
#include "fuzz_input.hpp"
#include "platform/quote.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  std::string_view text = fuzz::asText(data, size);
  for (const std::string& quoted : {platform::quote(text), platform::timeQuote(text)}) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
      fuzz::violated("not a double-quoted literal");
    }
    // Nothing inside may end the literal early or break the query line.
    std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        ++i;
      } else if (inner[i] == '"' || inner[i] == '\n') {
        fuzz::violated("an unescaped quote or line break");
      }
    }
  }
  return 0;
}
