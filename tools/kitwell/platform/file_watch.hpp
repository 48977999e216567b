// Wakes a reader when a file is written to, or when an entry of that name
// appears in its directory (created or renamed into place). Linux inotify
// underneath; callers keep a timed poll for where it cannot be had.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/errors.hpp"

namespace tolvo::platform {

class FileWatch {
 public:
  // Watches the directory of `path` and, when it exists, the file itself.
  // An Error when inotify cannot be set up (no descriptors, no watches left).
  static Result<std::unique_ptr<FileWatch>> open(const std::string& path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Waits up to `timeout` for a change to the file or an entry of its name;
  // true when one came. Changes to other entries of the directory are read
  // and ignored.
  bool wait(std::chrono::milliseconds timeout);

 private:
  FileWatch(int fd, std::string path, std::string name);
  void watchFile();

  int fd_ = -1;
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  std::string path_;
  std::string name_;
};

}  // namespace tolvo::platform
