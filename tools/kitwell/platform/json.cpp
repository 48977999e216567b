#include "platform/json.hpp"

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
template <class J>
Result<J> parseAs(std::string_view text, bool wholeDocument) {
  std::string sanitized;
  if (!utf8::valid(text)) {
    sanitized = utf8::sanitize(text);
    text = sanitized;
  }
  if (tooDeep(text)) return fail("exceeded max depth");
  try {
    if (wholeDocument) return J::parse(text.begin(), text.end());
    std::istringstream in{std::string(text)};
    J value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return fail(parserMessage(e));
  }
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
  std::string sanitized;
  if (!utf8::valid(text)) {
    sanitized = utf8::sanitize(text);
    text = sanitized;
  }
  if (tooDeep(text)) return fail("exceeded max depth");
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception& e) {
    return fail(parserMessage(e));
  }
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
