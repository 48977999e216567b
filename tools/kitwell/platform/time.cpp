/*
 * Converts between Time values, system_clock instants, RFC 3339 text and the log prefix. Each
 * instant is kept as floored Unix seconds plus 0..999999999 nanoseconds. splitTimePoint and
 * fromUnix keep the nanoseconds in that range even for times before 1970. Formatting adds the
 * stored offset to the seconds and turns the result into civil fields through std::chrono calendar
 * types. Parsing reads those fields, checks their ranges and subtracts the offset to get back the
 * instant.
 */
#include "platform/time.hpp"

#include <ctime>
#include <limits>

#include "platform/quote.hpp"

namespace tolvo::platform {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity where / truncates: floorDiv(-1, 1000000000) is -1, not 0. This
// keeps every remainder derived from it non-negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Uses the zone rules in force at that instant, so a summer date gets the summer offset. A failed
// lookup is shown as UTC.
std::int32_t localOffsetAt(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Flooring keeps secs in 0..86399 before 1970: -1 gives days -1 and secs 86399, which is
// 1969-12-31 23:59:59.
Civil civilFrom(std::int64_t localSeconds) {
  const std::int64_t days = floorDiv(localSeconds, 86400);
  const std::int64_t secs = localSeconds - days * 86400;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(days)}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secs / 3600),
               static_cast<unsigned>(secs % 3600 / 60),
               static_cast<unsigned>(secs % 60)};
}

std::pair<std::int64_t, std::int32_t> splitTimePoint(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = floorDiv(ns, kNanosPerSecond);
  // For ns = -1 this gives seconds -1 and nanoseconds 999999999, not 0 and -1.
  return {secs, static_cast<std::int32_t>(ns - secs * kNanosPerSecond)};
}

std::string formatTime(const Time& t, bool withFraction) {
  // The civil fields are of local time, the instant shifted by its own offset.
  const Civil c = civilFrom(t.unixSeconds() + t.offsetSeconds());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (withFraction && t.nanos() != 0) {
    std::string digits = fmt::format("{:09}", t.nanos());
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const std::int32_t offset = t.offsetSeconds();
  if (offset == 0) {
    out += 'Z';
  } else {
    // Hours and minutes come from the absolute value, with the sign written separately: -19800
    // seconds is 330 minutes, which gives "-05:30".
    const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace

Time Time::now() { return local(std::chrono::system_clock::now()); }

Time Time::local(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = splitTimePoint(t);
  return fromUnix(secs, nanos, localOffsetAt(secs));
}

Time Time::utc(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = splitTimePoint(t);
  return fromUnix(secs, nanos, 0);
}

Time Time::fromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  Time t;
  // Carries whole seconds out of nanos in either direction: fromUnix(10, -1) gives seconds 9 and
  // nanos 999999999. add depends on this, because its nanosecond sum can reach 1999999998.
  t.seconds_ = seconds + floorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<std::int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  return t;
}

bool Time::isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

std::chrono::system_clock::time_point Time::timePoint() const {
  using Tp = std::chrono::system_clock::time_point;
  // Keeps seconds times 10^9 inside int64. Instants outside that range clamp to the ends of the
  // time_point range instead of wrapping.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (seconds_ > kLimit) return Tp::max();
  if (seconds_ < -kLimit) return Tp::min();
  return Tp(std::chrono::duration_cast<Tp::duration>(std::chrono::seconds(seconds_) +
                                                     std::chrono::nanoseconds(nanos_)));
}

Time Time::withOffset(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::add(Duration d) const {
  const std::int64_t n = d.count();
  // Splits the duration with a floored quotient so the nanosecond part is 0..999999999. fromUnix
  // then carries any overflow of nanos_ plus that part.
  const std::int64_t secs = floorDiv(n, kNanosPerSecond);
  return fromUnix(seconds_ + secs, nanos_ + static_cast<std::int32_t>(n - secs * kNanosPerSecond),
                  offset_);
}

Duration Time::since(const Time& other) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Near the int64 limit, a seconds difference beyond this is returned as the extreme Duration
  // rather than overflowing in the multiplication.
  constexpr std::int64_t kSecondsLimit = kMax / kNanosPerSecond - 1;
  const std::int64_t seconds = seconds_ - other.seconds_;
  if (seconds > kSecondsLimit) return Duration(kMax);
  if (seconds < -kSecondsLimit) return Duration(kMin);
  return Duration(seconds * kNanosPerSecond + (nanos_ - other.nanos_));
}

std::string formatRFC3339(const Time& t) { return formatTime(t, false); }
std::string formatRFC3339Nano(const Time& t) { return formatTime(t, true); }

Result<Time> parseRFC3339(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return failf("parsing time {}: {}", quote(text), why);
  };
  std::size_t pos = 0;
  // Reads exactly `digits` ASCII digits. On short or non-digit input it returns false without
  // moving pos.
  const auto number = [&](std::size_t digits, int& out) {
    if (pos + digits > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += digits;
    return true;
  };
  const auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return bad("not in the form 2006-01-02T15:04:05Z07:00");
  }
  std::int32_t nanos = 0;
  // A comma is accepted as the decimal mark as well as a dot.
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      // Digits past the ninth are read but dropped, which truncates rather than rounds. Fewer
      // digits are scaled up below: ".5" gives 5, then 500000000.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("missing fraction digits");
    for (std::size_t d = digits; d < 9; ++d) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!number(2, oh) || !literal(':') || !number(2, om)) return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad("missing zone");
  }
  if (pos != text.size()) return bad("extra text after the time");

  using namespace std::chrono;
  // Built before the range checks. The month test comes first so that month 13 gets its own
  // message, and ok() then rejects a day like February 30.
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12) return bad("month out of range");
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second such as 23:59:60 is rejected.
  if (second > 59) return bad("second out of range");
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // Subtracting the offset gives UTC seconds: 15:04:05+07:00 becomes 08:04:05Z, while the +07:00
  // offset is kept for writing it back.
  return Time::fromUnix(local - offset, nanos, offset);
}

std::string logPrefix(std::chrono::system_clock::time_point t) {
  const Time local = Time::local(t);
  // Same local civil fields as formatTime, without fraction or zone.
  const Civil c = civilFrom(local.unixSeconds() + local.offsetSeconds());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace tolvo::platform
