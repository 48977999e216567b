// A mutex, its lock guard and a condition variable that clang's thread-safety
// analysis understands (libstdc++'s carry no annotations).
//
// Members a mutex guards are declared GUARDED_BY it, functions that expect it
// held REQUIRES it, functions that take it themselves EXCLUDES it; a clang
// build with -Werror=thread-safety (scripts/lint) then refuses any access
// without the lock. Other compilers see plain std::mutex code.
//
// Waiting: lambdas are analysed on their own and do not know which locks
// their caller holds, so a wait is written as a loop over CondVar::wait with
// the condition in the loop header, where the analysis sees it under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TOLVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOLVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOLVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOLVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOLVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOLVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOLVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOLVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOLVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOLVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOLVO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TOLVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOLVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tolvo::platform {

class CondVar;

// std::mutex with annotations. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see
  // that for itself (a callback run by a function that takes the lock).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock() and lock() let a scope step out of
// the lock for a call that must not run under it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable bound to the Mutex its waits are given. Wake-ups may
// be spurious: wait in a loop that tests the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu while it waits; mu is held again when it returns.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // The same, up to a deadline; false once the deadline has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tolvo::platform
