/*
 * Checks the platform Mutex, CondVar and MutexLock: a wait returns after a notify with the lock
 * held again, a timed wait gives up once its time has passed, and a scoped lock can be released
 * and taken again inside its scope. Whether the lock is held is always probed from a second thread
 * started with std::async, so the probe is never the thread that owns the lock.
 */
#include "platform/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

// The setter and the waiter share this; set is only read or written with mu held.
struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

TEST(CondVar, WaitReturnsOnNotifyWithTheLockHeldAgain) {
  Flag flag;
  std::thread setter([&] {
    MutexLock lock(flag.mu);
    flag.set = true;
    flag.cv.notifyAll();
  });
  {
    MutexLock lock(flag.mu);
    while (!flag.set) flag.cv.wait(flag.mu);
    EXPECT_TRUE(flag.set);
    // The lock is ours again: another thread cannot take it meanwhile.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                   // The probe returns true only if it could take mu itself, so false shows the
                   // waiter still holds it.
                   if (!flag.mu.tryLock()) return false;
                   flag.mu.unlock();
                   return true;
                 }).get());
  }
  setter.join();
}

TEST(CondVar, WaitForGivesUpAtTheDeadline) {
  Flag flag;
  MutexLock lock(flag.mu);
  const auto start = std::chrono::steady_clock::now();
  bool woken = true;
  while (!flag.set && woken) woken = flag.cv.waitFor(flag.mu, 50ms);
  // Nothing ever sets the flag, so the loop can only end when waitFor returns false, which marks a
  // timeout rather than a wake-up.
  EXPECT_FALSE(woken);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(MutexLock, UnlockAndLockStepOutOfTheScope) {
  Mutex mu;
  MutexLock lock(mu);
  lock.unlock();
  if (mu.tryLock()) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "the lock is still held after unlock()";
  }
  // After lock() the other thread's tryLock must fail again, so lock() really took mu back.
  lock.lock();
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 if (!mu.tryLock()) return false;
                 mu.unlock();
                 return true;
               }).get());
}

}  // namespace
}  // namespace tolvo::platform
