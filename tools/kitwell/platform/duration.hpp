// Go's duration syntax, read and written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolvo::platform {

using Duration = std::chrono::nanoseconds;

// Go's duration syntax: an optional sign, then one or more decimal numbers
// (fractions allowed) each with a unit ns, us, µs, μs, ms, s, m or h, such as
// "1h30m", "1.5s", "-2m"; "0" alone is zero. Errors read as Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> parseDuration(std::string_view text);

// Go's form: "1h0m0s", "1m30s", "1.5s", "250ms", "1µs", "3ns", "0s", "-2m0s".
std::string formatDuration(Duration d);

}  // namespace tolvo::platform
