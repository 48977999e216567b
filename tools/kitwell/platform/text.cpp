/*
 * Pads, cuts and trims text for display, and turns C library error numbers into messages. Padding
 * counts either bytes or UTF-8 characters. Trimming decodes UTF-8 with utf8::decode, tests each
 * character against the white-space set, and returns views into the caller's text, so the result
 * is valid only while that text lives.
 */
#include "platform/text.hpp"

#include <cstring>

#include "platform/utf8.hpp"

namespace tolvo::platform {

std::string padRightBytes(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string padRightRunes(std::string_view text, std::size_t width) {
  std::size_t runes = 0;
  // Advances by each decoded width, so "é" (two bytes) counts as one character and
  // padRightRunes("é", 3) appends two blanks. An invalid byte has width 1 and counts as one
  // character.
  for (std::size_t i = 0; i < text.size(); i += utf8::decode(text, i).width) ++runes;
  std::string out(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string cutBytes(std::string_view text, std::size_t limit, std::size_t keep,
                     std::string_view suffix) {
  // Text exactly limit bytes long is kept whole. For example, cutBytes("abcdef", 4, 3, "...")
  // gives "abc...".
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, keep));
  out.append(suffix);
  return out;
}

namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers U+2000 through U+200A, the run of space separators not listed above.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimLeftSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::decode(text, i);
    // Stops at the first invalid byte, so a stray byte counts as content and is never trimmed
    // away.
    if (!d.valid || !isSpace(d.rune)) break;
    i += d.width;
  }
  return text.substr(i);
}

std::string_view trimRightSpace(std::string_view text) {
  std::size_t end = 0;  // end of the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    i += d.width;
    // end moves past every non-space or invalid character, so all-blank text leaves end at 0 and
    // gives an empty view.
    if (!d.valid || !isSpace(d.rune)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trimSpace(std::string_view text) { return trimRightSpace(trimLeftSpace(text)); }

std::string errnoText(int errnum) {
  char buf[256];
  // Uses the strerror_r form that returns a pointer to the message, which may point into buf or
  // elsewhere.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Only an ASCII capital is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tolvo::platform
