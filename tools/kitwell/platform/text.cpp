#include "platform/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/utf8.hpp"

namespace tolvo::platform {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

constexpr RuneRange kPrintable[] = {
#include "platform/printable_ranges.inc"
};

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                       [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The time package's own quoting, used in its error messages: every byte that
// is not printable ASCII becomes \xNN.
std::string timeQuote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      appendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) {
      appendHexByte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(text.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

// ---- durations ----------------------------------------------------------

namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |min int64|

std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  const auto invalid = [&] { return failf("time: invalid duration {}", timeQuote(orig)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Whole part, refusing overflow.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past the precision of 63 bits are ignored.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return failf("time: missing unit in duration {}", timeQuote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return failf("time: unknown unit {} in duration {}", timeQuote(unitText), timeQuote(orig));
    }
    if (whole > kMaxMagnitude / unit) return invalid();
    whole *= unit;
    if (fraction > 0) {
      // A double holds fractions of an hour to the nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return invalid();
    }
    total += whole;
    if (total > kMaxMagnitude) return invalid();
  }
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

std::string formatDuration(Duration d) {
  // Built from the right, like the digits of a number.
  std::array<char, 40> buf{};
  std::size_t w = buf.size();
  const auto put = [&](char c) { buf[--w] = c; };
  const auto putInt = [&](std::uint64_t v) {
    if (v == 0) {
      put('0');
      return;
    }
    while (v > 0) {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  // The fraction v / 10^prec without trailing zeros (nor its dot when zero);
  // returns the whole part.
  const auto putFraction = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };

  const std::int64_t n = d.count();
  const bool negative = n < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000) {
    // Below one second: the smallest unit that fits, such as 1.2ms.
    int prec = 0;
    put('s');
    if (u == 0) {
      put('0');
      return std::string(buf.begin() + static_cast<std::ptrdiff_t>(w), buf.end());
    }
    if (u < 1'000) {
      put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      put('\xb5');  // U+00B5 MICRO SIGN, two bytes
      put('\xc2');
    } else {
      prec = 6;
      put('m');
    }
    u = putFraction(u, prec);
    putInt(u);
  } else {
    put('s');
    u = putFraction(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      putInt(u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        put('h');
        putInt(u);
      }
    }
  }
  if (negative) put('-');
  return std::string(buf.begin() + static_cast<std::ptrdiff_t>(w), buf.end());
}

// ---- time ---------------------------------------------------------------

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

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
  return {secs, static_cast<std::int32_t>(ns - secs * kNanosPerSecond)};
}

std::string formatTime(const Time& t, bool withFraction) {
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
  t.seconds_ = seconds + floorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<std::int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  return t;
}

bool Time::isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

std::chrono::system_clock::time_point Time::timePoint() const {
  using Tp = std::chrono::system_clock::time_point;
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
  const std::int64_t secs = floorDiv(n, kNanosPerSecond);
  return fromUnix(seconds_ + secs, nanos_ + static_cast<std::int32_t>(n - secs * kNanosPerSecond),
                  offset_);
}

Duration Time::since(const Time& other) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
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
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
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
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad("missing zone");
  }
  if (pos != text.size()) return bad("extra text after the time");

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12) return bad("month out of range");
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return Time::fromUnix(local - offset, nanos, offset);
}

std::string logPrefix(std::chrono::system_clock::time_point t) {
  const Time local = Time::local(t);
  const Civil c = civilFrom(local.unixSeconds() + local.offsetSeconds());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// ---- table columns ------------------------------------------------------

std::string padRightBytes(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string padRightRunes(std::string_view text, std::size_t width) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8::decode(text, i).width) ++runes;
  std::string out(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string cutBytes(std::string_view text, std::size_t limit, std::size_t keep,
                     std::string_view suffix) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, keep));
  out.append(suffix);
  return out;
}

// ---- trimming -----------------------------------------------------------

namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimLeftSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid || !isSpace(d.rune)) break;
    i += d.width;
  }
  return text.substr(i);
}

std::string_view trimRightSpace(std::string_view text) {
  std::size_t end = 0;  // end of the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    i += d.width;
    if (!d.valid || !isSpace(d.rune)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trimSpace(std::string_view text) { return trimRightSpace(trimLeftSpace(text)); }

// ---- logging ------------------------------------------------------------

void LineLogger::log(std::string_view text) {
  std::string line;
  std::lock_guard lock(mu_);
  // The prefix is taken under the lock so that times never run backwards.
  if (datePrefix_) line = logPrefix(std::chrono::system_clock::now());
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)writeAll(fd_, line);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("write: {}", errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string errnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tolvo::platform
