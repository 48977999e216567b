/*
 * Checks the error type: wrap puts each layer's context before the message with ": ", failf fills
 * a pattern, and an error's kind stays through any number of wraps and takes part in equality.
 */
#include "platform/errors.hpp"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

Result<int> parsePositive(int v) {
  // Zero fails as well as negatives; -3 gives the inner message that the nested wraps below
  // prefix.
  if (v <= 0) return failf("not positive: {}", v);
  return v;
}

TEST(Errors, WrapAddsContextPerLayer) {
  auto r = parsePositive(-3);
  ASSERT_FALSE(r);
  EXPECT_EQ(wrap("reading config", wrap("port", r.error())).message(),
            "reading config: port: not positive: -3");
  EXPECT_EQ(*parsePositive(4), 4);
}

TEST(Errors, KindSurvivesEveryWrap) {
  EXPECT_EQ(wrap("a", wrap("b", Error("x"))).kind(), ErrorKind::Other);
  EXPECT_EQ(failf("x {}", 1).error().kind(), ErrorKind::Other);
  const Error renamed =
      wrap("saving", wrap("state", Error("rename a b: denied", ErrorKind::Rename)));
  EXPECT_EQ(renamed.kind(), ErrorKind::Rename);
  EXPECT_EQ(renamed.message(), "saving: state: rename a b: denied");
  // Two errors with the same text but different kinds are different errors.
  EXPECT_NE(Error("x", ErrorKind::Rename), Error("x"));
}

}  // namespace
}  // namespace tolvo::platform
