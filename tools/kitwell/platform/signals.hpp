// Waiting for SIGINT or SIGTERM in a service.
//
// The watcher's own thread takes the signals synchronously with
// sigwaitinfo(): the thread that starts the watcher blocks both signals
// until the watcher ends, and so do the threads it starts meanwhile (they
// inherit the mask), so the kernel leaves a process-directed signal pending
// for that wait. A thread started earlier, with the signals unblocked, may
// still take one: the handler installed meanwhile only passes it on to the
// watcher's thread. No handler of ours runs asynchronously in a thread
// blocked in accept() or read(), where a runtime that defers handlers to the
// next library call (ThreadSanitizer's does) would hold the signal back.
// Child processes are unaffected: they are spawned with an empty mask and
// default dispositions.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/errors.hpp"

namespace tolvo::platform {

// At most one watcher exists at a time. While it lives, SIGINT and SIGTERM no
// longer end the process; the first one that arrives is reported (callback,
// wait) and later ones are ignored. Destroying the watcher restores the
// previous dispositions, and the starting thread's mask when destroyed on
// that thread.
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

  struct Shared;  // what the watcher shares with its thread

 private:
  SignalWatcher() = default;

  std::shared_ptr<Shared> shared_;  // also held by the watcher's thread
  std::thread thread_;
  std::thread::id startedBy_{};
  sigset_t callerMask_{};  // the starting thread's mask before the watcher
};

}  // namespace tolvo::platform
