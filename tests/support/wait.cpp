/*
 * Bounded polling of a predicate on the steady clock.
 */
#include "support/wait.hpp"

#include <thread>

namespace tolvo::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Even with a zero timeout, done runs at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tolvo::testing
