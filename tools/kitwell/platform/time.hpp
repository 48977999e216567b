// Instants with their zone offset, RFC 3339 and the log line prefix.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/duration.hpp"
#include "platform/errors.hpp"

namespace tolvo::platform {

// An instant with the zone offset it is shown in. Unlike std::chrono's
// nanosecond time points it reaches year 1, so the zero value is the zero time
// 0001-01-01T00:00:00Z that records use for "never". A time keeps the offset it
// was made or parsed with, so a value read from a file is written back the
// same way.
class Time {
 public:
  Time() = default;  // the zero time

  // The current time, in the local zone.
  static Time now();
  // A given instant, shown in the local zone (offset looked up for that instant).
  static Time local(std::chrono::system_clock::time_point t);
  // A given instant, shown in UTC.
  static Time utc(std::chrono::system_clock::time_point t);
  // Seconds since 1970-01-01T00:00:00Z (may be far negative), nanoseconds
  // 0..999999999, and the offset east of UTC in seconds.
  static Time fromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds = 0);

  bool isZero() const;
  std::int64_t unixSeconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  std::int32_t offsetSeconds() const { return offset_; }
  // The instant as a system_clock time point; only meaningful within the
  // range that type covers (years 1678 to 2262).
  std::chrono::system_clock::time_point timePoint() const;

  // The same instant, other offset.
  Time withOffset(std::int32_t offsetSeconds) const;
  Time add(Duration d) const;
  // this - other, saturating at the limits of Duration.
  Duration since(const Time& other) const;

  // Instants compare equal whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// "2006-01-02T15:04:05Z07:00": no fraction; "Z" for a zero offset, else ±hh:mm.
std::string formatRFC3339(const Time& t);
// The same with the fraction of a second: up to nine digits, trailing zeros
// dropped, no dot at all when the fraction is zero.
std::string formatRFC3339Nano(const Time& t);
// Accepts both forms above (any fraction of 1 to 9 digits) with "Z" or ±hh:mm;
// the result keeps the offset. Error: `parsing time "x": <reason>`.
Result<Time> parseRFC3339(std::string_view text);

// The log prefix "2006/01/02 15:04:05 " (trailing blank included), local time.
std::string logPrefix(std::chrono::system_clock::time_point t);

}  // namespace tolvo::platform
