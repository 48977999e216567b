// The ci status command: wait for a run to reach a final state.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/cli.hpp"
#include "platform/errors.hpp"

namespace tolvo {

// The run number at the start of text: leading white space skipped, an
// optional sign, decimal digits; whatever follows is ignored ("12abc" is 12).
// The error is the reason alone: "unexpected EOF", "expected integer" or
// strconv's "value out of range" text.
platform::Result<std::int64_t> parseRunIndex(std::string_view text);

// success, failure, cancelled and skipped end a run; any other word means it
// is still going.
bool isTerminalRunState(std::string_view status);

// Adds `status` to the ci group.
void addCiStatusCommand(platform::Command& ci);

}  // namespace tolvo
