// The connection: its answers and the writes that carry them, its time
// limits, and how it ends (refused, lingering, closed); and, on the server's
// side, accepting connections and sweeping their deadlines.
#include "platform/http_server_impl.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

namespace tolvo::platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto kLingerTime = 1s;
// One write may take this long.
constexpr auto kWriteTimeout = 30s;
// How often deadlines are looked at while connections are open.
constexpr auto kSweepInterval = 100ms;

std::string_view reasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason.starts_with("<")) return "Unknown";
  return {reason.data(), reason.size()};
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, end);
}

// Header text from a handler goes out only when it cannot end the field
// early or start another.
bool safeHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && !s.empty();
}

// A refusal written by the server itself; the connection closes after it.
std::string refusal(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      status, reasonPhrase(status), text.size(), text);
}

void appendStatusLineSlowly(std::string& out, int status) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
}

// Every answer starts with one of these: each is put together once.
void appendStatusLine(std::string& out, int status) {
  constexpr int kFirst = 100;
  constexpr int kLast = 599;
  static const std::vector<std::string> kLines = [] {
    std::vector<std::string> lines;
    lines.reserve(kLast - kFirst + 1);
    for (int s = kFirst; s <= kLast; ++s) appendStatusLineSlowly(lines.emplace_back(), s);
    return lines;
  }();
  if (status >= kFirst && status <= kLast) {
    out += kLines[static_cast<std::size_t>(status - kFirst)];
  } else {
    appendStatusLineSlowly(out, status);
  }
}

void appendHeaders(std::string& out, const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!safeHeaderText(name) || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

}  // namespace

std::string HttpServer::Impl::addressText(const sockaddr* addr, socklen_t len, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(addr, len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  port = std::atoi(service);
  return host;
}

void HttpServer::Impl::Connection::start() {
  ++server_.live;
  ++server_.perAddress[remoteAddr_];
  counted_ = true;
  beginRequest();
}

void HttpServer::Impl::Connection::refuse(int status, std::string_view text) {
  stopCounting();
  bodyHold_.reset();
  keepAlive_ = false;
  phase_ = Phase::Refusing;
  queueWrite(refusal(status, text), {}, [self = shared_from_this()](bool ok) {
    if (ok) {
      self->linger();
    } else {
      self->close();
    }
  });
}

void HttpServer::Impl::Connection::checkTime(Clock::time_point now) {
  switch (phase_) {
    case Phase::Waiting:
      if (now >= idleDeadline_) close();
      break;
    case Phase::BodyWait:
      if (now >= bodyWaitDeadline_) refuse(503, "server busy\n");
      break;
    case Phase::Head:
    case Phase::Body:
    case Phase::ToEnd:
      if (now >= requestDeadline_) {
        refuse(408, "request took too long\n");
      } else if (now >= readDeadline_) {
        close();
      }
      break;
    case Phase::Lingering:
      if (now >= lingerDeadline_) close();
      break;
    default:
      break;
  }
  if (writing_ && now >= writeDeadline_) close();
}

void HttpServer::Impl::Connection::close() {
  if (closed()) return;
  phase_ = Phase::Closed;
  stopCounting();
  bodyHold_.reset();
  // The stream's thread lets go of the socket before it closes (a send of
  // its own under way finishes first).
  if (channel_) channel_->end();
  ErrorCode ignored;
  socket_.close(ignored);
  auto self = shared_from_this();  // the list may hold the last reference
  server_.connections.erase(place_);
  // Every write still queued is told now, and lets go of what it holds
  // (its callback holds this connection). The one under way keeps its
  // buffers until its completion, which may never run once the loop has
  // stopped.
  std::vector<std::function<void(bool)>> told;
  for (Out& out : queue_) {
    if (out.done) told.push_back(std::move(out.done));
    out.done = nullptr;
  }
  auto first = queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0);
  queue_.erase(first, queue_.end());
  for (auto& done : told) done(false);
}

void HttpServer::Impl::Connection::answer(HttpAnswer&& a, std::shared_ptr<StreamChannel> channel) {
  if (channel) channel_ = channel;
  if (closed()) {
    if (channel) channel->end();
    return;
  }
  if (!channel) {
    writeAnswer(std::move(a));
    return;
  }
  std::string out;
  appendStatusLine(out, a.status);
  appendHeaders(out, a.headers);
  out += "Content-Type: ";
  out += a.contentType.empty() ? std::string_view("text/event-stream") : a.contentType;
  out += "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  keepAlive_ = false;
  phase_ = Phase::Streaming;
  queueWrite(std::move(out), {}, [self = shared_from_this(), channel](bool ok) {
    if (!ok) {
      self->close();
      return;
    }
    MutexLock lock(channel->mu);
    if (!channel->gone) channel->socket = self->socket_.native_handle();
  });
  // The client sends nothing more; a read that ends says it went away.
  buffer_.clear();
  if (!reading_) readMore();
}

