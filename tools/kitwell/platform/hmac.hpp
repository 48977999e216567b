// Message authentication for signed deliveries, and comparing secrets
// without telling an attacker, through the time taken, how much of a guess
// was right.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::platform {

// The HMAC-SHA256 of data under key as 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// Whether a and b are equal, in time that depends only on their lengths.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace tolvo::platform
