#include "forge/forgejo_provision.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace tolvo {
namespace {

using ::testing::MatchesRegex;

TEST(GeneratePassword, LongUnpredictableAndEvenlySpread) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kRounds = 2000;
  std::set<std::string> seen;
  std::map<char, int> counts;
  for (int i = 0; i < kRounds; ++i) {
    auto password = generatePassword();
    ASSERT_TRUE(password.has_value()) << password.error().message();
    ASSERT_THAT(*password, MatchesRegex("[A-Za-z0-9]{32}"));
    seen.insert(*password);
    for (char c : *password) ++counts[c];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(counts.size(), kAlphabet.size());
  // Taking a byte modulo 62 would make the first 8 characters a quarter
  // more likely than the rest; the two groups' means must agree within 10%
  // (each mean is about 1030 draws with a spread near 1%).
  double head = 0;
  double tail = 0;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    (i < 8 ? head : tail) += counts[kAlphabet[i]];
  }
  const double ratio = (head / 8) / (tail / 54);
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

TEST(ForgejoAdminClient, TransportFailuresComeBackUnchanged) {
  testing::FakeHttpServer forge;
  forge.on("GET", "/api/v1/users/slow", {.delay = std::chrono::seconds(5)});
  ForgejoAdminClient client(
      forge.url() + "/", "t",
      std::make_shared<platform::NetHttpClient>(std::chrono::milliseconds(200)));
  auto exists = client.userExists("slow");
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(), "Get \"" + forge.url() +
                                          "/api/v1/users/slow\": timeout: no complete answer "
                                          "within 200ms");
}

}  // namespace
}  // namespace tolvo
