/*
 * Percent-encodes text for URL paths and queries, and decodes it back. percentEncode, pathEscape
 * and queryEscape share the unreserved-byte test and the %XX writer. formValue splits a query or
 * form body on "&" and "=", and decodes each name with percentDecode before comparing it.
 */
#include "platform/url.hpp"

namespace tolvo::platform {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  // The high nibble comes first: "/" (0x2F) becomes "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string percentEncode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A NUL byte is always escaped, even if keep contains it.
    if (isUnreserved(c) || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view segment) { return percentEncode(segment, "$&+,:;=@"); }

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" with fewer than two bytes after it, as in "a%4", fails the whole decode.
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Any byte value can result, including NUL and bytes that are not valid UTF-8.
      out += static_cast<char>((hi << 4) | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> formValue(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    const auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    // A pair whose name does not decode is skipped, not reported, and the search goes on.
    if (!key || *key != name) continue;
    // A bare name with no "=" counts as present with an empty value.
    if (eq == std::string_view::npos) return std::string();
    // The first matching pair decides. If its value is badly encoded, the result is nothing, even
    // when a later pair has the same name.
    return percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

}  // namespace tolvo::platform
