/*
 * Escapes text into double-quoted literals as Go's %q verb and its time package do. quote()
 * decodes UTF-8 rune by rune, keeping printable runes and escaping quotes and backslashes. It
 * writes other runes and invalid bytes as escapes, while timeQuote() works byte by byte without
 * decoding. isPrint() searches a table of inclusive rune ranges ordered by their low end.
 */
#include "platform/quote.hpp"

#include <algorithm>
#include <iterator>

#include "platform/utf8.hpp"

namespace tolvo::platform {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

constexpr RuneRange kPrintable[] = {
#include "platform/printable_ranges.inc"
};

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range starting above r; only the range before it can hold r, and r
  // must not pass its hi.
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                       [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string timeQuote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // No UTF-8 decoding: "é" is two bytes and comes out as \xc3\xa9; a tab becomes \x09.
    if (c >= 0x80 || c < 0x20) {
      appendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    // An invalid byte is escaped alone and decoding resumes at the next byte.
    if (!d.valid) {
      appendHexByte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(text.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Remaining controls and DEL get \xNN; ESC (0x1b) gives \x1b.
          if (r < ' ' || r == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            // Shifts 12 down to 0 give exactly four lowercase hex digits, zero-padded; the \U
            // branch gives eight.
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

}  // namespace tolvo::platform
