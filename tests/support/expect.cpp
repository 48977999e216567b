/*
 * Checks a failed command's exit code, its empty standard output and the framing of its standard
 * error.
 */
#include "support/expect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::testing {

void expectFailure(const RunResult& r, const std::string& message, Usage usage) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  if (usage == Usage::Shown) {
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: " + message + "\nUsage:\n"));
    // The usage text itself is not checked: only its opening marker and the repeated message after
    // it.
    EXPECT_THAT(r.err, ::testing::EndsWith("\n" + message + "\n"));
  } else {
    EXPECT_EQ(r.err, "Error: " + message + "\n" + message + "\n");
  }
}

}  // namespace tolvo::testing
