// Where the dispatcher's log lines go.
#pragma once

#include "platform/line_logger.hpp"

#include <functional>
#include <string_view>

namespace tolvo {

// Logs one line; the dispatcher's lines carry their "dispatcher: " prefix.
using LogSink = std::function<void(std::string_view line)>;

// Writes lines to standard error led by the local date and time.
inline LogSink stderrLogSink() {
  return [](std::string_view line) { platform::stderrLogger().logDated(line); };
}

}  // namespace tolvo
