// Percent-encoding for URL paths and queries. Every encoder keeps the
// unreserved bytes (letters, digits, "-_.~") and writes any other byte as
// %XX with upper-case hex digits; multi-byte characters are encoded byte by
// byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::platform {

// Every byte but the unreserved ones and those in keep becomes %XX. With an
// empty keep the result is safe anywhere in a URL: a "/", "?" or "#" can
// never end a path segment or start a query.
std::string percentEncode(std::string_view text, std::string_view keep = {});

// One path segment as Go's url.PathEscape writes it: also keeps
// "$&+,:;=@", so the segment stays one segment whatever it holds.
std::string pathEscape(std::string_view segment);

// A query component as Go's url.QueryEscape writes it: a blank becomes "+",
// every byte but the unreserved ones %XX.
std::string queryEscape(std::string_view text);

// Undoes percent-encoding; with plusIsSpace (form and query text) a "+" is
// a blank. Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The decoded value of the first `name=value` pair of a query string or an
// application/x-www-form-urlencoded body ("&"-separated, names compared
// after decoding). Nothing when the name is absent or its pair is badly
// encoded.
std::optional<std::string> formValue(std::string_view encoded, std::string_view name);

}  // namespace tolvo::platform
