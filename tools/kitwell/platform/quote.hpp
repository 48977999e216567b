// Quoting text as Go's %q verb does, for messages that users of Go-built
// tools know by heart.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::platform {

// A double-quoted literal exactly as Go's strconv.Quote (the %q verb) writes
// it: \a \b \f \n \r \t \v \\ \" escaped; other ASCII control characters and
// DEL as \xNN; printable non-ASCII characters kept; bytes that are not valid
// UTF-8 as \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN.
// "Printable" follows Unicode categories L, M, N, P, S plus the ASCII space.
std::string quote(std::string_view text);

// Quoting as Go's time package does in its error messages: every byte that is
// not printable ASCII becomes \xNN; only " and \ are escaped besides.
std::string timeQuote(std::string_view text);

}  // namespace tolvo::platform
