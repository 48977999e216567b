// Slot identity: which agent slot the running process belongs to, and the
// port its wakeup listener uses. Nothing here is cached; every call looks at
// the environment, the host name and the working directory anew.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolvo {

struct SlotInfo {
  std::string name;
  int port = 0;

  friend bool operator==(const SlotInfo&, const SlotInfo&) = default;
};

// The port every pod slot, every TOLVO_SLOT slot and slot 1 listen on.
inline constexpr int kDefaultSlotPort = 19999;

// The listener port of worktree slot N: 19998 + N.
int slotPort(int n);

// TOLVO_SLOT, then the host name, then the working directory.
platform::Result<SlotInfo> currentSlotInfo();

platform::Result<SlotInfo> slotInfoFromHostname();
platform::Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname);
platform::Result<SlotInfo> slotInfoFromPath(std::string_view path);

}  // namespace tolvo
