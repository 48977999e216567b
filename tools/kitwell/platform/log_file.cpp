/*
 * Opens log files for appending, can point descriptor 1 at them, parses sizes as operators write
 * them, and rotates a file by renaming it aside. RotatingLog::log takes its mutex, asks due()
 * whether the next line would overflow, lets rotate() swap in a fresh LogFile, then writes the
 * line. failing_ remembers a reported failure so the warning appears once per run of failures.
 */
#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/line_logger.hpp"
#include "platform/quote.hpp"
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

// Leaving the source at -1 means only one of the two objects ever closes the descriptor.
LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    // Closing first releases the descriptor this object held, which would otherwise stay open once
    // overwritten.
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

Result<std::uint64_t> parseByteSize(std::string_view text) {
  const auto refuse = [text] {
    return failf(
        "invalid size {}: want a byte count or a number with a unit (KiB, MiB, GiB, KB, "
        "MB, GB), such as 64MiB",
        quote(text));
  };
  std::string_view rest = trimSpace(text);
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(rest[digits] - '0');
    // Checked before multiplying: n * 10 + digit stays within 64 bits exactly when n <= (max -
    // digit) / 10.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return refuse();
    n = n * 10 + digit;
  }
  if (digits == 0) return refuse();
  // Whatever follows the digits, leading blanks dropped and lowercased, must equal one unit name;
  // for "64 MiB" n is 64 and the unit "mib", giving 64 * 1048576 = 67108864.
  std::string unit(trimLeftSpace(rest.substr(digits)));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Unit {
    std::string_view name;
    std::uint64_t factor;
  };
  // The empty name accepts a bare number; anything else, such as "64x" or "1.5G", matches no entry
  // and is refused.
  static constexpr Unit kUnits[] = {
      {"", 1},
      {"b", 1},
      {"k", 1ULL << 10},
      {"kib", 1ULL << 10},
      {"kb", 1000},
      {"m", 1ULL << 20},
      {"mib", 1ULL << 20},
      {"mb", 1000 * 1000},
      {"g", 1ULL << 30},
      {"gib", 1ULL << 30},
      {"gb", 1000 * 1000 * 1000},
  };
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    if (n > std::numeric_limits<std::uint64_t>::max() / u.factor) return refuse();
    return n * u.factor;
  }
  return refuse();
}

Result<std::unique_ptr<RotatingLog>> RotatingLog::open(Options options) {
  auto file = LogFile::openAppend(options.path, options.mode);
  if (!file) return fail(file.error());
  if (options.asStandardOutput) {
    if (auto redirected = file->becomeStandardOutput(); !redirected)
      return fail(redirected.error());
  }
  return std::unique_ptr<RotatingLog>(new RotatingLog(std::move(options), std::move(*file)));
}

void RotatingLog::log(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock lock(mu_);
  if (due(line.size())) {
    if (auto rotated = rotate(); !rotated) {
      // Only the first failure of a run is reported; a later success clears failing_ so the next
      // failure is reported again.
      if (!failing_) {
        stderrLogger().log(fmt::format("warning: log file {} not rotated: {}\n", options_.path,
                                       rotated.error().message()));
      }
      failing_ = true;
    } else {
      failing_ = false;
    }
  }
  (void)writeAll(file_.fd(), line);
}

bool RotatingLog::due(std::size_t lineSize) {
  if (options_.maxBytes == 0) return false;
  // Asked of the file rather than counted: it may have held lines before
  // this process, or been emptied by the operator since.
  struct stat st {};
  if (::fstat(file_.fd(), &st) != 0 || st.st_size <= 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Testing size > maxBytes first keeps the subtraction from wrapping. With a limit of 100, a
  // 90-byte file and a 20-byte line, 20 > 10, so a rotation is due. An empty file is never due,
  // which is how an oversized line gets a file to itself.
  return size > options_.maxBytes || lineSize > options_.maxBytes - size;
}

Status RotatingLog::rotate() {
  const std::string& path = options_.path;
  const std::string old = path + ".1";
  if (::rename(path.c_str(), old.c_str()) != 0) {
    return failf("rename {} {}: {}", path, old, errnoText(errno));
  }
  auto fresh = LogFile::openAppend(path, options_.mode);
  if (!fresh) {
    // Lines go on to the file readers follow by name, unrotated, rather than
    // to one nobody watches.
    (void)::rename(old.c_str(), path.c_str());
    return fail(fresh.error());
  }
  // Even when descriptor 1 cannot follow, the lines do.
  Status redirected = options_.asStandardOutput ? fresh->becomeStandardOutput() : Status{};
  file_ = std::move(*fresh);
  return redirected;
}

}  // namespace tolvo::platform
