// Waiting, with a bound, for something another thread or process brings
// about.
//
//   ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
#pragma once

#include <chrono>
#include <functional>

namespace tolvo::testing {

// Polls `done` every 10 ms until it holds (true) or `timeout` passes
// (false).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tolvo::testing
