// Reading JSON that a service or a fake was sent or answered.
#pragma once

#include "platform/json.hpp"

#include <string>

namespace tolvo::testing {

// `text` parsed; text that is not JSON fails the test (with the text in the
// message) and gives null, so the checks that follow fail too.
platform::Json json(const std::string& text);

}  // namespace tolvo::testing
