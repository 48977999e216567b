// A bare TCP connection to 127.0.0.1 (from 127.0.0.1, or another loopback
// address given as `from`) for tests that must see an answer
// arrive piece by piece (server-sent events) or send what a normal client
// would not (chunked or oversized bodies, early hang-ups).
//
//   RawConnection c(port);
//   c.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
//   ASSERT_TRUE(c.readUntil(": connected\n\n"));
//   c.close();  // the viewer goes away
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvo::testing {

class RawConnection {
 public:
  // Aborts the test program when it cannot connect.
  explicit RawConnection(int port, const char* from = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view data);
  // Half-closes the connection: the server reads end of stream, and can
  // still answer.
  void finishSending();
  // Reads until everything received so far contains `text` or `timeout`
  // passes; true when it does.
  bool readUntil(std::string_view text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the server closes the connection or `timeout` passes; true
  // when it closed.
  bool readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything received so far.
  const std::string& received() const { return received_; }
  void close();

 private:
  // One read of whatever is there, waiting at most `timeout`; false on end
  // of stream or error.
  bool readSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  bool eof_ = false;
  std::string received_;
};

// A whole request in HTTP/1.1 chunked framing, `pieces` as its chunks.
std::string chunkedRequest(std::string_view method, std::string_view path,
                           std::initializer_list<std::string_view> pieces);

}  // namespace tolvo::testing
