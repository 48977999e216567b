/*
 * Parses JSON for a test, failing the test and giving null on bad text.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace tolvo::testing {

platform::Json json(const std::string& text) {
  auto doc = platform::parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : platform::Json();
}

}  // namespace tolvo::testing
