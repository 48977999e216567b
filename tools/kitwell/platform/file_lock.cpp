/*
 * Takes an exclusive flock on a lock file, which is opened read-write and created if missing, and
 * hands its descriptor to a move-only FileLock. Closing that descriptor, in release() from the
 * destructor or a move-assignment, drops the lock. A moved-from object holds -1 and releases
 * nothing.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/text.hpp"

namespace tolvo::platform {

Result<FileLock> FileLock::acquire(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return failf("open {}: {}", path, errnoText(errno));
  // A signal can interrupt flock while it waits; retrying on EINTR keeps the promise to block
  // until the lock is held rather than reporting a failure.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return failf("lock {}: {}", path, errnoText(err));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the descriptor drops the flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tolvo::platform
