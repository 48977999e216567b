// Percent-encoding for URL paths and queries. Every encoder keeps the
// unreserved bytes (letters, digits, "-_.~") and writes any other byte as
// %XX with upper-case hex digits; multi-byte characters are encoded byte by
// byte.
#pragma once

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

}  // namespace tolvo::platform
