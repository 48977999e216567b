#include "platform/json.hpp"

#include <array>
#include <limits>
#include <sstream>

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

}  // namespace

void FlatObjectReader::skipSpace() {
  while (pos_ < text_.size() && jsonSpace(text_[pos_])) ++pos_;
}

// At the opening quote. A string without escapes is a view of the text;
// one with escapes is unescaped into unescaped_.
namespace {

// Bytes that stand for themselves in a JSON string: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

bool FlatObjectReader::readString(std::string_view& out, bool allowEscapes) {
  const std::size_t start = ++pos_;
  bool escaped = false;
  while (pos_ < text_.size()) {
    // Runs of plain ASCII, the bulk of any string, are passed over in a
    // tight loop of their own.
    const char* const data = text_.data();
    std::size_t at = pos_;
    const std::size_t size = text_.size();
    while (at < size && kPlainStringByte[static_cast<unsigned char>(data[at])]) ++at;
    pos_ = at;
    if (pos_ >= size) break;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c < 0x20) return false;  // a raw control character is a syntax error
    if (c == '\\') {
      if (!allowEscapes) return false;
      escaped = true;
      pos_ += 2;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(text_, pos_);
      if (!d.valid) return false;
      pos_ += d.width;
      continue;
    }
    ++pos_;
  }
  if (pos_ >= text_.size()) return false;
  const std::string_view raw = text_.substr(start, pos_ - start);
  ++pos_;
  if (!escaped) {
    out = raw;
    return true;
  }
  unescaped_.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      unescaped_ += raw[i];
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
  out = unescaped_;
  return true;
}

bool FlatObjectReader::readValue() {
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_];
  if (c == '"') {
    kind_ = Kind::String;
    return readString(value_, true);
  }
  const auto literal = [&](std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  };
  if (c == 't' || c == 'f') {
    kind_ = Kind::Boolean;
    integer_ = c == 't' ? 1 : 0;
    return literal(c == 't' ? "true" : "false");
  }
  if (c == 'n') {
    kind_ = Kind::Null;
    return literal("null");
  }
  // An integer: -?(0|[1-9][0-9]*), at most 18 digits, so it fits.
  const bool negative = c == '-';
  std::size_t i = pos_ + (negative ? 1 : 0);
  const std::size_t first = i;
  std::int64_t value = 0;
  while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') {
    // Longer numbers are declined below; adding their digits would overflow.
    if (i - first < 18) value = value * 10 + (text_[i] - '0');
    ++i;
  }
  const std::size_t digits = i - first;
  if (digits == 0 || digits > 18 || (digits > 1 && text_[first] == '0')) return false;
  if (i < text_.size() && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E')) return false;
  kind_ = Kind::Integer;
  integer_ = negative ? -value : value;
  pos_ = i;
  return true;
}

bool FlatObjectReader::next() {
  switch (state_) {
    case State::Done:
    case State::Declined:
      return false;
    case State::Start:
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '{') return decline();
      ++pos_;
      skipSpace();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        skipSpace();
        if (pos_ != text_.size()) return decline();
        state_ = State::Done;
        return false;
      }
      state_ = State::Members;
      break;
    case State::Members:
      // After a member: a comma and the next, or the end.
      skipSpace();
      if (pos_ >= text_.size()) return decline();
      if (text_[pos_] == '}') {
        ++pos_;
        skipSpace();
        if (pos_ != text_.size()) return decline();
        state_ = State::Done;
        return false;
      }
      if (text_[pos_] != ',') return decline();
      ++pos_;
      skipSpace();
      break;
  }
  if (pos_ >= text_.size() || text_[pos_] != '"' || !readString(key_, false)) return decline();
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return decline();
  ++pos_;
  skipSpace();
  if (!readValue()) return decline();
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
