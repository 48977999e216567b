// The wall clock as the services stamp what they record.
#pragma once

#include <cstdint>

namespace tolvo::testing {

// Nanoseconds since the Unix epoch, now.
std::int64_t nowNanos();

}  // namespace tolvo::testing
