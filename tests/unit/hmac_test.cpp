#include "platform/hmac.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::platform {
namespace {

// RFC 4231, test cases 2 (a short key) and 6 (a key longer than a block,
// which HMAC hashes first).
TEST(HmacTest, MatchesRfc4231) {
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacTest, SecretEqualsComparesWholeValues) {
  EXPECT_TRUE(secretEquals("", ""));
  EXPECT_TRUE(secretEquals("s3cret", "s3cret"));
  EXPECT_FALSE(secretEquals("s3cret", "s3creT"));
  EXPECT_FALSE(secretEquals("s3cret", "s3cre"));
  EXPECT_FALSE(secretEquals("s3cret", std::string("s3cret\0", 7)));
}

}  // namespace
}  // namespace tolvo::platform
