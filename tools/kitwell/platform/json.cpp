#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json_stream.hpp"
#include "platform/utf8.hpp"

namespace tolvo::platform {
namespace {

// Go's decoder refuses documents nested deeper than this; a limit also keeps
// the recursive encoder well inside a thread's stack.
constexpr int kMaxDepth = 10000;

void appendEscaped(std::string& out, std::string_view text, Escaping escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unicodeEscape = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  out += '"';
  // Bytes that are written as they are go out a run at a time.
  const auto plain = [escaping](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           (escaping != Escaping::Go || (c != '<' && c != '>' && c != '&'));
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          if (escaping == Escaping::Go) {
            unicodeEscape(c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            unicodeEscape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) {
      if (escaping == Escaping::Go) {
        unicodeEscape(utf8::kReplacement);
      } else {
        utf8::append(out, utf8::kReplacement);
      }
    } else if (escaping == Escaping::Go && (d.rune == 0x2028 || d.rune == 0x2029)) {
      unicodeEscape(d.rune);
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
}

template <class J>
void encode(std::string& out, const J& value, Escaping escaping, int indent, int depth) {
  const auto newline = [&](int level) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      appendEscaped(out, value.template get_ref<const std::string&>(), escaping);
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // A scalar's own dump cannot meet a string, so it cannot throw.
      out += value.dump();
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        encode(out, element, escaping, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendEscaped(out, key, escaping);
        out += indent > 0 ? ": " : ":";
        encode(out, element, escaping, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string encodeTop(const J& value, Escaping escaping, int indent) {
  std::string out;
  encode(out, value, escaping, indent, 0);
  return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ";
// callers show the rest.
std::string parserMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Depth of the deepest array or object, counted without parsing; stops early
// once past the limit.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Go's decoder accepts strings holding invalid UTF-8 and reads each bad byte as
// U+FFFD; nlohmann refuses them. Replacing first gives the same result, and
// outside strings the replacement is as much a syntax error as the byte was.
template <class J, class Parse>
Result<J> parseChecked(std::string_view text, const Parse& parse) {
  std::string sanitized;
  if (!utf8::valid(text)) {
    sanitized = utf8::sanitize(text);
    text = sanitized;
  }
  if (tooDeep(text)) return fail("exceeded max depth");
  try {
    return parse(text);
  } catch (const std::exception& e) {
    return fail(parserMessage(e));
  }
}

template <class J>
Result<J> parseAs(std::string_view text, bool wholeDocument) {
  return parseChecked<J>(text, [&](std::string_view checked) -> J {
    if (wholeDocument) return J::parse(checked.begin(), checked.end());
    std::istringstream in{std::string(checked)};
    J value;
    in >> value;
    return value;
  });
}

const char* kindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error typeError(const Json& value, std::string_view key, std::string_view wanted) {
  if (value.is_number()) {
    return errorf("json: cannot unmarshal number {} into member \"{}\" of type {}", value.dump(),
                  key, wanted);
  }
  return errorf("json: cannot unmarshal {} into member \"{}\" of type {}", kindOf(value), key,
                wanted);
}

// The member, or nullptr when it is missing or null.
Result<const Json*> member(const Json& object, std::string_view key) {
  if (object.is_null()) return nullptr;
  if (!object.is_object()) return failf("json: cannot unmarshal {} into an object", kindOf(object));
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string dump(const Json& value, Escaping escaping) { return encodeTop(value, escaping, 0); }
std::string dump(const OrderedJson& value, Escaping escaping) {
  return encodeTop(value, escaping, 0);
}
std::string dumpIndented(const Json& value, Escaping escaping) {
  return encodeTop(value, escaping, 2);
}
std::string dumpIndented(const OrderedJson& value, Escaping escaping) {
  return encodeTop(value, escaping, 2);
}

void appendQuotedJSON(std::string& out, std::string_view text, Escaping escaping) {
  appendEscaped(out, text, escaping);
}

void appendIndented(std::string& out, const OrderedJson& value, Escaping escaping, int depth) {
  encode(out, value, escaping, 2, depth);
}

Result<Json> parseFiltered(std::string_view text, const Json::parser_callback_t& callback) {
  return parseChecked<Json>(text, [&](std::string_view checked) {
    return Json::parse(checked.begin(), checked.end(), callback);
  });
}

std::string quoteJSON(std::string_view text, Escaping escaping) {
  std::string out;
  out.reserve(text.size() + 2);
  appendEscaped(out, text, escaping);
  return out;
}

Result<Json> parse(std::string_view text) { return parseAs<Json>(text, true); }
Result<OrderedJson> parseOrdered(std::string_view text) { return parseAs<OrderedJson>(text, true); }
Result<Json> parseFirst(std::string_view text) { return parseAs<Json>(text, false); }

// ---- FlatObjectReader ------------------------------------------------------

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at text[pos]; -1 when they are not.
long hex4(std::string_view text, std::size_t pos) {
  if (text.size() < 4 || pos > text.size() - 4) return -1;
  long code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hexDigit(text[pos + i]);
    if (d < 0) return -1;
    code = code * 16 + d;
  }
  return code;
}

// Bytes that stand for themselves in a JSON string: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The first byte at or after p that is not plain, or end. Strings are mostly
// plain ASCII, so the run is tested sixteen or eight bytes at a time.
[[gnu::always_inline]] inline const char* plainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  // Bytes compared as signed: those of 0x80 and above are below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // A byte's high bit in `special` is set where the byte is 0x80 or above,
    // below 0x20, a quote or a backslash. The subtractions' borrows can set
    // it in bytes after such a byte but never before one, so the lowest bit
    // set marks the first.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    while (end - p >= 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, p, sizeof v);
      const std::uint64_t quote = v ^ (kOnes * '"');
      const std::uint64_t backslash = v ^ (kOnes * '\\');
      const std::uint64_t special = (v | ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                                     ((backslash - kOnes) & ~backslash)) &
                                    kHigh;
      if (special != 0) return p + std::countr_zero(special) / 8;
      p += 8;
    }
  }
  while (p < end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Compact text has no white space at all: one comparison finds that.
[[gnu::always_inline]] inline const char* skipSpace(const char* p, const char* end) {
  if (p < end && ' ' < static_cast<unsigned char>(*p)) return p;
  while (p < end && jsonSpace(*p)) ++p;
  return p;
}

// From a byte that ends a plain run inside a string: the closing quote, or
// nullptr where the string is not JSON, does not end, or holds an escape
// that is not allowed. Sets escaped when it holds one; the escapes
// themselves are checked when they are unescaped.
const char* stringEndSlow(const char* p, const char* end, bool allowEscapes, bool& escaped) {
  for (;;) {
    if (p >= end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x20) return nullptr;  // a raw control character is a syntax error
    if (c == '\\') {
      // Whatever follows the backslash is part of the escape: an escaped
      // quote does not end the string.
      if (!allowEscapes || end - p <= 2) return nullptr;
      escaped = true;
      p += 2;
    } else {
      // The first byte of a multi-byte character.
      const utf8::Decoded d =
          utf8::decode(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (!d.valid) return nullptr;
      p += d.width;
    }
    p = plainRunEnd(p, end);
  }
}

// From just after an opening quote; see stringEndSlow.
[[gnu::always_inline]] inline const char* stringEnd(const char* p, const char* end,
                                                    bool allowEscapes, bool& escaped) {
  p = plainRunEnd(p, end);
  if (p < end && *p == '"') return p;
  return stringEndSlow(p, end, allowEscapes, escaped);
}

// At a member's value that is none of the others: the end of an integer
// -?(0|[1-9][0-9]*) of at most 18 digits, so that it fits, and its value; nullptr
// for anything else.
[[gnu::always_inline]] inline const char* integerEnd(const char* p, const char* end,
                                                     std::int64_t& out) {
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const first = p;
  std::int64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Longer numbers are declined below; adding their digits would overflow.
    if (p - first < 18) value = value * 10 + (*p - '0');
    ++p;
  }
  const std::ptrdiff_t digits = p - first;
  if (digits == 0 || digits > 18 || (digits > 1 && *first == '0')) return nullptr;
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;
  out = negative ? -value : value;
  return p;
}

// At a literal's first letter: its end, or nullptr when the text is not it.
[[gnu::always_inline]] inline const char* literalEnd(const char* p, const char* end,
                                                     std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

}  // namespace

bool FlatObjectReader::unescape(std::string_view raw) {
  unescaped_.clear();
  unescaped_.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      const std::size_t run = std::min(raw.find('\\', i), raw.size());
      unescaped_.append(raw, i, run - i);
      i = run - 1;
      continue;
    }
    if (++i >= raw.size()) return false;
    switch (raw[i]) {
      case '"':
      case '\\':
      case '/':
        unescaped_ += raw[i];
        break;
      case 'b':
        unescaped_ += '\b';
        break;
      case 'f':
        unescaped_ += '\f';
        break;
      case 'n':
        unescaped_ += '\n';
        break;
      case 'r':
        unescaped_ += '\r';
        break;
      case 't':
        unescaped_ += '\t';
        break;
      case 'u': {
        long code = hex4(raw, i + 1);
        if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          // Only as the first half of a pair.
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return false;
          const long low = hex4(raw, i + 3);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        utf8::append(unescaped_, static_cast<char32_t>(code));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool FlatObjectReader::finish(const char* p) {
  if (skipSpace(p + 1, end_) != end_) return decline();
  state_ = State::Done;
  return false;
}

// The whole member is read here, the position kept in locals, since this is
// a hot path: a member costs little more than its bytes.
bool FlatObjectReader::next() {
  const char* p = cur_;
  const char* const end = end_;
  switch (state_) {
    case State::Done:
    case State::Declined:
      return false;
    case State::Start:
      p = skipSpace(p, end);
      if (p >= end || *p != '{') return decline();
      p = skipSpace(p + 1, end);
      if (p < end && *p == '}') return finish(p);
      state_ = State::Members;
      break;
    case State::Members:
      // After a member: a comma and the next, or the end.
      if (p >= end || *p != ',') {
        p = skipSpace(p, end);
        if (p >= end) return decline();
        if (*p == '}') return finish(p);
        if (*p != ',') return decline();
      }
      p = skipSpace(p + 1, end);
      break;
  }

  if (p >= end || *p != '"') return decline();
  bool escaped = false;
  const char* quote = stringEnd(p + 1, end, /*allowEscapes=*/false, escaped);
  if (quote == nullptr) return decline();
  key_ = std::string_view(p + 1, static_cast<std::size_t>(quote - p - 1));
  p = quote + 1;
  if (p >= end || *p != ':') {
    p = skipSpace(p, end);
    if (p >= end || *p != ':') return decline();
  }
  p = skipSpace(p + 1, end);
  if (p >= end) return decline();

  switch (*p) {
    case '"':
      kind_ = Kind::String;
      quote = stringEnd(p + 1, end, /*allowEscapes=*/true, escaped);
      if (quote == nullptr) return decline();
      value_ = std::string_view(p + 1, static_cast<std::size_t>(quote - p - 1));
      if (escaped) {
        if (!unescape(value_)) return decline();
        value_ = unescaped_;
      }
      p = quote + 1;
      break;
    case 't':
      kind_ = Kind::Boolean;
      integer_ = 1;
      p = literalEnd(p, end, "true");
      break;
    case 'f':
      kind_ = Kind::Boolean;
      integer_ = 0;
      p = literalEnd(p, end, "false");
      break;
    case 'n':
      kind_ = Kind::Null;
      p = literalEnd(p, end, "null");
      break;
    default:
      kind_ = Kind::Integer;
      p = integerEnd(p, end, integer_);
  }
  if (p == nullptr) return decline();
  cur_ = p;
  return true;
}

Result<std::string> readString(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return fail(m.error());
  if (*m == nullptr) return std::string();
  if (!(*m)->is_string()) return fail(typeError(**m, key, "string"));
  return (*m)->get<std::string>();
}

Result<std::int64_t> readInt(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return fail(m.error());
  if (*m == nullptr) return std::int64_t{0};
  const Json& v = **m;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(typeError(v, key, "integer"));
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) return fail(typeError(v, key, "integer"));
  return v.get<std::int64_t>();
}

Result<bool> readBool(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return fail(m.error());
  if (*m == nullptr) return false;
  if (!(*m)->is_boolean()) return fail(typeError(**m, key, "boolean"));
  return (*m)->get<bool>();
}

Result<const Json*> readObject(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return fail(m.error());
  if (*m != nullptr && !(*m)->is_object()) return fail(typeError(**m, key, "object"));
  return *m;
}

Result<const Json*> readArray(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return fail(m.error());
  if (*m != nullptr && !(*m)->is_array()) return fail(typeError(**m, key, "array"));
  return *m;
}

MemberReader::MemberReader(const Json& object) : object_(object) {}

template <class T>
T MemberReader::take(Result<T> r, T fallback) {
  if (r) return std::move(*r);
  if (!failed_) {
    failed_ = true;
    error_ = std::move(r.error());
  }
  return fallback;
}

std::string MemberReader::string(std::string_view key) {
  return take(readString(object_, key), std::string());
}
std::int64_t MemberReader::integer(std::string_view key) {
  return take(readInt(object_, key), std::int64_t{0});
}
bool MemberReader::boolean(std::string_view key) { return take(readBool(object_, key), false); }
const Json* MemberReader::object(std::string_view key) {
  return take(readObject(object_, key), static_cast<const Json*>(nullptr));
}
const Json* MemberReader::array(std::string_view key) {
  return take(readArray(object_, key), static_cast<const Json*>(nullptr));
}

Status MemberReader::status() const {
  if (failed_) return fail(error_);
  return {};
}

}  // namespace tolvo::platform
