// File-system helpers: whole-file reads, directory creation, and atomic
// replacement of a file.
#pragma once

#include <sys/types.h>

#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/time.hpp"

namespace tolvo::platform {

// The whole content of a file. Errors read as Go's: "open <path>: no such file
// or directory".
Result<std::string> readFile(const std::string& path);
// The same, but a missing file is nullopt rather than an error.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

bool pathExists(const std::string& path);

// When the file's content last changed, with the file system's precision;
// nothing when it does not exist or cannot be looked at.
std::optional<Time> modifiedTime(const std::string& path);

// mkdir -p: creates path and any missing parents with mode (less the umask);
// directories that exist keep their mode. Error: "mkdir <dir>: <reason>".
Status makeDirs(const std::string& path, mode_t mode);

// The directory part of a path ("a/b/c" -> "a/b", "c" -> ".", "/c" -> "/").
std::string parentDir(std::string_view path);

struct AtomicWriteOptions {
  // Mode of a newly created file, less the umask, like open(2) applies it.
  mode_t mode = 0600;
  // Keep the mode of the file being replaced when it exists.
  bool keepExistingMode = true;
  // Name of the temporary sibling; empty picks a unique one next to the file.
  std::string tempPath;
};

// Replaces a file atomically: writes a temporary sibling in the same
// directory, syncs it, renames it over the file and syncs the directory. A
// reader sees the old content or the new, never a mix; any failure leaves the
// old file whole and removes the temporary. Not thread-safe per object.
class AtomicFile {
 public:
  static Result<AtomicFile> create(std::string path, AtomicWriteOptions options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary unless committed.
  ~AtomicFile();

  const std::string& tempPath() const { return tempPath_; }

  // Error: "write <temp>: <reason>".
  Status write(std::string_view data);
  // The pieces one after the other. Short ones are gathered into runs of
  // up to kPieceRun bytes in `scratch` and each run written at once: the
  // kernel copies one contiguous run into the page cache far faster than
  // thousands of short segments. A longer piece is written as it is. A
  // caller that writes often keeps `scratch` from call to call, so that it
  // costs no page faults. The same error.
  static constexpr std::size_t kPieceRun = 256 * 1024;
  Status writePieces(std::span<const std::string_view> pieces, std::string& scratch);
  // Syncs, closes and renames; error "rename <temp> <path>: <reason>" for the
  // rename, "sync <temp>: ..." or "close <temp>: ..." before it.
  Status commit();

 private:
  AtomicFile() = default;
  void abandon();

  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

// create + write + commit.
Status writeFileAtomic(const std::string& path, std::string_view data,
                       AtomicWriteOptions options = {});

// All of in. The process's own standard input is read through its
// descriptor, so a failure keeps its cause ("read /dev/stdin: is a
// directory"), which a stream would reduce to a flag.
Result<std::string> readInput(std::istream& in);

}  // namespace tolvo::platform
