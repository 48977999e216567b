/*
 * Checks the forge command helpers: parsing positive numbers, checking the owner/name repository
 * form with its quoted error, and cutting the port from a host.
 */
#include "forge/forge_commands.hpp"
#include "platform/quote.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvo {
namespace {

TEST(ForgeCommands, NumbersAreWholePositiveDecimals) {
  // A leading + and leading zeros are accepted, and the value must fit in int64, so INT64_MAX
  // passes and one more fails. Zero, signs alone, stray spaces and hex are refused.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"12", 12},
      {"+12", 12},
      {"0012", 12},
      {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-4", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsePositiveNumber(text), want);
  }
}

TEST(ForgeCommands, RepositoriesAreOwnerAndNameOnly) {
  for (const char* good : {"marrick/tolvo", "A-b_c.d/x.y-z_9", "o/.hidden", "o/r.git"}) {
    EXPECT_TRUE(checkRepoForm(good).has_value()) << good;
  }
  // Refused: missing or extra parts, dot segments, a space, %, ?, # and non-ASCII bytes; the
  // message quotes the input with platform::quote.
  for (const char* bad : {"", "o", "/r", "o/", "o/r/s", "./r", "o/..", "o r/x", "o/r%2F..", "o/r?x",
                          "o/r#x", "\xC3\xA9/r"}) {
    auto form = checkRepoForm(bad);
    ASSERT_FALSE(form.has_value()) << bad;
    EXPECT_EQ(form.error().message(),
              "repo must be in owner/name form, got " + platform::quote(bad));
  }
}

// Tokens are looked up for the host name alone, the way tea logins are
// matched.
TEST(ForgeCommands, TokenHostDropsThePort) {
  EXPECT_EQ(tokenHost("forge.example"), "forge.example");
  EXPECT_EQ(tokenHost("forge.example:3000"), "forge.example");
  // A bracketed IPv6 host loses its brackets as well as the port, and empty input stays empty.
  EXPECT_EQ(tokenHost("[::1]:3000"), "::1");
  EXPECT_EQ(tokenHost(""), "");
}

}  // namespace
}  // namespace tolvo
