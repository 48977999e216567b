// A log file a service appends to, optionally standing in for its standard
// output (so that everything written to descriptor 1 lands in the file).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/errors.hpp"

namespace tolvo::platform {

// Move-only; closes its descriptor on destruction. Descriptor 1, once made
// to point at the file, stays so until the process ends.
class LogFile {
 public:
  // Opens path for appending, creating it with mode (less the umask) when
  // missing. Error as Go words it: "open <path>: permission denied".
  static Result<LogFile> openAppend(const std::string& path, mode_t mode);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Makes the file this process's standard output (C++ and C buffers are
  // flushed first so nothing written before lands in the file).
  Status becomeStandardOutput();

  void close();

 private:
  explicit LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tolvo::platform
