#include "platform/errors.hpp"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

Result<int> parsePositive(int v) {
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

}  // namespace
}  // namespace tolvo::platform
