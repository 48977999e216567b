/*
 * Checks text helpers that follow Go's standard library: string quoting, duration parsing and
 * formatting, RFC 3339 times, white-space trimming, and column padding and cutting by bytes or by
 * characters. It also checks the line logger, which must keep lines from many threads whole. Most
 * tests run a case table and compare exact output, and the duration and time tests parse their own
 * output back to show that both directions agree. One test changes the TZ environment variable and
 * restores it before it returns.
 */
#include "platform/text.hpp"
#include "platform/duration.hpp"
#include "platform/line_logger.hpp"
#include "platform/quote.hpp"
#include "platform/time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"main", R"("main")"},
      {"feat/x y", R"("feat/x y")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\u00e9 \u2014 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u2014 \u65e5\u672c \U0001F600\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\uFFFD", "\"\uFFFD\""},               // a real replacement character is printable
      {"\u00a0", R"("\u00a0")"},              // no-break space is not printable
      {"\u00ad", R"("\u00ad")"},              // soft hyphen (format character)
      {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},  // language tag (format, outside the BMP)
      {"\U0010FFFF", R"("\U0010ffff")"},  // noncharacter
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Digits beyond nanosecond precision are dropped rather than rounded, so 1.0000000001s gives 1s.
// Both micro signs are accepted, and the whole signed 64-bit nanosecond range parses, including
// its negative end.
TEST(Duration, ParseAcceptsGoSyntax) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"250ms", 250ms},
      {"-2m", -2min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000001s", 1s},
      {"0.1h", 6min},
      {"2562047h47m16.854775807s", Duration(9223372036854775807)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
  };
  for (const Case& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// The quoted unit in each message is the text exactly as read, spaces and raw bytes included. A
// value one nanosecond past the maximum is reported as invalid.
TEST(Duration, ParseErrorsReadAsGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"3\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "3\xc3\xa9")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9999999999999999999ns", R"(time: invalid duration "9999999999999999999ns")"},
  };
  for (const Case& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Below one second the largest unit that fits is used, with a fraction. From one second up the
// text is written in h, m and s, and h and m appear even when they are zero, so 1h gives 1h0m0s.
TEST(Duration, FormatMatchesGo) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1100us, "1.1ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {4h, "4h0m0s"},
      {30min, "30m0s"},
      {12h, "12h0m0s"},
      {-2min, "-2m0s"},
      {-1ns, "-1ns"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // Each formatted string must parse back to the same value, which also covers both ends of the
  // range.
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.want);
    auto back = parseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

// The default Time is the zero value in year one; it sorts before now, and RFC 3339 text for that
// instant parses back to zero.
TEST(Time, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
  EXPECT_FALSE(Time::now().isZero());
  EXPECT_LT(zero, Time::now());
}

// The plain format drops the fraction, while the nano format keeps it with trailing zeros cut, so
// 120ns prints as .00000012. The offset is applied to the wall clock and can move the date, as
// +14:00 does here.
TEST(Time, FormatWithAndWithoutFraction) {
  // 2024-03-05T14:07:09Z
  const std::int64_t secs = 1709647629;
  struct Case {
    Time t;
    const char* plain;
    const char* nano;
  };
  const Case cases[] = {
      {Time::fromUnix(secs, 0), "2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {Time::fromUnix(secs, 500000000), "2024-03-05T14:07:09Z", "2024-03-05T14:07:09.5Z"},
      {Time::fromUnix(secs, 123456789), "2024-03-05T14:07:09Z", "2024-03-05T14:07:09.123456789Z"},
      {Time::fromUnix(secs, 120, 2 * 3600), "2024-03-05T16:07:09+02:00",
       "2024-03-05T16:07:09.00000012+02:00"},
      {Time::fromUnix(secs, 0, -(5 * 3600 + 30 * 60)), "2024-03-05T08:37:09-05:30",
       "2024-03-05T08:37:09-05:30"},
      {Time::fromUnix(secs, 0, 14 * 3600), "2024-03-06T04:07:09+14:00",
       "2024-03-06T04:07:09+14:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.plain);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
  }
}

// Parsing keeps the written offset, so formatting gives back the same text, while comparison goes
// by the instant.
TEST(Time, ParseKeepsOffsetAndRoundTrips) {
  for (const char* text : {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09.5Z",
                           "2024-03-05T16:07:09.00000012+02:00", "2024-03-05T08:37:09-05:30",
                           "1999-12-31T23:59:59.999999999+00:30", "2024-02-29T00:00:00Z"}) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), text);
  }
  auto a = parseRFC3339("2024-03-05T16:07:09+02:00");
  auto b = parseRFC3339("2024-03-05T14:07:09Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // the same instant
  EXPECT_EQ(a->offsetSeconds(), 7200);
  EXPECT_EQ(a->unixSeconds(), 1709647629);
  // More than nine fraction digits are cut, not refused.
  auto longFraction = parseRFC3339("2024-03-05T14:07:09.1234567891Z");
  ASSERT_TRUE(longFraction);
  EXPECT_EQ(longFraction->nanos(), 123456789);
}

// Each refusal starts with the parse prefix. The refused forms include a missing zone, an offset
// without a colon, fields out of range, 29 February of a non-leap year and trailing text.
TEST(Time, ParseRefusesMalformedText) {
  for (const char* text :
       {"", "2024-03-05", "2024-03-05 14:07:09Z", "2024-03-05T14:07:09", "2024-03-05T14:07:09+0200",
        "2024-13-05T14:07:09Z", "2023-02-29T00:00:00Z", "2024-03-05T24:00:00Z",
        "2024-03-05T14:60:00Z", "2024-03-05T14:07:60Z", "2024-03-05T14:07:09.Z",
        "2024-03-05T14:07:09Zjunk", "2024-03-05T14:07:09+24:00", "x024-03-05T14:07:09Z"}) {
    auto t = parseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_THAT(t.error().message(), ::testing::StartsWith("parsing time \"")) << text;
  }
}

TEST(Time, ArithmeticAndLocalZone) {
  // Nanoseconds carry into seconds, and a negative nanosecond count borrows from them, so
  // fromUnix(5, -1) has 999999999 nanoseconds.
  const Time t = Time::fromUnix(100, 999999999);
  EXPECT_EQ(t.add(1ns).unixSeconds(), 101);
  EXPECT_EQ(t.add(1ns).nanos(), 0);
  EXPECT_EQ(t.add(-1s).since(t), -1s);
  EXPECT_EQ(Time::now().since(Time()), Duration(INT64_MAX));  // saturates
  EXPECT_EQ(Time::fromUnix(5, -1).nanos(), 999999999);

  // The local zone's offset comes from the TZ rules for that instant.
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer returned by getenv may not survive the setenv calls
  // below.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // tzset makes the C library read TZ again; without it the local conversions below could still
  // use the old zone.
  tzset();
  const auto winter = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01T00:00:00Z
  const auto summer = std::chrono::system_clock::from_time_t(1719792000);  // 2024-07-01T00:00:00Z
  EXPECT_EQ(formatRFC3339(Time::local(winter)), "2024-01-01T01:00:00+01:00");
  EXPECT_EQ(formatRFC3339(Time::local(summer)), "2024-07-01T02:00:00+02:00");
  EXPECT_EQ(logPrefix(winter), "2024/01/01 01:00:00 ");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatRFC3339Nano(Time::local(winter + 1500ms)), "2024-01-01T00:00:01.5Z");
  EXPECT_EQ(Time::local(winter).timePoint(), winter);
  // TZ is restored as it was found, and unset if it was absent, so later tests see the same local
  // zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// padRightBytes counts bytes and padRightRunes counts characters, and neither shortens a longer
// string. cutBytes leaves text of up to 49 bytes alone and cuts anything longer to 46 bytes plus
// the marker.
TEST(Columns, PaddingAndCutting) {
  EXPECT_EQ(padRightBytes("ab", 5), "ab   ");
  EXPECT_EQ(padRightBytes("abcdef", 3), "abcdef");
  EXPECT_EQ(padRightBytes("\u00e9", 3), "\u00e9 ");   // two bytes already
  EXPECT_EQ(padRightRunes("\u00e9", 3), "\u00e9  ");  // one character
  EXPECT_EQ(cutBytes("short", 49, 46, "..."), "short");
  const std::string fortyNine(49, 'x');
  EXPECT_EQ(cutBytes(fortyNine, 49, 46, "..."), fortyNine);
  const std::string fifty(50, 'x');
  EXPECT_EQ(cutBytes(fifty, 49, 46, "..."), std::string(46, 'x') + "...");
  // The cut counts bytes and may split a character.
  EXPECT_EQ(cutBytes("a\u00e9bc", 3, 2, "\u2026"), "a\xc3\u2026");
}

// The set is Go's Unicode white space: it includes the no-break, ideographic, line-separator and
// thin spaces and U+0085, but not the zero-width space. An invalid byte counts as text and is
// kept.
TEST(Trim, GoWhiteSpaceSet) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("\u00a0\u3000\u2028x\u0085\u2009"), "x");
  EXPECT_EQ(trimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimLeftSpace("  x  "), "x  ");
  EXPECT_EQ(trimRightSpace("  x  "), "  x");
}

