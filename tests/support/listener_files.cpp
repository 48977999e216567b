/*
 * Slot names made unique by process id and a process-wide counter, and the /tmp log paths derived
 * from a slot.
 */
#include "support/listener_files.hpp"

#include <unistd.h>

#include <atomic>

namespace tolvo::testing {

std::string uniqueSlotName(const std::string& prefix) {
  // Atomic, so threads naming slots at once still get distinct numbers.
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string wakeupLogPath(const std::string& slot) { return "/tmp/wakeup-" + slot + ".log"; }

std::string sessionLogPath(const std::string& slot) { return "/tmp/claude-" + slot + ".log"; }

}  // namespace tolvo::testing
