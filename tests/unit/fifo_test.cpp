/*
 * Tests writeFifoMessage against a named pipe made fresh in a temporary directory for each test.
 * With no reader the call fails at once instead of waiting. With a reader open, each message
 * arrives whole and in order. When a message is larger than the pipe holds at one time, the call
 * waits until the reader drains it. A reader that closes mid-write becomes an error result rather
 * than a signal that ends the process.
 */
#include "platform/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FifoTest : public ::testing::Test {
 protected:
  // Each test gets its own FIFO at mode 0600; the ASSERT in SetUp stops the test if it cannot be
  // made.
  void SetUp() override { ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0); }

  // A blocking reader; opening without O_NONBLOCK would wait for a writer.
  int openReader() const {
    const int fd = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK);
    // Clearing every file status flag drops O_NONBLOCK, so later reads wait for data instead of
    // returning early with nothing written yet.
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    return fd;
  }

  // Reads until end of file or until want bytes arrived.
  static std::string readUpTo(int fd, std::size_t want) {
    std::string got;
    char buf[8192];
    while (got.size() < want) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero means every writer has closed and a negative value is an error; either ends the loop
      // with whatever arrived so far.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  testing::TempDir temp_{"tolvo-fifo"};
  const std::string dir_ = temp_.path();
  const std::string pipe_ = temp_.file("events");
};

TEST_F(FifoTest, NoReaderFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  Status s = writeFifoMessage(pipe_, "{\"type\":\"user\"}\n");
  ASSERT_FALSE(s);
  // Opening a FIFO for writing with no reader gives ENXIO, shown with the path; the one-second
  // bound shows the open did not block.
  EXPECT_EQ(s.error().message(), "open " + pipe_ + ": no such device or address");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  Status missing = writeFifoMessage(dir_ + "/absent", "x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/absent: no such file or directory");
  // A path that does not exist is not created as a regular file by the failed write.
  EXPECT_FALSE(fs::exists(dir_ + "/absent"));
}

TEST_F(FifoTest, ReaderGetsWholeMessages) {
  const int reader = openReader();
  ASSERT_GE(reader, 0);
  const std::string first(3000, 'a');
  const std::string second = "second line\n";
  ASSERT_TRUE(writeFifoMessage(pipe_, first));
  ASSERT_TRUE(writeFifoMessage(pipe_, second));
  // The reader is opened before both writes, so both messages wait in the pipe and come out
  // concatenated in order.
  EXPECT_EQ(readUpTo(reader, first.size() + second.size()), first + second);
  ::close(reader);
}

TEST_F(FifoTest, FullPipeMakesTheWriteWaitForTheReader) {
  const int reader = openReader();
  ASSERT_GE(reader, 0);
  // Larger than the pipe's buffer: a non-blocking write would stop part way.
  const std::string message(512 * 1024, 'm');
  auto writer = std::async(std::launch::async, [&] { return writeFifoMessage(pipe_, message); });
  // After 200 ms the writer is still inside the call, because nothing has read from the pipe yet.
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(readUpTo(reader, message.size()), message);
  // Once the reader has taken all 512 KiB, the call returns success well within five seconds.
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  ::close(reader);
}

TEST_F(FifoTest, ReaderLeavingMidWriteIsAnErrorNotASignal) {
  const int reader = openReader();
  ASSERT_GE(reader, 0);
  const std::string message(512 * 1024, 'm');
  auto writer = std::async(std::launch::async, [&] { return writeFifoMessage(pipe_, message); });
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  // The reader takes about a thousand bytes and closes, leaving the writer with no reader; the
  // write must fail with the EPIPE text, and the test process must survive.
  readUpTo(reader, 1000);
  ::close(reader);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  Status s = writer.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write " + pipe_ + ": broken pipe");
}

}  // namespace
}  // namespace tolvo::platform
