/*
 * File helpers built on raw POSIX calls, so each failure keeps its errno text in the "op path:
 * reason" form. Reads open a descriptor and pass it to readAll, which closes it on every path.
 * AtomicFile binds one temporary to one target: create opens the temporary with the final mode,
 * write and writePieces append to it, and commit syncs, closes and renames it. abandon, run from
 * the destructor and from move-assignment, closes the descriptor and unlinks the temporary unless
 * the rename succeeded.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/text.hpp"

namespace tolvo::platform {
namespace {

// The process umask without changing it (umask(2) can only be read by
// setting it, which would race with other threads creating files).
mode_t currentUmask() {
  // The status file has a line such as "Umask:\t0027"; strtoul skips the tab after the
  // six-character label and reads base 8, giving 027.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  // Without procfs or without that line, 022 is assumed.
  return 022;
}

// The descriptor, or -errno.
int openForRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Returning -errno in the same int lets readFileIfExists test for -ENOENT without reading errno
  // a second time.
  return fd < 0 ? -errno : fd;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buf[65536];
  // Reads until read returns 0 and retries on EINTR. On any other error it closes the descriptor
  // first, because the caller handed it over.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failf("read {}: {}", path, errnoText(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Best effort: if the directory cannot be opened, the already finished rename is left unsynced and
// no error is raised.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems cannot sync a directory; the rename has happened, so
  // there is nothing better to do than go on.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const int fd = openForRead(path);
  if (fd < 0) return failf("open {}: {}", path, errnoText(-fd));
  return readAll(fd, path);
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  const int fd = openForRead(path);
  // Only ENOENT yields nullopt, and that includes a missing parent directory. Any other open
  // error, such as a permission error, is reported.
  if (fd == -ENOENT) return std::optional<std::string>();
  if (fd < 0) return failf("open {}: {}", path, errnoText(-fd));
  auto content = readAll(fd, path);
  if (!content) return fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<Time> modifiedTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Keeps the nanosecond part of the modification time, so precision is limited only by the file
  // system.
  return Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir : no such file or directory");
  std::size_t pos = 0;
  for (;;) {
    // Each pass cuts at the next slash after pos. "a/b/c" tries "a", then "a/b", then, once find
    // gives npos and substr takes everything, "a/b/c". Starting at pos+1 means "/x" is tried
    // directly, with no empty prefix.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix != "/") {
      if (::mkdir(prefix.c_str(), mode) < 0) {
        const int err = errno;
        struct stat st {};
        // EEXIST is accepted only when the existing entry is a directory; a file standing in the
        // way is reported as ENOTDIR.
        if (err != EEXIST) return failf("mkdir {}: {}", prefix, errnoText(err));
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return failf("mkdir {}: {}", prefix, errnoText(ENOTDIR));
        }
      }
    }
    if (pos == std::string::npos) return {};
  }
}

std::string parentDir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

Result<AtomicFile> AtomicFile::create(std::string path, AtomicWriteOptions options) {
  // The mode is masked the way open(2) would mask it: 0666 with umask 022 gives 0644. When
  // keepExistingMode is set and the target exists, its own permission bits win.
  mode_t mode = options.mode & ~currentUmask() & 07777;
  struct stat st {};
  if (options.keepExistingMode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  AtomicFile file;
  file.path_ = std::move(path);
  // mkostemp replaces XXXXXX inside pattern in place, so pattern then holds the real temporary
  // name.
  if (options.tempPath.empty()) {
    std::string pattern = file.path_ + ".tmp-XXXXXX";
    file.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    file.tempPath_ = pattern;
  } else {
    file.tempPath_ = options.tempPath;
    // A caller-named temporary is truncated, so leftovers from an earlier run are overwritten
    // rather than extended.
    file.fd_ = ::open(file.tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (file.fd_ < 0) {
    const int err = errno;
    file.tempPath_.clear();  // nothing of ours to remove
    return failf("open {}: {}",
                 options.tempPath.empty() ? file.path_ + ".tmp-XXXXXX" : options.tempPath,
                 errnoText(err));
  }
  // Set the final mode now, so the file never appears with looser bits.
  if (::fchmod(file.fd_, mode) < 0) return failf("chmod {}: {}", file.tempPath_, errnoText(errno));
  // The caller now owns the temporary. On the fchmod failure just above, file is dropped instead,
  // and its destructor closes and unlinks the temporary.
  return file;
}

// Starts empty (fd -1, no temporary) and reuses move-assignment, whose abandon() does nothing on
// an empty object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept { *this = std::move(other); }

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this == &other) return *this;
  // Releases whatever this object held first, unlinking its own uncommitted temporary.
  abandon();
  path_ = std::move(other.path_);
  // Leaves other with an empty temporary path and fd -1, so its destructor touches nothing.
  tempPath_ = std::exchange(other.tempPath_, std::string());
  fd_ = std::exchange(other.fd_, -1);
  committed_ = std::exchange(other.committed_, false);
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

// Repeat calls do nothing: after the first, fd is -1 and the path is empty. After commit,
// committed_ stops the unlink of a name that the rename has already moved.
void AtomicFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

Status AtomicFile::write(std::string_view data) {
  if (fd_ < 0) return failf("write {}: file already closed", tempPath_);
  // write may take only part of the data; the loop resumes after the bytes already written.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("write {}: {}", tempPath_, errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AtomicFile::writePieces(std::span<const std::string_view> pieces, std::string& scratch) {
  if (fd_ < 0) return failf("write {}: file already closed", tempPath_);
  scratch.clear();
  scratch.reserve(kPieceRun);
  for (const std::string_view piece : pieces) {
    // The gathered run is flushed before it would pass kPieceRun. With 4 KiB pieces, 64 fill the
    // 262144-byte run exactly, and the 65th triggers a flush.
    if (!scratch.empty() && scratch.size() + piece.size() > kPieceRun) {
      if (auto st = write(scratch); !st) return st;
      scratch.clear();
    }
    // When a piece is longer than a run, the check above has already flushed any gathered bytes,
    // so order on disk still matches the order in pieces.
    if (piece.size() > kPieceRun) {
      if (auto st = write(piece); !st) return st;
    } else {
      scratch += piece;
    }
  }
  // The final run is written even when empty, which costs no write call.
  Status st = write(scratch);
  scratch.clear();
  return st;
}

Status AtomicFile::commit() {
  if (fd_ < 0) return failf("commit {}: file already closed", tempPath_);
  // fsync comes before the rename, so the target name never points at data that is not yet on
  // disk.
  if (::fsync(fd_) < 0) return failf("sync {}: {}", tempPath_, errnoText(errno));
  // fd_ is cleared before close, so a failed close is not followed by a second close in abandon.
  // The temporary is still unlinked.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) < 0) return failf("close {}: {}", tempPath_, errnoText(errno));
  if (::rename(tempPath_.c_str(), path_.c_str()) < 0) {
    // The Rename kind tells callers that everything before the rename succeeded and the old file
    // is intact.
    return fail(Error(fmt::format("rename {} {}: {}", tempPath_, path_, errnoText(errno)),
                      ErrorKind::Rename));
  }
  // Set only after the rename succeeds; otherwise abandon would try to unlink the name that now
  // belongs to the target.
  committed_ = true;
  syncDirectory(parentDir(path_));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions options) {
  // If any step fails, file's destructor removes the temporary when this function returns.
  auto file = AtomicFile::create(path, std::move(options));
  if (!file) return fail(file.error());
  if (auto s = file->write(data); !s) return s;
  return file->commit();
}

Result<std::string> readInput(std::istream& in) {
  // Other streams are read through their buffer; a failure leaves only the bad flag, hence the
  // fixed message.
  if (&in != &std::cin) {
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail("read /dev/stdin: input/output error");
    return data;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    // Reads descriptor 0 until end of file, retrying on EINTR. Any other error keeps errno's text.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return failf("read /dev/stdin: {}", errnoText(errno));
    }
  }
}

}  // namespace tolvo::platform