// Eight threads each log 200 lines through one logger into a pipe. Every collected line must have
// a full timestamp prefix followed by one thread's intact body, which shows that no two writes
// were interleaved.
TEST(LineLogger, ConcurrentLinesNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::string collected;
  // The reader drains the pipe while the writers run, because the roughly 200 KB of output would
  // otherwise fill the pipe's buffer and block them. It stops at end of file.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      collected.append(buf, static_cast<std::size_t>(n));
  });
  {
    // The second argument turns on the date-and-time prefix that the checks below expect; the
    // plain-logger test shows that the default writes none.
    LineLogger logger(fds[1], true);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string body(100, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.logf("dispatcher: {}", body);
      });
    }
    for (auto& w : writers) w.join();
    logger.log("no newline");
    logger.log("has newline\n");
  }
  // Closing the write end gives the reader end of file, so the join below returns.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < collected.size();) {
    const auto end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(collected.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines + 2));
  const std::string prefixPattern = "dddd/dd/dd dd:dd:dd ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_GE(line.size(), prefixPattern.size());
    for (std::size_t k = 0; k < prefixPattern.size(); ++k) {
      if (prefixPattern[k] == 'd') {
        ASSERT_TRUE(isdigit(static_cast<unsigned char>(line[k]))) << line;
      } else {
        ASSERT_EQ(line[k], prefixPattern[k]) << line;
      }
    }
    const std::string text = line.substr(prefixPattern.size());
    // The last two lines come from the single log calls and are checked after the loop.
    if (i + 2 >= lines.size()) continue;
    // After the 20-byte prefix, each line holds 12 bytes of the dispatcher label and 100 copies of
    // one letter. find_first_not_of shows that no other thread's letter got into the body.
    ASSERT_EQ(text.size(), 112u) << line;
    EXPECT_EQ(text.substr(0, 12), "dispatcher: ");
    EXPECT_EQ(text.find_first_not_of(text[12], 12), std::string::npos) << line;
  }
  // log adds a line feed only when the message lacks one, so each call gives exactly one line.
  EXPECT_EQ(lines[lines.size() - 2].substr(20), "no newline");
  EXPECT_EQ(lines.back().substr(20), "has newline");
}

// Without the flag nothing is prefixed, an empty message writes just a line feed, and a message
// that already ends in a line feed gets no second one.
TEST(LineLogger, PlainLinesHaveNoPrefix) {
  char path[] = "/tmp/tolvo-logger-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    LineLogger logger(fd);
    logger.log("event pipe write timed out \u2014 treating as no reader\n");
    logger.log("");
  }
  std::string content(256, '\0');
  // pread reads from the start of the file without depending on the descriptor's offset, which the
  // logger's writes left at the end.
  const ssize_t n = pread(fd, content.data(), content.size(), 0);
  ASSERT_GE(n, 0);
  content.resize(static_cast<std::size_t>(n));
  close(fd);
  unlink(path);
  EXPECT_EQ(content, "event pipe write timed out \u2014 treating as no reader\n\n");
}

}  // namespace
}  // namespace tolvo::platform
