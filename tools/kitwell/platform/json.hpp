// JSON helpers over nlohmann/json: encoding that never throws, parsing into
// Result, and strict typed member reads.
//
// Reading rules (the same everywhere a JSON body or file is decoded):
//   - a member that is missing reads as the empty value ("", 0, false, no object);
//   - a member that is null reads as missing too, so {"issue": null} is issue 0;
//   - a member of the wrong type is an Error naming the member: 1.5 or "12" or
//     true where an integer is wanted, 7 or false where a string is wanted.
// Callers that must be lenient per member ("a member that cannot be read stays
// empty") use `readString(obj, "x").value_or("")`.
//
// Use `OrderedJson` where members are written in a fixed order and `Json`
// (members sorted by key, byte order) where they are written alphabetically.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolvo::platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How strings are escaped when encoding.
//   Standard: only what JSON requires (", \, control characters); everything
//             else, non-ASCII included, is written as is.
//   Go:       additionally <, >, & as \u003c, \u003e, \u0026 and U+2028, U+2029
//             as \u2028, \u2029 — the bytes a Go encoder produces.
// In both, invalid UTF-8 is replaced by U+FFFD (Standard writes the character,
// Go writes the escape \ufffd) and control characters use \b \f \n \r \t or
// \u00xx with lower-case hex digits.
enum class Escaping { Standard, Go };

// Compact encoding: no white space at all.
std::string dump(const Json& value, Escaping escaping = Escaping::Standard);
std::string dump(const OrderedJson& value, Escaping escaping = Escaping::Standard);

// Indented encoding, two spaces per level, "key": value, no trailing newline;
// empty objects and arrays are written {} and [].
std::string dumpIndented(const Json& value, Escaping escaping = Escaping::Standard);
std::string dumpIndented(const OrderedJson& value, Escaping escaping = Escaping::Standard);

// The JSON string literal of text, quotes included.
std::string quoteJSON(std::string_view text, Escaping escaping = Escaping::Standard);

// Parses a whole document; anything but white space after the value is an
// error. Invalid UTF-8 inside strings is replaced by U+FFFD before parsing
// (rather than refused); nesting deeper than 10000 levels is refused. The
// error text is the parser's own, such as "syntax error while parsing value -
// invalid literal; last read: 'x'" (without nlohmann's "[json.exception...]").
Result<Json> parse(std::string_view text);
Result<OrderedJson> parseOrdered(std::string_view text);

// Parses the first JSON value of text and ignores whatever follows it.
Result<Json> parseFirst(std::string_view text);

// Reads a flat object, one whose members are all strings, integers, booleans
// or null, member by member without building a tree: a record decoder on a
// hot path takes what it knows as it comes and builds nothing for the rest.
// Anything else it declines rather than reads: another top-level value, a
// nested object or array, a number with a fraction or an exponent or of more
// than 18 digits, a key with an escape, invalid UTF-8, a syntax error. The
// caller then takes the general path (parse() and MemberReader), which gives
// the same values and any error. What it does read is what parse() reads:
// the same unescaping, the members in document order (a repeated key comes
// twice; parse() keeps the last).
//
//   FlatObjectReader r(body);
//   while (r.next()) { ... r.key(), r.kind(), r.text(), r.integer() ... }
//   if (!r.complete()) { the general path }
class FlatObjectReader {
 public:
  enum class Kind { Null, String, Integer, Boolean };

  explicit FlatObjectReader(std::string_view text)
      : cur_(text.data()), end_(text.data() + text.size()) {}

  // Reads the next member; false at the object's end or where the reader
  // declines (then complete() is false).
  bool next();
  // Every member was read and nothing but white space follows the object.
  bool complete() const { return state_ == State::Done; }

  // The member just read. text() is the unescaped string, valid until the
  // next call to next(); boolean() is a Boolean's value.
  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  std::string_view text() const { return value_; }
  std::int64_t integer() const { return integer_; }
  bool boolean() const { return integer_ != 0; }

 private:
  enum class State { Start, Members, Done, Declined };

  bool decline() {
    state_ = State::Declined;
    return false;
  }
  // At the closing brace.
  bool finish(const char* brace);
  // raw into unescaped_; false where an escape is not JSON.
  bool unescape(std::string_view raw);

  // The unread rest of the text.
  const char* cur_;
  const char* end_;
  State state_ = State::Start;
  std::string_view key_;
  Kind kind_ = Kind::Null;
  std::string_view value_;
  std::int64_t integer_ = 0;
  std::string unescaped_;
};

// Strict member reads; see the rules at the top. `object` must be an object or
// null (null reads as an object without members); anything else is an Error.
Result<std::string> readString(const Json& object, std::string_view key);
Result<std::int64_t> readInt(const Json& object, std::string_view key);
Result<bool> readBool(const Json& object, std::string_view key);
// The member as an object, or nullptr when missing or null.
Result<const Json*> readObject(const Json& object, std::string_view key);
// The member as an array, or nullptr when missing or null.
Result<const Json*> readArray(const Json& object, std::string_view key);

// Member reads for decoding one record: remembers the first failure so a
// decoder reads every member and checks once.
//   MemberReader r(obj);
//   ev.repo = r.string("repo"); ev.issue = r.integer("issue");
//   if (!r.ok()) return fail(r.error());
class MemberReader {
 public:
  explicit MemberReader(const Json& object);

  std::string string(std::string_view key);
  std::int64_t integer(std::string_view key);
  bool boolean(std::string_view key);
  const Json* object(std::string_view key);  // nullptr when missing/null/failed
  const Json* array(std::string_view key);   // nullptr when missing/null/failed

  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }
  Status status() const;

 private:
  template <class T>
  T take(Result<T> r, T fallback);

  const Json& object_;
  bool failed_ = false;
  Error error_;
};

}  // namespace tolvo::platform
