#include "platform/fifo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pipe_write.hpp"
#include "platform/text.hpp"

namespace tolvo::platform {

Status writeFifoMessage(const std::string& path, std::string_view message) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failf("open {}: {}", path, errnoText(errno));
  // Non-blocking was only for the open; a full pipe should make the write
  // wait for the reader rather than fail or write part of the message.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return failf("fcntl {}: {}", path, errnoText(err));
  }
  const int err = writeToPipeErrno(fd, message);
  ::close(fd);
  if (err != 0) return failf("write {}: {}", path, errnoText(err));
  return {};
}

}  // namespace tolvo::platform
