// The handler of every command whose behaviour is not built yet. Each module
// replaces it with its own handler; delete this file once nothing uses it.
#pragma once

#include "platform/cli.hpp"

namespace tolvo {

inline platform::Status notImplementedYet(platform::Invocation&) {
  return platform::fail("not implemented yet");
}

}  // namespace tolvo
