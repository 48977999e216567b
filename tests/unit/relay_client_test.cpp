/*
 * Tests the agent's registration JSON and the periodic refresher. encodeRegistration leaves out
 * issue when it is 0 and branch when it is empty, and keeps the fields in the order repo, issue,
 * branch, url. RelayRefresher calls its callback every period on its own, and its destructor must
 * cut short a wait that is still running.
 */
#include "common/relay_client.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tolvo {
namespace {

TEST(AgentRegistration, OmitsZeroIssueAndEmptyBranchKeepsOrder) {
  EXPECT_EQ(encodeRegistration({"o/r", 0, "", "http://127.0.0.1:1/wakeup"}),
            R"({"repo":"o/r","url":"http://127.0.0.1:1/wakeup"})");
  EXPECT_EQ(encodeRegistration({"o/r", 12, "feat/x", "http://h/w"}),
            R"({"repo":"o/r","issue":12,"branch":"feat/x","url":"http://h/w"})");
  EXPECT_EQ(encodeRegistration({"", 0, "main", ""}), R"({"repo":"","branch":"main","url":""})");
}

TEST(RelayRefresher, RenewsEachPeriodAndStopsAtOnce) {
  using namespace std::chrono_literals;
  std::atomic<int> calls = 0;
  {
    RelayRefresher refresher([&] { ++calls; }, 20ms);
    testing::eventually([&] { return calls >= 3; }, 5s);
    EXPECT_GE(calls.load(), 3);
  }
  // A refresher waiting out a long period ends as soon as it is destroyed.
  const auto start = std::chrono::steady_clock::now();
  {
    // Built without a period, so it uses its own default one; being destroyed in under 2s shows
    // the wait is cut short rather than slept out.
    RelayRefresher idle([&] { ++calls; });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tolvo
