/*
 * Parses and formats durations in Go's syntax: an optional sign, then one or more number-unit
 * pairs such as "1h30m" or "1.5s", held as signed nanoseconds. Parsing adds up the magnitude in
 * unsigned 64 bits, capped at 2^63, so that the most negative value still fits. Formatting writes
 * the text right to left into a fixed buffer, using hours, minutes and seconds, or a single
 * smaller unit below one second.
 */
#include "platform/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "platform/quote.hpp"

namespace tolvo::platform {
namespace {

// Positive results must stay one below this; only a negative total may reach it.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |min int64|

// Returns 0 for an unknown unit. Microseconds accept "us" as well as the micro sign and Greek mu
// spellings.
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
  // A bare zero, signed or not, is the only number that needs no unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Whole part, refusing overflow.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so whole * 10 cannot wrap.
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
        // Once a digit would overflow, the rest are skipped; scale counts only the kept digits, so
        // fraction / scale stays the truncated value.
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
    // "." and ".s" fail, while "1." and ".5" pass.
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
    // The product must stay within 2^63; "3000000h" fails here.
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
  // A total of exactly 2^63 wraps to the minimum int64.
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
  // Negating in unsigned arithmetic keeps the minimum int64 from overflowing.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  // For 1'200'000 ns: the unit is "ms" and prec is 6; putFraction drops the five trailing zeros
  // and writes ".2", leaving 1, so the result is "1.2ms".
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
      // The bytes are pushed in reverse, so the string reads C2 B5.
      put('\xb5');  // U+00B5 MICRO SIGN, two bytes
      put('\xc2');
    } else {
      prec = 6;
      put('m');
    }
    u = putFraction(u, prec);
    putInt(u);
  } else {
    // For 5'400'000'000'000 ns: the fraction is all zeros, so no dot; 5400 s gives "0s", 90 min
    // gives "30m" and 1 h gives "1h", so the result is "1h30m0s".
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
  // The sign goes last because the text grows leftward.
  if (negative) put('-');
  return std::string(buf.begin() + static_cast<std::ptrdiff_t>(w), buf.end());
}

}  // namespace tolvo::platform
