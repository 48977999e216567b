// A log file a service appends to, optionally standing in for its standard
// output (so that everything written to descriptor 1 lands in the file),
// and the same file rotated at a size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/mutex.hpp"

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

  int fd() const { return fd_; }
  void close();

 private:
  explicit LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A size as an operator writes it: a byte count ("1048576"), or a number
// with a unit, binary ("512K", "64KiB", "64M", "64MiB", "1G", "1GiB") or
// decimal ("500KB", "10MB", "1GB"); the unit in any case, "B" for bytes,
// blanks allowed between number and unit.
Result<std::uint64_t> parseByteSize(std::string_view text);

// Lines appended to a log file that is rotated at a size. Before a line that
// would take a non-empty file past the limit, the file is renamed to
// "<path>.1" (replacing an older one) and the path is created afresh, so a
// reader that follows the name (tail -F) goes on in the new file once it has
// read the old one to its end. Each line goes out in one write, and the
// rotation happens between two lines under the same lock, so concurrent
// writers never split a line nor lose one to the rename. A line longer than
// the limit gets a file of its own. A rotation that fails is reported once
// on standard error and lines keep going to the file as it is. Thread-safe.
class RotatingLog {
 public:
  struct Options {
    std::string path;
    mode_t mode = 0600;          // for each file created, less the umask
    std::uint64_t maxBytes = 0;  // 0: never rotated
    // Descriptor 1 is made the log file, and made the new one at each
    // rotation, so that whatever else the process writes there follows.
    bool asStandardOutput = false;
  };

  // Opens (creates) options.path for appending. Errors as openAppend's.
  static Result<std::unique_ptr<RotatingLog>> open(Options options);

  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Appends text as one line, a line feed added when it has none.
  void log(std::string_view text) EXCLUDES(mu_);

  const std::string& path() const { return options_.path; }

 private:
  RotatingLog(Options options, LogFile file)
      : options_(std::move(options)), file_(std::move(file)) {}
  bool due(std::size_t lineSize) REQUIRES(mu_);
  Status rotate() REQUIRES(mu_);

  const Options options_;
  Mutex mu_;
  LogFile file_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;  // the last rotation failed and was reported
};

}  // namespace tolvo::platform
