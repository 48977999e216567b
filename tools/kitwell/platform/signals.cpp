#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.hpp"

namespace tolvo::platform {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM};

// The write end of the active watcher's pipe, read by the signal handler.
std::atomic<int> gWriteFd{-1};
struct sigaction gPrevious[2];

extern "C" void onTerminationSignal(int signo) {
  const int saved = errno;
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // Non-blocking: with the pipe full a signal is already on its way.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(std::function<void(int)> onSignal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return failf("pipe: {}", errnoText(errno));
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int expected = -1;
  if (!gWriteFd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail("a signal watcher is already active");
  }
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher());
  watcher->readFd_ = fds[0];
  watcher->writeFd_ = fds[1];
  watcher->onSignal_ = std::move(onSignal);

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kWatched); ++i) {
    ::sigaction(kWatched[i], &action, &gPrevious[i]);
  }
  sigset_t watched;
  sigemptyset(&watched);
  for (int signo : kWatched) sigaddset(&watched, signo);
  ::pthread_sigmask(SIG_BLOCK, &watched, &watcher->callerMask_);
  watcher->startedBy_ = std::this_thread::get_id();
  watcher->thread_ = std::thread([w = watcher.get(), watched] {
    ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    w->loop();
  });
  return watcher;
}

SignalWatcher::~SignalWatcher() {
  const bool onStartingThread = std::this_thread::get_id() == startedBy_;
  if (onStartingThread) {
    // Signals that arrived once the watcher's thread had taken the first
    // one wait here, blocked; they were to be ignored, so they are taken
    // and dropped rather than left to the restored dispositions.
    sigset_t watched;
    sigemptyset(&watched);
    for (int signo : kWatched) sigaddset(&watched, signo);
    const timespec now{};
    while (::sigtimedwait(&watched, nullptr, &now) > 0) {
    }
  }
  for (std::size_t i = 0; i < std::size(kWatched); ++i) {
    ::sigaction(kWatched[i], &gPrevious[i], nullptr);
  }
  gWriteFd.store(-1);
  if (onStartingThread) ::pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr);
  // Byte 0 is no signal number: it tells the loop to end.
  const unsigned char stop = 0;
  (void)!::write(writeFd_, &stop, 1);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // destroyed from its own callback; the loop ends on the stop byte
    } else {
      thread_.join();
    }
  }
  ::close(readFd_);
  ::close(writeFd_);
}

void SignalWatcher::loop() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(readFd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    break;
  }
  // Only the first signal counts; later ones land in the pipe unread. The
  // callback may destroy the watcher, so nothing of it is touched afterwards.
  std::function<void(int)> callback = onSignal_;
  {
    std::lock_guard lock(mu_);
    received_ = byte;
    cv_.notify_all();
  }
  if (callback) callback(byte);
}

int SignalWatcher::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return received_.has_value(); });
  return *received_;
}

std::optional<int> SignalWatcher::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.has_value(); });
  return received_;
}

}  // namespace tolvo::platform
