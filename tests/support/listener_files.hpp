// The files a wakeup listener keeps under /tmp, named by its slot, and slot
// names that keep tests running side by side (in one process or several)
// out of each other's files.
#pragma once

#include <string>

namespace tolvo::testing {

// "<prefix>-<this process's id>-<a counter>": no other live test has it.
std::string uniqueSlotName(const std::string& prefix);

// The log the listener for `slot` writes each event to.
std::string wakeupLogPath(const std::string& slot);
// The agent session's log the listener for `slot` follows.
std::string sessionLogPath(const std::string& slot);

}  // namespace tolvo::testing
