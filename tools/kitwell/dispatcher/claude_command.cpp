// The request forms: "/WORD ..." in a forge comment, "!WORD ..." in chat.
#include "dispatcher/claude_command.hpp"

#include "common/wakeup_protocol.hpp"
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

// The longest of the words that `text` starts with, folding only ASCII so
// that its length is the length in the text itself; nullptr when none.
const std::string* longestPrefix(std::string_view text, const std::vector<std::string>& words) {
  const std::string* best = nullptr;
  for (const auto& word : words) {
    if (word.empty() || word.size() > text.size()) continue;
    if (best != nullptr && best->size() >= word.size()) continue;
    if (equalFoldASCII(text.substr(0, word.size()), word)) best = &word;
  }
  return best;
}

const std::vector<std::string>& defaultWords() {
  static const std::vector<std::string> kWords{std::string(kDefaultAgentKind)};
  return kWords;
}

}  // namespace

bool isAgentKind(std::string_view text) {
  constexpr std::size_t kLongest = 32;
  return !text.empty() && text.size() <= kLongest &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

AgentCommand parseAgentCommand(std::string_view body, const std::vector<std::string>& words) {
  for (std::size_t at = body.find('/'); at != std::string_view::npos; at = body.find('/', at + 1)) {
    const std::string* word = longestPrefix(body.substr(at + 1), words);
    if (word == nullptr) continue;
    auto rest = platform::trimSpace(body.substr(at + 1 + word->size()));
    rest = platform::trimSpace(rest.substr(0, rest.find('\n')));
    if (equalFoldASCII(rest, "stop") || equalFoldASCII(rest, "cancel")) {
      return {.found = true, .stop = true, .text = {}, .word = *word};
    }
    return {.found = true, .stop = false, .text = std::string(rest), .word = *word};
  }
  return {};
}

AgentCommand parseClaudeCommand(std::string_view body) {
  return parseAgentCommand(body, defaultWords());
}

std::optional<ChatCommand> parseMatrixAgentCommand(std::string_view body,
                                                   const std::vector<std::string>& words) {
  auto text = platform::trimSpace(body);
  if (!text.starts_with('!')) return std::nullopt;
  const std::string* word = longestPrefix(text.substr(1), words);
  if (word == nullptr) return std::nullopt;
  return ChatCommand{.word = *word,
                     .text = std::string(platform::trimSpace(text.substr(1 + word->size())))};
}

std::optional<std::string> parseMatrixClaudeCommand(std::string_view body) {
  auto command = parseMatrixAgentCommand(body, defaultWords());
  if (!command) return std::nullopt;
  return std::move(command->text);
}

}  // namespace tolvo