void HttpServer::Impl::Connection::writeChunk(std::string chunk,
                                              const std::shared_ptr<StreamChannel>& channel) {
  auto done = [channel](bool ok) {
    MutexLock lock(channel->mu);
    channel->writing = false;
    if (!ok) channel->writeFailed = true;
    channel->cv.notifyAll();
  };
  if (closed()) {
    done(false);
    return;
  }
  queueWrite(std::move(chunk), {}, [self = shared_from_this(), done](bool ok) {
    done(ok);
    if (!ok) self->close();
  });
}

void HttpServer::Impl::Connection::finishStream() {
  if (closed()) return;
  queueWrite("0\r\n\r\n", {}, [self = shared_from_this()](bool ok) {
    if (ok) {
      self->linger();
    } else {
      self->close();
    }
  });
}

void HttpServer::Impl::Connection::writeAnswer(HttpAnswer&& a) {
  using namespace std::string_view_literals;  // appended without strlen()
  if (server_.stopping) keepAlive_ = false;
  // The head is built in place, no formatting, into the buffer the last
  // answer sent at once gave back: a kept-alive connection allocates it once.
  std::string out = std::move(headBuffer_);
  out.clear();
  out.reserve(160);
  appendStatusLine(out, a.status);
  appendHeaders(out, a.headers);
  std::string_view type = a.contentType;
  if (type.empty() && !a.body.empty()) type = "text/plain; charset=utf-8"sv;
  if (!type.empty()) {
    out += "Content-Type: "sv;
    out += type;
    out += "\r\n"sv;
  }
  bool noLength = a.status < 200 || a.status == 204 || a.status == 304;
  if (!noLength) {
    out += "Content-Length: "sv;
    appendNumber(out, a.body.size());
    out += "\r\n"sv;
  }
  if (!keepAlive_) {
    out += "Connection: close\r\n"sv;
  } else if (parser_ && parser_->version == 10) {
    out += "Connection: keep-alive\r\n"sv;
  }
  out += "\r\n"sv;
  if (head_ || noLength) a.body.clear();
  // A connection that closes after this answer holds no place of its
  // address or of the server any more: its client may open the next one
  // as soon as it has read the answer, before the write is seen to end.
  if (!keepAlive_) stopCounting();
  phase_ = Phase::Writing;
  if (queue_.empty() && !writing_) {
    Out now{std::move(out), std::move(a.body), nullptr, true};
    if (sendAtOnce(now)) {
      // Back before answerWritten(), which may answer the next request.
      headBuffer_ = std::move(now.head);
      answerWritten(true);
      return;
    }
    queue_.push_back(std::move(now));
    writeNext();
    return;
  }
  queueWrite(std::move(out), std::move(a.body), nullptr, true);
}

void HttpServer::Impl::Connection::answerWritten(bool ok) {
  if (!ok) {
    close();
  } else if (keepAlive_ && !server_.stopping) {
    beginRequest();
  } else {
    linger();
  }
}

void HttpServer::Impl::Connection::writeNext() {
  if (queue_.empty() || closed()) return;
  Out& out = queue_.front();
  if (out.answer && !out.tried && sendAtOnce(out)) {
    queue_.pop_front();
    answerWritten(true);
    if (!writing_) writeNext();
    return;
  }
  writing_ = true;
  writeDeadline_ = Clock::now() + kWriteTimeout;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out.head), asio::buffer(out.body)};
  asio::async_write(
      socket_, buffers,
      asio::bind_executor(server_.strand, [self = shared_from_this()](ErrorCode ec, std::size_t) {
        self->writing_ = false;
        Out done = std::move(self->queue_.front());
        self->queue_.pop_front();
        bool ok = !ec && !self->closed();
        if (done.done) done.done(ok);
        if (done.answer) self->answerWritten(ok);
        if (ok) self->writeNext();
      }));
}

