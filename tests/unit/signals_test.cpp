#include "platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatcher, ReportsTheFirstSignalWhicheverThreadTakesIt) {
  // A thread that exists before the watcher, with nothing blocked: the
  // kernel may hand it the process-directed signal.
  std::atomic<bool> stop{false};
  std::thread bystander([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  std::atomic<int> seen{0};
  std::atomic<int> calls{0};
  auto watcher = SignalWatcher::start([&](int signo) {
    seen = signo;
    ++calls;
  });
  ASSERT_TRUE(watcher) << watcher.error().message();
  EXPECT_FALSE((*watcher)->waitFor(50ms));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ((*watcher)->waitFor(5s), SIGTERM);
  EXPECT_EQ((*watcher)->wait(), SIGTERM);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // later signals are swallowed
  std::this_thread::sleep_for(50ms);
  watcher->reset();
  EXPECT_EQ(seen, SIGTERM);
  EXPECT_EQ(calls, 1);
  stop = true;
  bystander.join();
}

bool blockedHere(int signo) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// Threads started while the watcher lives leave the signals to its thread;
// a signal arriving after the first one, when only blocking threads remain,
// is dropped when the watcher ends instead of ending the process.
TEST(SignalWatcher, LaterThreadsBlockAndLateSignalsAreDropped) {
  ASSERT_FALSE(blockedHere(SIGTERM));
  auto watcher = SignalWatcher::start();
  ASSERT_TRUE(watcher);
  bool blockedInLaterThread = false;
  std::thread([&] { blockedInLaterThread = blockedHere(SIGTERM) && blockedHere(SIGINT); }).join();
  EXPECT_TRUE(blockedInLaterThread);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ((*watcher)->waitFor(5s), SIGTERM);
  std::this_thread::sleep_for(20ms);  // let the watcher's thread end
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  watcher->reset();
  EXPECT_FALSE(blockedHere(SIGTERM));
  EXPECT_FALSE(blockedHere(SIGINT));
}

TEST(SignalWatcher, OneAtATimeAndPreviousHandlersComeBack) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  {
    auto first = SignalWatcher::start();
    ASSERT_TRUE(first);
    auto second = SignalWatcher::start();
    EXPECT_FALSE(second);
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  auto again = SignalWatcher::start();
  EXPECT_TRUE(again);
}

TEST(SignalWatcher, CallbackMayDestroyTheWatcher) {
  // The lock orders the hand-over for a race detector, which does not see
  // the signal itself as ordering anything.
  std::mutex mu;
  std::unique_ptr<SignalWatcher> owner;
  std::atomic<bool> done{false};
  auto watcher = SignalWatcher::start([&](int) {
    std::lock_guard lock(mu);
    owner.reset();
    done = true;
  });
  ASSERT_TRUE(watcher);
  {
    std::lock_guard lock(mu);
    owner = std::move(*watcher);
  }
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
  auto next = SignalWatcher::start();  // the first one is gone for good
  EXPECT_TRUE(next);
}

}  // namespace
}  // namespace tolvo::platform
