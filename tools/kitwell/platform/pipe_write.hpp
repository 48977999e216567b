// Writing into a pipe whose reader may be gone, without SIGPIPE.
#pragma once

#include <signal.h>

#include <string_view>

#include "platform/errors.hpp"

namespace tolvo::platform {

// Blocks SIGPIPE in the calling thread for its lifetime. Call brokenPipe()
// after a write fails with EPIPE: the SIGPIPE that write raised is then taken
// back on destruction instead of being delivered when the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void brokenPipe() { broken_ = true; }

 private:
  sigset_t old_;
  bool alreadyPending_ = false;
  bool broken_ = false;
};

// Writes all of data to fd (a pipe or FIFO), retrying on EINTR and short
// writes, under a SigpipeBlock, so a reader that went away gives EPIPE
// instead of a SIGPIPE that would end the process. Returns 0 or the errno of
// the failed write; callers word the error themselves.
int writeToPipeErrno(int fd, std::string_view data);

}  // namespace tolvo::platform
