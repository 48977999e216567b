// Plain text helpers: table columns, white space, error numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::platform {

// Pads text with blanks on the right to at least width; never cuts.
// padRightBytes counts bytes; padRightRunes counts UTF-8 characters, as Go's
// %-20s verb does.
std::string padRightBytes(std::string_view text, std::size_t width);
std::string padRightRunes(std::string_view text, std::size_t width);

// When text is longer than limit bytes, its first keep bytes followed by
// suffix; otherwise text unchanged. The cut counts bytes and may fall inside a
// multi-byte character.
std::string cutBytes(std::string_view text, std::size_t limit, std::size_t keep,
                     std::string_view suffix);

// White space as Go's strings.TrimSpace knows it: \t \n \v \f \r, blank,
// U+0085, U+00A0 and the Unicode space separators (U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view text);
std::string_view trimLeftSpace(std::string_view text);
std::string_view trimRightSpace(std::string_view text);

// A C library error number as Go prints it: strerror with the first letter in
// lower case ("no such file or directory").
std::string errnoText(int errnum);

}  // namespace tolvo::platform
