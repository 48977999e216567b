/*
 * Builds each line in full before one writeAll call on a descriptor it borrows, and keeps a single
 * never-freed logger on descriptor 2 for the whole process.
 */
#include "platform/line_logger.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo::platform {

void LineLogger::write(std::string_view text, bool dated) {
  std::string line;
  std::lock_guard lock(mu_);
  // The prefix is taken under the lock so that times never run backwards.
  if (dated) line = logPrefix(std::chrono::system_clock::now());
  line.append(text);
  // Empty text still yields one bare line feed.
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)writeAll(fd_, line);
}

LineLogger& stderrLogger() {
  static auto* logger = new LineLogger(2);
  return *logger;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte went out, so the same data is tried again.
      if (errno == EINTR) continue;
      return failf("write: {}", errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tolvo::platform
