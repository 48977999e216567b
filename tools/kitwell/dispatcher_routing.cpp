/*
 * Finds the first "/claude", matched case-insensitively, in a comment body and reads what follows
 * it on that line. The result reports a stop request or carries the remaining text.
 */
#include "dispatcher.hpp"

#include <algorithm>
#include <cctype>

namespace tolvo {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Returns an empty view when s is all whitespace, so callers never see npos arithmetic.
std::string_view trimSpace(std::string_view s) {
  auto begin = s.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kWhiteSpace);
  return s.substr(begin, end - begin + 1);
}

char lowerASCII(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view body) {
  constexpr std::string_view kWord = "/claude";
  // Case folding stays ASCII so that the offset found in the folded text is
  // the offset in the body itself.
  auto it = std::search(body.begin(), body.end(), kWord.begin(), kWord.end(),
                        [](char x, char y) { return lowerASCII(x) == y; });
  if (it == body.end()) return {};
  // Leading whitespace is trimmed before the line is cut, so "/claude" followed by a newline reads
  // its text from the next non-blank line. For example, "/Claude\n  stop\n" gives "stop".
  std::string_view rest = trimSpace(body.substr(static_cast<size_t>(it - body.begin()) + kWord.size()));
  rest = trimSpace(rest.substr(0, rest.find('\n')));
  // Only "stop" or "cancel", in any case and alone on the line, is a stop. "stop now" is request
  // text.
  if (equalFoldASCII(rest, "stop") || equalFoldASCII(rest, "cancel")) {
    return {.found = true, .stop = true, .text = {}};
  }
  return {.found = true, .stop = false, .text = std::string(rest)};
}

}  // namespace tolvo
