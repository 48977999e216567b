// Log files: sizes as operators write them, and rotation at a size.
#include "platform/log_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/harness.hpp"

namespace tolvo::platform {
namespace {

using testing::TempDir;

TEST(ByteSize, ReadsCountsAndUnits) {
  const std::pair<const char*, std::uint64_t> good[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"64MiB", 64ULL << 20},
      {"64mib", 64ULL << 20},
      {"64M", 64ULL << 20},
      {" 64 MiB ", 64ULL << 20},
      {"512K", 512ULL << 10},
      {"512KiB", 512ULL << 10},
      {"500KB", 500000},
      {"10MB", 10000000},
      {"2G", 2ULL << 30},
      {"2GiB", 2ULL << 30},
      {"1GB", 1000000000},
      {"200B", 200},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& [text, want] : good) {
    auto got = parseByteSize(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  const char* bad[] = {
      "",
      "MiB",
      "-1",
      "1.5MiB",
      "64 MiB x",
      "64TiB",
      "64Mb/s",
      "0x10",
      "1e6",
      "64iB",
      "18446744073709551616",
      "17179869184GiB",
  };
  for (const char* text : bad) {
    auto got = parseByteSize(text);
    ASSERT_FALSE(got) << text << " read as " << *got;
    EXPECT_EQ(got.error().message(),
              fmt::format("invalid size \"{}\": want a byte count or a number with a unit (KiB, "
                          "MiB, GiB, KB, MB, GB), such as 64MiB",
                          text));
  }
}

std::unique_ptr<RotatingLog> openLog(const std::string& path, std::uint64_t maxBytes) {
  auto log = RotatingLog::open({.path = path, .mode = 0600, .maxBytes = maxBytes});
  EXPECT_TRUE(log) << log.error().message();
  return log ? std::move(*log) : nullptr;
}

std::set<std::string> names(const TempDir& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// Lines of ten bytes against a limit of thirty: a file fills up to the limit
// exactly, the line that would pass it starts the next file, and only the
// newest old file is kept.
TEST(RotatingLog, RotatesBeforeALineThatWouldPassTheLimit) {
  TempDir dir("rotate");
  auto log = openLog(dir.file("w.log"), 30);
  ASSERT_TRUE(log);
  const std::string big(44, 'B');  // 45 bytes with its line feed: a file of its own
  struct Step {
    std::string line;
    std::string current;
    std::string old;  // "-": no old file yet
  } steps[] = {
      {"line-0001", "line-0001\n", "-"},
      {"line-0002\n", "line-0001\nline-0002\n", "-"},
      {"line-0003", "line-0001\nline-0002\nline-0003\n", "-"},
      {"line-0004", "line-0004\n", "line-0001\nline-0002\nline-0003\n"},
      {"line-0005", "line-0004\nline-0005\n", "line-0001\nline-0002\nline-0003\n"},
      {"line-0006", "line-0004\nline-0005\nline-0006\n", "line-0001\nline-0002\nline-0003\n"},
      {"line-0007", "line-0007\n", "line-0004\nline-0005\nline-0006\n"},
      {big, big + "\n", "line-0007\n"},
      {"line-0008", "line-0008\n", big + "\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    log->log(s.line);
    EXPECT_EQ(dir.read("w.log"), s.current);
    if (s.old == "-") {
      EXPECT_FALSE(std::filesystem::exists(dir.file("w.log.1")));
    } else {
      EXPECT_EQ(dir.read("w.log.1"), s.old);
    }
  }
  EXPECT_EQ(names(dir), (std::set<std::string>{"w.log", "w.log.1"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("w.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The size is the file's own: what an earlier run left counts, and a limit
// of 0 never rotates.
TEST(RotatingLog, CountsWhatTheFileHeldAndZeroNeverRotates) {
  TempDir dir("rotate-start");
  const std::string earlier(100, 'e');
  dir.write("w.log", earlier);
  dir.write("w.log.1", "older\n");
  auto log = openLog(dir.file("w.log"), 50);
  ASSERT_TRUE(log);
  log->log("first of this run");
  EXPECT_EQ(dir.read("w.log.1"), earlier);
  EXPECT_EQ(dir.read("w.log"), "first of this run\n");

  auto unlimited = openLog(dir.file("u.log"), 0);
  ASSERT_TRUE(unlimited);
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    unlimited->log(fmt::format("line {}", i));
    want += fmt::format("line {}\n", i);
  }
  EXPECT_EQ(dir.read("u.log"), want);
  EXPECT_FALSE(std::filesystem::exists(dir.file("u.log.1")));
}

// Writers race each other across rotations: every line lands whole in one
// file or the other, once, and each writer's lines keep their order. The
// limit lets the lines of the whole run fit in the two files kept.
TEST(RotatingLog, ConcurrentWritersNeitherSplitNorLoseALine) {
  TempDir dir("rotate-threads");
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  constexpr std::size_t kLineSize = 40;  // with its line feed
  constexpr std::uint64_t kLimit = kThreads * kLines * kLineSize * 6 / 10;
  auto log = openLog(dir.file("w.log"), kLimit);
  ASSERT_TRUE(log);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = fmt::format("writer {} line {:05}", t, i);
        line.resize(kLineSize - 1, '.');
        log->log(line);
      }
    });
  }
  for (auto& w : writers) w.join();

  const std::string old = dir.read("w.log.1");
  const std::string current = dir.read("w.log");
  ASSERT_FALSE(old.empty());
  EXPECT_LE(old.size(), kLimit);
  EXPECT_LE(current.size(), kLimit);
  std::map<int, int> next;  // writer -> its next line
  for (std::size_t at = 0; at < old.size() + current.size(); at += kLineSize) {
    const std::string& file = at < old.size() ? old : current;
    const std::size_t offset = at < old.size() ? at : at - old.size();
    ASSERT_LE(offset + kLineSize, file.size());
    const std::string line = file.substr(offset, kLineSize);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line.back(), '\n') << line;
    ASSERT_EQ(line.find_first_not_of('.', 21), kLineSize - 1) << line;
    ASSERT_EQ(i, next[t]) << "writer " << t << " out of order or lost";
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "writer " << t;
}

// A rotation that cannot happen loses no line: they go on to the file as it
// is, the failure is told once, and the next line after the cause is gone
// rotates.
TEST(RotatingLog, AFailedRotationKeepsEveryLineAndIsReportedOnce) {
  TempDir dir("rotate-fail");
  dir.write("w.log.1/blocker", "x");  // a directory with content cannot be replaced by a file
  auto log = openLog(dir.file("w.log"), 20);
  ASSERT_TRUE(log);
  ::testing::internal::CaptureStderr();
  std::string want;
  for (int i = 0; i < 5; ++i) {
    log->log(fmt::format("line-{:04}", i));
    want += fmt::format("line-{:04}\n", i);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir.read("w.log"), want);
  const std::string warning = "warning: log file " + dir.file("w.log") + " not rotated: rename ";
  EXPECT_EQ(err.find(warning), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

  std::filesystem::remove_all(dir.file("w.log.1"));
  log->log("line-0005");
  EXPECT_EQ(dir.read("w.log.1"), want);
  EXPECT_EQ(dir.read("w.log"), "line-0005\n");
}

}  // namespace
}  // namespace tolvo::platform
