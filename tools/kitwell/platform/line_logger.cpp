#include "platform/line_logger.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo::platform {
// ---- logging ------------------------------------------------------------

void LineLogger::log(std::string_view text) {
  std::string line;
  std::lock_guard lock(mu_);
  // The prefix is taken under the lock so that times never run backwards.
  if (datePrefix_) line = logPrefix(std::chrono::system_clock::now());
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)writeAll(fd_, line);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("write: {}", errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tolvo::platform
