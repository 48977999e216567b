// Waiting for SIGINT or SIGTERM in a service.
//
// A watcher installs handlers for both signals that only write the signal
// number into a pipe; a thread of its own reads the pipe. So it does not
// matter which thread the kernel picks to take the signal, or whether other
// threads started before or after the watcher: nothing needs to block the
// signals anywhere, and child processes (which get default dispositions on
// exec) are unaffected.
#pragma once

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

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> received_;  // guarded by mu_
};

}  // namespace tolvo::platform
