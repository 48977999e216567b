// "/claude" commands in forge comments and "!claude" requests in chat.
#include "dispatcher/dispatcher.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  std::string_view body = fuzz::asText(data, size);
  ClaudeCommand command = parseClaudeCommand(body);
  if (!command.found && (command.stop || !command.text.empty())) {
    fuzz::violated("a body without a command yields a request");
  }
  if (command.text.size() > body.size()) fuzz::violated("request text longer than the body");
  if (auto text = parseMatrixClaudeCommand(body); text && text->size() > body.size()) {
    fuzz::violated("chat request longer than the message");
  }
  return 0;
}
