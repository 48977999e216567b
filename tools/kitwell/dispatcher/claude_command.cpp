// The request forms: "/claude ..." in a forge comment, "!claude ..." in chat.
#include "dispatcher/claude_command.hpp"

#include "platform/text.hpp"

#include <algorithm>

namespace tolvo {

namespace {

// Not std::tolower: that is a call into the C library for every byte of
// every comment, and what it folds depends on the locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view body) {
  constexpr std::string_view kWord = "/claude";
  // Case folding stays ASCII so that the offset found in the folded text is
  // the offset in the body itself.
  auto it = std::search(body.begin(), body.end(), kWord.begin(), kWord.end(),
                        [](char x, char y) { return lowerASCII(x) == y; });
  if (it == body.end()) return {};
  auto rest =
      platform::trimSpace(body.substr(static_cast<size_t>(it - body.begin()) + kWord.size()));
  rest = platform::trimSpace(rest.substr(0, rest.find('\n')));
  if (equalFoldASCII(rest, "stop") || equalFoldASCII(rest, "cancel")) {
    return {.found = true, .stop = true, .text = {}};
  }
  return {.found = true, .stop = false, .text = std::string(rest)};
}

std::optional<std::string> parseMatrixClaudeCommand(std::string_view body) {
  constexpr std::string_view kWord = "!claude";
  auto text = platform::trimSpace(body);
  if (text.size() < kWord.size() || !equalFoldASCII(text.substr(0, kWord.size()), kWord)) {
    return std::nullopt;
  }
  return std::string(platform::trimSpace(text.substr(kWord.size())));
}

}  // namespace tolvo
