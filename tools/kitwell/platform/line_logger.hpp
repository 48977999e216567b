// The services' line logger: one write per line, optionally dated.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/errors.hpp"

namespace tolvo::platform {

// A line logger for services. Each line goes out in one write(2) under a
// mutex, so lines written by concurrent tasks never mix. A newline is added
// when the text does not end with one. With a date prefix, each line is led
// by logPrefix() of the moment it is written. Thread-safe; the descriptor is
// not owned.
class LineLogger {
 public:
  explicit LineLogger(int fd = 2, bool datePrefix = false) : fd_(fd), datePrefix_(datePrefix) {}
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  void log(std::string_view text) { write(text, datePrefix_); }
  // One line led by logPrefix(), whatever this logger's default.
  void logDated(std::string_view text) { write(text, true); }

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void write(std::string_view text, bool dated);

  std::mutex mu_;
  int fd_;
  bool datePrefix_;
};

// The process's one logger on standard error, shared by everything that
// writes lines there, so lines from different parts of a service never mix
// (the dispatcher dates its lines with logDated, the listener does not).
// Never destroyed: detached tasks may still report while the process exits.
LineLogger& stderrLogger();

// Writes all of data to fd, retrying on EINTR and short writes.
Status writeAll(int fd, std::string_view data);

}  // namespace tolvo::platform
