#include "platform/signals.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <mutex>

namespace tolvo::platform {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM};

std::atomic<bool> gActive{false};
// The watcher thread's id, for the handler; 0 when there is none.
std::atomic<pid_t> gWatcherTid{0};
struct sigaction gPrevious[std::size(kWatched)];

sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kWatched) sigaddset(&set, signo);
  return set;
}

// Runs only in a thread that does not block the signals, i.e. one started
// before the watcher: hands the signal on to the watcher's thread, where it
// waits, blocked, for sigwaitinfo().
extern "C" void onTerminationSignal(int signo) {
  const int saved = errno;
  const pid_t tid = gWatcherTid.load();
  if (tid > 0) ::syscall(SYS_tgkill, ::getpid(), tid, signo);
  errno = saved;
}

}  // namespace

struct SignalWatcher::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> received;  // the first signal
  bool running = false;         // the thread has published its id
  bool stopping = false;        // the watcher is being destroyed
  std::function<void(int)> onSignal;
};

namespace {

// Takes every watched signal until the watcher ends: the first is reported,
// the others are dropped. Holds `shared` so that a callback may destroy the
// watcher.
void watch(const std::shared_ptr<SignalWatcher::Shared>& shared) {
  const sigset_t set = watchedSet();
  {
    std::lock_guard lock(shared->mu);
    gWatcherTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    shared->running = true;
    shared->cv.notify_all();
  }
  for (;;) {
    {
      // The callback may have destroyed the watcher.
      std::lock_guard lock(shared->mu);
      if (shared->stopping) return;
    }
    const int signo = ::sigwaitinfo(&set, nullptr);
    if (signo < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::function<void(int)> callback;
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopping) return;
      if (shared->received) continue;
      shared->received = signo;
      callback = shared->onSignal;
      shared->cv.notify_all();
    }
    if (callback) callback(signo);
  }
}

}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(std::function<void(int)> onSignal) {
  bool expected = false;
  if (!gActive.compare_exchange_strong(expected, true)) {
    return fail("a signal watcher is already active");
  }
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher());
  watcher->shared_ = std::make_shared<Shared>();
  watcher->shared_->onSignal = std::move(onSignal);

  const sigset_t set = watchedSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &watcher->callerMask_);
  watcher->startedBy_ = std::this_thread::get_id();
  watcher->thread_ = std::thread([shared = watcher->shared_] { watch(shared); });
  {
    // Until the thread has published its id the handler would have nowhere
    // to pass a signal.
    std::unique_lock lock(watcher->shared_->mu);
    watcher->shared_->cv.wait(lock, [&] { return watcher->shared_->running; });
  }

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kWatched); ++i) {
    ::sigaction(kWatched[i], &action, &gPrevious[i]);
  }
  return watcher;
}

SignalWatcher::~SignalWatcher() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  const bool ownThread = thread_.get_id() == std::this_thread::get_id();
  if (ownThread) {
    thread_.detach();  // destroyed from its own callback; it ends when that returns
  } else {
    // A signal meant for the thread alone ends its wait; it sees `stopping`.
    ::pthread_kill(thread_.native_handle(), kWatched[0]);
    thread_.join();
  }
  gWatcherTid.store(0);
  const bool onStartingThread = std::this_thread::get_id() == startedBy_;
  if (onStartingThread) {
    // Signals that arrived since the thread ended wait here, blocked; they
    // were to be ignored, so they are dropped rather than left to the
    // restored dispositions.
    const sigset_t set = watchedSet();
    const timespec now{};
    while (::sigtimedwait(&set, nullptr, &now) > 0) {
    }
  }
  for (std::size_t i = 0; i < std::size(kWatched); ++i) {
    ::sigaction(kWatched[i], &gPrevious[i], nullptr);
  }
  if (onStartingThread) ::pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr);
  gActive.store(false);
}

int SignalWatcher::wait() {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->received.has_value(); });
  return *shared_->received;
}

std::optional<int> SignalWatcher::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, timeout, [&] { return shared_->received.has_value(); });
  return shared_->received;
}

}  // namespace tolvo::platform
