#include "platform/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

#include "platform/text.hpp"

namespace tolvo::platform {

Result<LogFile> LogFile::openAppend(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failf("open {}: {}", path, errnoText(errno));
  return LogFile(fd, path);
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LogFile::~LogFile() { close(); }

Status LogFile::becomeStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
  if (::dup2(fd_, STDOUT_FILENO) < 0) return failf("dup2 {}: {}", path_, errnoText(errno));
  return {};
}

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tolvo::platform
