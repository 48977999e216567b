// An advisory lock (flock) held on a lock file for as long as the object
// lives, to serialise a read-modify-write of a file across processes. The
// lock file is created when missing and never removed: removing it would let
// a late locker hold a lock on a file nobody else can see any more.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/errors.hpp"

namespace tolvo::platform {

class FileLock {
 public:
  // Blocks until the exclusive lock is held. A new lock file gets `mode`
  // less the umask. Errors: "open <path>: <reason>", "lock <path>: <reason>".
  static Result<FileLock> acquire(const std::string& path, mode_t mode = 0600);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();

  int fd_ = -1;
};

}  // namespace tolvo::platform
