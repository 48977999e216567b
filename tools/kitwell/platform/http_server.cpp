// The server's public face: the request and answer helpers, binding, serve()
// and the two stops. The parts it drives live in http_server_*.cpp (see
// http_server_impl.hpp).
#include "platform/http_server.hpp"

#include "platform/http_server_impl.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

namespace tolvo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kMmapThreshold = 256 * 1024;

std::string lowerErrno(int err) {
  std::string text = std::strerror(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool HttpServerRequest::fromLoopback() const {
  in_addr v4{};
  if (inet_pton(AF_INET, remoteAddr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, remoteAddr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

HttpAnswer HttpAnswer::text(int status, std::string_view text) {
  HttpAnswer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.body.assign(text).push_back('\n');
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return a;
}

HttpAnswer HttpAnswer::empty(int status) {
  HttpAnswer a;
  a.status = status;
  return a;
}

void HttpServer::Impl::requestStop() {
  stopping = true;
  wakeStreams();
}

void HttpServer::Impl::finishStop() {
  closeAll();
  dropWaitingTurns();
  loop.stop();
  MutexLock lock(stateMu);
  stopDone = true;
  stateCv.notifyAll();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  // Writes to a socket whose peer has gone fail with EPIPE instead of
  // killing the process; the rest of the program relies on it too.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // Bodies and what handlers make of them are large, short-lived blocks
  // allocated on many threads. Past glibc's default, which rises to the
  // largest block freed so far, they come from the threads' heaps and stay
  // there once freed; a fixed threshold maps each one alone and gives it
  // back when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

HttpServer::~HttpServer() {
  stopNow();
  impl_->joinRunners();
  impl_->streamThreads.stopAndJoin();
}

void HttpServer::route(std::string path, HttpRoute route) {
  impl_->routes.insert_or_assign(std::move(path), std::move(route));
}

void HttpServer::fallback(HttpRoute route) { impl_->fallbackRoute = std::move(route); }

void HttpServer::observe(std::function<void(std::string_view, int)> observer) {
  impl_->observer = std::move(observer);
}

void HttpServer::setLimits(HttpServerLimits limits) {
  impl_->limits = limits;
  impl_->streamThreads.setCap(limits.connections);
}

Status HttpServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return failf("listen tcp {}:{}: lookup {}: {}", host, port, host, gai_strerror(rc));
  std::string cause = "bind: failed";
  int fd = -1;
  int family = AF_INET;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      cause = "socket: " + lowerErrno(errno);
      continue;
    }
    // SO_REUSEADDR only: with SO_REUSEPORT a second process could share
    // the port silently; a taken port must be an error.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      cause = "bind: " + lowerErrno(errno);
      ::close(s);
      continue;
    }
    if (::listen(s, SOMAXCONN) != 0) {
      cause = "listen: " + lowerErrno(errno);
      ::close(s);
      continue;
    }
    fd = s;
    family = ai->ai_family;
    break;
  }
  freeaddrinfo(found);
  if (fd < 0) return failf("listen tcp {}:{}: {}", host, port, cause);

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  int bound = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    Impl::addressText(reinterpret_cast<sockaddr*>(&local), len, bound);
  }
  ErrorCode ec;
  impl_->acceptor.emplace(impl_->loop);
  impl_->acceptor->assign(family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    impl_->acceptor.reset();
    return failf("listen tcp {}:{}: {}", host, port, ec.message());
  }
  impl_->host = host;
  impl_->port = bound;
  return {};
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::serve() {
  Impl& s = *impl_;
  if (s.port == 0 || !s.acceptor) return fail("serve: not bound");
  s.streamThreads.setCap(s.limits.connections);
  {
    MutexLock lock(s.stateMu);
    if (s.stopping) {
      ErrorCode ignored;
      s.acceptor->close(ignored);
      return {};
    }
    s.serving = true;
  }
  s.onStrand([&s] { s.startAccepting(); });
  bool running;
  {
    MutexLock lock(s.runnersMu);
    s.startRunnerLocked(true);
    running = s.liveRunners != 0;
  }
  if (!running) {
    MutexLock lock(s.stateMu);
    s.loopDone = true;
    s.stateCv.notifyAll();
    return failf("serving on {}:{}: no thread to run the server", s.host, s.port.load());
  }
  try {
    s.monitor = std::thread([&s] { s.runMonitor(); });
  } catch (const std::system_error&) {
    // Serving goes on; only a handler that blocks holds up the others.
  }
  MutexLock lock(s.stateMu);
  while (!s.stopDone && !s.loopDone) s.stateCv.wait(s.stateMu);
  if (s.acceptBroken && !s.stopping) {
    return failf("serving on {}:{}: accepting connections failed", s.host, s.port.load());
  }
  return {};
}

void HttpServer::stopNow() {
  Impl& s = *impl_;
  s.requestStop();
  s.streamThreads.dropQueued();
  MutexLock lock(s.stateMu);
  if (!s.serving) {
    ErrorCode ignored;
    if (s.acceptor) s.acceptor->close(ignored);
    s.stopDone = true;
    s.stateCv.notifyAll();
    return;
  }
  if (s.stopDone || s.loopDone) return;
  lock.unlock();
  s.onStrand([&s] { s.finishStop(); });
  // The port is free once this returns. A runner is free to close it
  // within a monitor tick even when every one is busy in a handler.
  lock.lock();
  auto deadline = Clock::now() + 10s;
  while (!s.stopDone && !s.loopDone && s.stateCv.waitUntil(s.stateMu, deadline)) {
  }
}

bool HttpServer::stopGraceful(std::chrono::milliseconds grace) {
  auto deadline = Clock::now() + grace;
  Impl& s = *impl_;
  s.requestStop();
  {
    MutexLock lock(s.stateMu);
    if (!s.serving) {
      ErrorCode ignored;
      if (s.acceptor) s.acceptor->close(ignored);
    } else if (!s.stopDone && !s.loopDone) {
      s.onStrand([&s] { s.closeIdle(); });
    }
  }
  // Handlers queued when the loop stopped never start; they are not waited
  // for. The queued ones are read first: one that starts counts as running
  // before it stops counting as queued.
  s.flightWaiting = true;
  MutexLock lock(s.flightMu);
  for (;;) {
    bool noneQueued = s.queuedHandlers == 0;
    if (s.runningHandlers == 0 && (noneQueued || s.loop.stopped())) return true;
    if (Clock::now() >= deadline) return false;
    s.flightCv.waitUntil(s.flightMu, std::min(deadline, Clock::now() + 50ms));
  }
}

}  // namespace tolvo::platform
