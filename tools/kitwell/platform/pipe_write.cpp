/*
 * Writes into a pipe with SIGPIPE blocked for the calling thread, so a vanished reader yields
 * EPIPE instead of a signal. On EPIPE, writeToPipeErrno marks the SigpipeBlock. Its destructor
 * then takes back the SIGPIPE that write raised, before restoring the old mask.
 */
#include "platform/pipe_write.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/text.hpp"

namespace tolvo::platform {
namespace {

sigset_t sigpipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  // A SIGPIPE pending from elsewhere is not ours to take back.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  const sigset_t set = sigpipeSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  if (broken_ && !alreadyPending_) {
    const sigset_t set = sigpipeSet();
    const timespec noWait{};
    // A zero timeout takes the pending SIGPIPE without waiting; EAGAIN, when none is pending, ends
    // the loop, and only EINTR repeats it.
    while (sigtimedwait(&set, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int writeToPipeErrno(int fd, std::string_view data) {
  SigpipeBlock block;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == EPIPE) block.brokenPipe();
      return err;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace tolvo::platform
