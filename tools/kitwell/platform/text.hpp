// Text conventions this program shares with Go-built tools and their users:
// %q quoting, durations, RFC 3339 times, the log line prefix, table columns,
// white-space trimming, and a line logger for the services.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/errors.hpp"

namespace tolvo::platform {

// ---- quoting ------------------------------------------------------------

// A double-quoted literal exactly as Go's strconv.Quote (the %q verb) writes
// it: \a \b \f \n \r \t \v \\ \" escaped; other ASCII control characters and
// DEL as \xNN; printable non-ASCII characters kept; bytes that are not valid
// UTF-8 as \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN.
// "Printable" follows Unicode categories L, M, N, P, S plus the ASCII space.
std::string quote(std::string_view text);

// ---- durations ----------------------------------------------------------

using Duration = std::chrono::nanoseconds;

// Go's duration syntax: an optional sign, then one or more decimal numbers
// (fractions allowed) each with a unit ns, us, µs, μs, ms, s, m or h, such as
// "1h30m", "1.5s", "-2m"; "0" alone is zero. Errors read as Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> parseDuration(std::string_view text);

// Go's form: "1h0m0s", "1m30s", "1.5s", "250ms", "1µs", "3ns", "0s", "-2m0s".
std::string formatDuration(Duration d);

// ---- time ---------------------------------------------------------------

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

// ---- table columns ------------------------------------------------------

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

// ---- trimming -----------------------------------------------------------

// White space as Go's strings.TrimSpace knows it: \t \n \v \f \r, blank,
// U+0085, U+00A0 and the Unicode space separators (U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view text);
std::string_view trimLeftSpace(std::string_view text);
std::string_view trimRightSpace(std::string_view text);

// ---- logging ------------------------------------------------------------

// A line logger for services. Each line goes out in one write(2) under a
// mutex, so lines written by concurrent tasks never mix. A newline is added
// when the text does not end with one. With a date prefix, each line is led
// by logPrefix() of the moment it is written. Thread-safe; the descriptor is
// not owned.
class LineLogger {
 public:
  explicit LineLogger(int fd = 2, bool datePrefix = false) : fd_(fd), datePrefix_(datePrefix) {}
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  void log(std::string_view text);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  int fd_;
  bool datePrefix_;
};

// Writes all of data to fd, retrying on EINTR and short writes.
Status writeAll(int fd, std::string_view data);

// A C library error number as Go prints it: strerror with the first letter in
// lower case ("no such file or directory").
std::string errnoText(int errnum);

}  // namespace tolvo::platform
