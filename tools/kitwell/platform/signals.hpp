// Waiting for SIGINT or SIGTERM in a service.
//
// A watcher installs handlers for both signals that only write the signal
// number into a pipe; a thread of its own reads the pipe. Any thread may
// take the signal, but the watcher steers it to its own thread: the thread
// that starts the watcher blocks both signals until the watcher ends, and so
// do the threads it starts meanwhile (they inherit the mask). A runtime that
// defers handlers until a thread leaves a blocking call (ThreadSanitizer's
// does, for accept()) would otherwise hold the signal back for as long as a
// server waits for a connection. Threads started earlier still work, only
// without that help. Child processes are unaffected: they are spawned with
// an empty mask and default dispositions.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/errors.hpp"

namespace tolvo::platform {

// At most one watcher exists at a time. While it lives, SIGINT and SIGTERM no
// longer end the process; the first one that arrives is reported (callback,
// wait) and later ones are ignored. Destroying the watcher restores the
// previous dispositions.
class SignalWatcher {
 public:
  // onSignal (optional) runs once, on the watcher's thread, with the number of
  // the first signal. Fails when another watcher is active.
  static Result<std::unique_ptr<SignalWatcher>> start(std::function<void(int)> onSignal = {});

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  // Blocks until the first signal; returns its number.
  int wait();
  // Waits at most timeout; the signal number, or nullopt when none came.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);

 private:
  SignalWatcher() = default;
  void loop();

  int readFd_ = -1;
  int writeFd_ = -1;
  std::function<void(int)> onSignal_;
  std::thread thread_;
  std::thread::id startedBy_{};
  sigset_t callerMask_{};  // the starting thread's mask before the watcher

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> received_;  // guarded by mu_
};

}  // namespace tolvo::platform
