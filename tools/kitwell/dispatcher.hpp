// The dispatcher: the long-running service that hands work requests from
// forge comments and Matrix messages to agent slots, one slot per request,
// keeping a queue while every slot is busy and a state file across restarts.
#pragma once

#include "platform/errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

using platform::Result;
using platform::Status;

// The static description of one slot, fixed at start-up.
struct SlotConfig {
  std::string Name;
  std::string URL;  // base URL of the slot's wakeup listener; paths are appended as is
  std::string Token;  // the slot's own Forgejo token, empty when none
  std::string MatrixRoomID;  // default Matrix reply room, empty when none

  friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

// Turns --slot values (name=URL) into slot configurations, in the order given.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// Fill Token / MatrixRoomID from name=value flags; a name no --slot gave fails.
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
Status applySlotMatrixRooms(std::vector<SlotConfig>& slots,
                            const std::vector<std::string>& values);

// What a comment body asks of the dispatcher.
struct ClaudeCommand {
  bool found = false;  // the body holds a "/claude" command at all
  bool stop = false;   // "/claude stop" or "/claude cancel"
  std::string text;    // the request text of a work request; may be empty
};
ClaudeCommand parseClaudeCommand(std::string_view body);

}  // namespace tolvo
