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

// The account name of a slot on the forge and the homeserver. Without an
// operator prefix it is the older "<slot>-bot"; otherwise
// "<agent>-<operator>-<N>" when the slot name ends in "-" and digits (kept as
// written, leading zeros included), else "<agent>-<operator>-<slot>".
std::string slotUsername(std::string_view agent, std::string_view op, std::string_view slot);

}  // namespace tolvo
