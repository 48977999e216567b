/*
 * Reads the system wall clock and converts its time since the epoch to whole nanoseconds.
 */
#include "support/clock.hpp"

#include <chrono>

namespace tolvo::testing {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tolvo::testing
