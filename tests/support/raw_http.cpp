/*
 * Drives a plain loopback TCP socket for HTTP tests. The constructor connects, optionally from a
 * chosen local address, or aborts; send writes everything; the read methods loop over readSome,
 * which appends to received_ and records end of stream in eof_. chunkedRequest builds request text
 * to pass to send.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tolvo::testing {

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(int port, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding before connect fixes the source address; from must be a dotted IPv4 literal for
  // inet_pton.
  if (fd_ >= 0 && from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "raw connection from %s failed\n", from);
      std::abort();
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "raw connection to 127.0.0.1:%d failed\n", port);
    std::abort();
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer hang-up an error return instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::finishSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::readSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  // Negative timeouts are clamped to 0, which makes poll return at once.
  int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
  // A poll timeout counts as success with nothing read, so callers keep looping until their own
  // deadline; only a poll error gives false.
  if (ready <= 0) return ready == 0;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // recv returning 0 is the peer closing; errors are folded into the same end-of-stream state.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  received_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool RawConnection::readUntil(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (received_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A false readSome means end of stream or error, so the buffer is checked once more before
    // giving up.
    if (left.count() <= 0 || !readSome(left)) return received_.find(text) != std::string::npos;
  }
  return true;
}

bool RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A closed connection sets eof_ and returns true; a poll error leaves it unset and returns
    // false.
    if (!readSome(left)) return eof_;
  }
  return true;
}

std::string chunkedRequest(std::string_view method, std::string_view path,
                           std::initializer_list<std::string_view> pieces) {
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", method, path);
  for (std::string_view piece : pieces) {
    // Empty pieces are skipped because a zero-size chunk would end the body early.
    if (piece.empty()) continue;
    // Chunk sizes are hexadecimal, e.g. a 26-byte piece gets the size line "1a".
    out += fmt::format("{:x}\r\n", piece.size());
    out.append(piece);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace tolvo::testing
