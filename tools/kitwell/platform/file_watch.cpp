#include "platform/file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tolvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE;
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO;
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

}  // namespace

FileWatch::FileWatch(int fd, std::string path, std::string name)
    : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileWatch>> FileWatch::open(const std::string& path) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errorf("inotify_init1: {}", std::strerror(errno)));
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::unique_ptr<FileWatch> watch(new FileWatch(fd, path, std::move(name)));
  watch->dirWatch_ = ::inotify_add_watch(fd, dir.c_str(), kDirEvents);
  if (watch->dirWatch_ < 0) {
    return std::unexpected(errorf("inotify_add_watch {}: {}", dir, std::strerror(errno)));
  }
  watch->watchFile();
  return watch;
}

void FileWatch::watchFile() {
  // A file replaced under the same name gets a watch of its own; the old
  // one stays, so a reader still holding the old file is woken by both.
  int wd = ::inotify_add_watch(fd_, path_.c_str(), kFileEvents);
  if (wd >= 0) fileWatch_ = wd;
}

bool FileWatch::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  alignas(inotify_event) std::array<char, 4096> buffer{};
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    bool changed = false;
    while (ready > 0) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) break;
      // A read takes every queued event that fits; with room left for the
      // largest one, the queue was empty and asking again would only
      // return EAGAIN.
      const bool drained = static_cast<std::size_t>(n) <= buffer.size() - kLargestEvent;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.wd != dirWatch_) {
          changed = true;
        } else if (event.len > 0 && name_ == name) {
          watchFile();
          changed = true;
        }
      }
      if (drained) break;
    }
    if (changed) return true;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace tolvo::platform