// An answer nearly always fits the socket's buffer: sent here, it needs no
// write operation of the loop's and no second turn on the strand to learn
// that it is out. What the socket does not take goes the loop's way, and
// so does a failure, which that write then meets again.
bool HttpServer::Impl::Connection::sendAtOnce(Out& out) {
  out.tried = true;
  std::array<iovec, 2> parts{iovec{out.head.data(), out.head.size()},
                             iovec{out.body.data(), out.body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = out.body.empty() ? 1 : 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  auto n = static_cast<std::size_t>(sent);
  if (n == out.head.size() + out.body.size()) return true;
  std::size_t fromHead = std::min(n, out.head.size());
  out.head.erase(0, fromHead);
  out.body.erase(0, n - fromHead);
  return false;
}

// Answered and closing: stop sending, then drop what the client still
// sends for a moment before closing.
void HttpServer::Impl::Connection::linger() {
  if (closed()) return;
  stopCounting();
  phase_ = Phase::Lingering;
  lingerDeadline_ = Clock::now() + kLingerTime;
  ErrorCode ignored;
  socket_.shutdown(Tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  drained_ = 0;
  if (!reading_) readMore();
}

void HttpServer::Impl::startAccepting() {
  if (!acceptor || !acceptor->is_open()) return;
  acceptor->async_wait(Tcp::acceptor::wait_read, asio::bind_executor(strand, [this](ErrorCode ec) {
                         if (ec) {
                           if (ec != asio::error::operation_aborted && !stopping) {
                             acceptBroken = true;
                             finishStop();
                           }
                           return;
                         }
                         acceptReady();
                       }));
}

void HttpServer::Impl::acceptReady() {
  if (!acceptor || !acceptor->is_open()) return;
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: look again shortly rather than spin.
        auto retry = std::make_shared<asio::steady_timer>(loop, 100ms);
        retry->async_wait(asio::bind_executor(strand, [this, retry](ErrorCode ec) {
          if (!ec) startAccepting();
        }));
        return;
      }
      break;  // EAGAIN: all taken
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int remotePort = 0;
    std::string remote = addressText(reinterpret_cast<sockaddr*>(&addr), len, remotePort);
    Tcp::socket socket(loop);
    ErrorCode ec;
    socket.assign(addr.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto held = perAddress.find(remote);
    bool addressFull = held != perAddress.end() && held->second >= limits.connectionsPerAddress;
    auto c = std::make_shared<Connection>(*this, std::move(socket), std::move(remote), remotePort);
    c->setPlace(connections.insert(connections.end(), c));
    if (live >= limits.connections) {
      c->refuse(503, "too many connections\n");
    } else if (addressFull) {
      c->refuse(503, "too many connections from your address\n");
    } else {
      c->start();
    }
  }
  startSweeping();
  startAccepting();
}

HttpServer::Impl::BodyHold HttpServer::Impl::takeBody(std::size_t bytes) {
  // Only the strand adds to what is held, so what it reads stays true
  // until it adds; others only give back. A body larger than the whole
  // budget goes when nothing else is held, or it would never go.
  std::size_t held = bodyHeld.load();
  if (held != 0 && (held > limits.bodyBytes || bytes > limits.bodyBytes - held)) return {};
  bodyHeld += bytes;
  return {*this, bytes};
}

void HttpServer::Impl::releaseBody(std::size_t bytes) {
  bodyHeld -= bytes;
  // A server that stops lets its waiting connections go; so does one being
  // destroyed, whose strand must not be used any more.
  if (bodiesWaiting && !stopping) onStrand([this] { admitBodies(); });
}

void HttpServer::Impl::waitForBody(const std::shared_ptr<Connection>& c) {
  bodyWaiters.push_back(c);
  bodiesWaiting = true;
  // Room may have been given back between the refusal and the flag above,
  // by a thread that saw no one waiting.
  admitBodies();
}

void HttpServer::Impl::admitBodies() {
  while (!bodyWaiters.empty()) {
    auto c = bodyWaiters.front().lock();
    if (c && c->waitingForBody() && !c->readBody()) break;
    bodyWaiters.pop_front();
  }
  bodiesWaiting = !bodyWaiters.empty();
}

void HttpServer::Impl::startSweeping() {
  if (sweeping || connections.empty()) return;
  sweeping = true;
  sweepTimer.expires_after(kSweepInterval);
  sweepTimer.async_wait(asio::bind_executor(strand, [this](ErrorCode ec) {
    sweeping = false;
    if (ec) return;
    sweep();
    startSweeping();
  }));
}

void HttpServer::Impl::sweep() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
  for (const auto& c : all) c->checkTime(now);
}

void HttpServer::Impl::closeAll() {
  ErrorCode ignored;
  if (acceptor) acceptor->close(ignored);
  std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
  for (const auto& c : all) c->close();
  sweepTimer.cancel();
}

void HttpServer::Impl::closeIdle() {
  ErrorCode ignored;
  if (acceptor) acceptor->close(ignored);
  std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
  for (const auto& c : all) {
    if (c->idle()) {
      c->close();
    } else {
      c->closeAfterAnswer();
    }
  }
}

}  // namespace tolvo::platform
