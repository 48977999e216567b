#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace tolvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After a body passes its limit, this much more is read and dropped so the
// connection stays usable; past that the rest is left unread and the
// connection is given up.
constexpr std::size_t kDrainBytes = 1024 * 1024;

constexpr time_t kReadTimeoutSec = 30;
constexpr time_t kWriteTimeoutSec = 30;
constexpr std::size_t kKeepAliveMaxCount = 1000;

// A refusal written by the server itself, outside cpp-httplib's answers; the
// connection closes after it.
std::string refusal(int status, std::string_view reason, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      status, reason, text.size(), text);
}

int pollOne(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  auto ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
  int rc = 0;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

std::string addressText(const sockaddr_storage& addr, socklen_t len, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  port = std::atoi(service);
  return host;
}

// The socket of one accepted connection as cpp-httplib reads and writes it,
// keeping the limits of HttpServerLimits: cpp-httplib bounds each header line
// but neither their number nor the time a request may take, so a client
// could make the server hold any amount of header text or a thread forever.
// Bytes are counted as cpp-httplib takes them, so the head of a request ends
// at its first empty line whatever the socket delivered with it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const HttpServerLimits& limits, std::chrono::milliseconds readTimeout,
                   std::chrono::milliseconds writeTimeout)
      : fd_(fd), limits_(limits), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  // Called before each request of the connection.
  void beginRequest() {
    inHead_ = true;
    headBytes_ = 0;
    headLines_ = 0;
    lineBytes_ = 0;
    deadline_ = Clock::now() + limits_.requestTime;
  }

  bool buffered() const { return pos_ < len_; }
  bool refused() const { return refused_; }

  // Writes `answer` in place of whatever cpp-httplib would say next, and
  // makes every later read fail and every later write vanish. What the
  // client still sends is read and dropped for a moment, so that closing
  // does not reset the connection before the client has read the answer.
  void refuse(const std::string& answer) {
    if (refused_) return;
    refused_ = true;
    std::string_view rest = answer;
    while (!rest.empty() && pollOne(fd_, POLLOUT, writeTimeout_) > 0) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd_, SHUT_WR);
    auto until = Clock::now() + std::chrono::seconds(1);
    std::size_t drained = 0;
    while (drained < kDrainBytes && Clock::now() < until) {
      if (pollOne(fd_, POLLIN,
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())) <=
          0) {
        break;
      }
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }

  bool is_readable() const override {
    if (refused_) return false;
    return buffered() || pollOne(fd_, POLLIN, readTimeout_) > 0;
  }

  bool is_writable() const override {
    if (refused_ || pollOne(fd_, POLLOUT, writeTimeout_) <= 0) return false;
    // Writable is also what a socket whose peer has gone says: look for the
    // end of stream without taking anything.
    if (pollOne(fd_, POLLIN, std::chrono::milliseconds(0)) <= 0) return true;
    char c = 0;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (refused_) return -1;
    if (!buffered() && !fill()) return -1;
    std::size_t n = std::min(size, len_ - pos_);
    if (inHead_ && !countHead(n)) {
      refuse(refusal(431, "Request Header Fields Too Large", "request header fields too large\n"));
      return -1;
    }
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (refused_) return static_cast<ssize_t>(size);
    if (pollOne(fd_, POLLOUT, writeTimeout_) <= 0) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = addressText(addr, len, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = addressText(addr, len, port);
    }
  }

  int socket() const override { return fd_; }

 private:
  bool fill() {
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    bool deadlineFirst = remaining <= readTimeout_;
    int ready = pollOne(fd_, POLLIN, std::min(remaining, readTimeout_));
    if (ready <= 0) {
      if (ready == 0 && deadlineFirst) {
        refuse(refusal(408, "Request Timeout", "request took too long\n"));
      }
      return false;
    }
    ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  // Counts the next `n` bytes of the head (cutting `n` where the head
  // ends); false when they pass a limit.
  bool countHead(std::size_t& n) {
    for (std::size_t i = 0; i < n; ++i) {
      char c = buffer_[pos_ + i];
      ++headBytes_;
      ++lineBytes_;
      if (c == '\n') {
        if (lineBytes_ <= 2 && headLines_ > 0) {
          inHead_ = false;
          n = i + 1;
          return true;
        }
        ++headLines_;
        lineBytes_ = 0;
      }
      if (headBytes_ > limits_.headerBytes || headLines_ > limits_.headerLines + 1) return false;
    }
    return true;
  }

  int fd_;
  const HttpServerLimits& limits_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_;
  std::array<char, 4096> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool refused_ = false;
  bool inHead_ = true;
  std::size_t headBytes_ = 0;
  std::size_t headLines_ = 0;  // the request line included
  std::size_t lineBytes_ = 0;
  Clock::time_point deadline_{};
};

// Set in the accept thread while it refuses a connection beyond the cap.
thread_local bool refuseConnection = false;

// cpp-httplib with its connection handling replaced (its per-connection
// function is virtual) so that every accepted socket is read through a
// ConnectionStream, is closed on exec, and can be refused.
class GuardedServer final : public httplib::Server {
 public:
  HttpServerLimits limits{};

 private:
  bool process_and_close_socket(socket_t sock) override {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    auto ms = [](time_t sec, time_t usec) {
      return std::chrono::milliseconds(sec * 1000 + usec / 1000);
    };
    ConnectionStream strm(sock, limits, ms(read_timeout_sec_, read_timeout_usec_),
                          ms(write_timeout_sec_, write_timeout_usec_));
    if (refuseConnection) {
      strm.refuse(refusal(503, "Service Unavailable", "too many connections\n"));
    } else {
      for (std::size_t left = keep_alive_max_count_; left > 0 && nextRequest(strm); --left) {
        strm.beginRequest();
        bool closed = false;
        bool ok = process_request(strm, left == 1 || !is_running(), closed, nullptr);
        if (!ok || closed || strm.refused()) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // Waits up to the keep-alive time for the next request to begin; a stop
  // of the server ends the wait.
  bool nextRequest(const ConnectionStream& strm) const {
    if (strm.buffered()) return true;
    auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (Clock::now() < until) {
      int ready = pollOne(strm.socket(), POLLIN, std::chrono::milliseconds(100));
      if (ready != 0) return ready > 0;
      if (!is_running()) return false;
    }
    return false;
  }
};

// One thread per connection, tracked so that a graceful stop can wait for
// them with a deadline and the destructor can join them all.
class ConnectionThreads {
 public:
  ~ConnectionThreads() { joinAll(); }

  // False, starting nothing, when `cap` connections are running already.
  bool start(std::function<void()> fn, std::size_t cap) {
    std::unique_lock lock(mu_);
    reapLocked();
    if (active_ >= cap) return false;
    auto it = entries_.emplace(entries_.end());
    ++active_;
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      // The new thread's finish() waits for mu_, so `it->thread` is set
      // before anyone can see the entry as done.
      it->thread = std::thread([this, it, task] {
        (*task)();
        finish(it);
      });
    } catch (const std::system_error&) {
      --active_;
      entries_.erase(it);
      lock.unlock();
      (*task)();  // no thread to spare: serve this connection in the accept loop
    }
    return true;
  }

  // True when no connection thread is left running before `deadline`.
  bool waitIdle(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return active_ == 0; });
  }

  void joinAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
    reapLocked();
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };

  void finish(std::list<Entry>::iterator it) {
    std::lock_guard lock(mu_);
    it->done = true;
    --active_;
    cv_.notify_all();
  }

  void reapLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it has set `done` and is returning
      it = entries_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;  // guarded by mu_
  std::size_t active_ = 0;    // guarded by mu_
};

class PerConnectionQueue final : public httplib::TaskQueue {
 public:
  PerConnectionQueue(ConnectionThreads& threads, std::size_t cap) : threads_(threads), cap_(cap) {}
  void enqueue(std::function<void()> fn) override {
    if (threads_.start(fn, cap_)) return;
    // The refusal is short and written to a fresh socket, so the accept
    // loop can afford to write it itself.
    refuseConnection = true;
    fn();
    refuseConnection = false;
  }
  // listen returns at once; HttpServer decides how long to wait for connections.
  void shutdown() override {}

 private:
  ConnectionThreads& threads_;
  std::size_t cap_;
};

struct BodyRead {
  std::string body;
  bool cut = false;
  bool tooLarge = false;
  bool failed = false;
};

// cpp-httplib checks its payload limit only against Content-Length, so the
// route's limit is kept here, for chunked and unframed bodies alike.
BodyRead readBody(const httplib::ContentReader& reader, const httplib::Response& res,
                  BodyLimit limit) {
  BodyRead out;
  std::size_t total = 0;
  bool gaveUp = false;
  bool ok = reader([&](const char* data, std::size_t len) {
    if (out.body.size() < limit.bytes) {
      out.body.append(data, std::min(len, limit.bytes - out.body.size()));
    }
    total += len;
    if (total > limit.bytes) (limit.mode == BodyLimit::Mode::Cut ? out.cut : out.tooLarge) = true;
    if (total > limit.bytes + kDrainBytes) {
      gaveUp = true;
      return false;
    }
    return true;
  });
  if (!ok && !gaveUp) {
    // 413 here is cpp-httplib's own refusal of a Content-Length above the
    // server-wide limit; anything else is a read error.
    if (res.status == 413) {
      out.tooLarge = true;
    } else {
      out.failed = true;
    }
  }
  if (out.tooLarge) out.body.clear();
  return out;
}

HttpHeaders toHeaders(const httplib::Headers& in) {
  HttpHeaders out;
  out.reserve(in.size());
  for (const auto& [k, v] : in) out.emplace_back(k, v);
  return out;
}

class SinkStream final : public HttpStream {
 public:
  SinkStream(httplib::DataSink& sink, const std::atomic<bool>& stopping, std::mutex& mu,
             std::condition_variable& cv)
      : sink_(sink), stopping_(stopping), mu_(mu), cv_(cv) {}

  bool write(std::string_view data) override {
    if (!open()) return false;
    if (data.empty()) return true;
    if (!sink_.write(data.data(), data.size())) failed_ = true;
    return !failed_;
  }

  bool open() const override { return !failed_ && !stopping_ && sink_.is_writable(); }

  bool wait(std::chrono::milliseconds d) override {
    // A gone client is only seen by asking the socket, so look every 100ms;
    // a stop wakes the wait at once.
    auto deadline = Clock::now() + d;
    for (;;) {
      if (!open()) return false;
      auto now = Clock::now();
      if (now >= deadline) return true;
      auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, slice, [&] { return stopping_.load(); });
    }
  }

  bool failed() const { return failed_; }

 private:
  httplib::DataSink& sink_;
  const std::atomic<bool>& stopping_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool failed_ = false;
};

std::string lowerErrno(int err) {
  std::string text = std::strerror(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// cpp-httplib reports a failed bind as a bare false; repeat the bind on a
// socket of our own to learn why.
std::string bindFailureCause(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::string("lookup ") + host + ": " + gai_strerror(rc);
  std::string cause = "bind: failed";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      cause = "socket: " + lowerErrno(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      cause = "bind: " + lowerErrno(errno);
    } else if (::listen(fd, 1) != 0) {
      cause = "listen: " + lowerErrno(errno);
    }
    ::close(fd);
    break;
  }
  freeaddrinfo(found);
  return cause;
}

// The peer of a connected socket as "address|port" (the text cpp-httplib
// gives as remote_addr), or empty when `fd` is not a socket connected
// through local port `port`.
std::string peerOfConnection(int fd, int port) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  int localPort = 0;
  if (local.ss_family == AF_INET) {
    localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  } else if (local.ss_family == AF_INET6) {
    localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  if (localPort != port) return {};
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return std::string(host) + "|" + service;
}

// cpp-httplib offers no way to close the connections it accepted: an idle
// kept-alive one waits out its keep-alive time, a half-sent request its read
// time limit. Find them among the process's descriptors and shut them down.
// Each descriptor is duplicated before it is looked at, so a number that is
// closed and reused meanwhile is judged by what it now is: any socket
// connected through our port is one of ours.
void shutDownConnections(int port, const std::set<std::string>& spare, int how) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd == ::dirfd(dir)) continue;
    int dup = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) continue;
    std::string peer = peerOfConnection(dup, port);
    if (!peer.empty() && !spare.contains(peer)) ::shutdown(dup, how);
    ::close(dup);
  }
  ::closedir(dir);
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

struct HttpServer::Impl {
  enum ServeState { KIdle, KEntering, KReturned };

  GuardedServer server;
  std::unordered_map<std::string, HttpRoute> routes;
  std::optional<HttpRoute> fallbackRoute;
  std::function<void(std::string_view, int)> observer;
  ConnectionThreads threads;

  std::atomic<bool> stopping{false};
  std::mutex stopMu;  // only pairs with stopCv
  std::condition_variable stopCv;
  std::atomic<int> serveState{KIdle};

  std::atomic<int> listenFd{-1};
  std::atomic<int> port{0};

  // Peers ("address|port") whose request is being handled or answered; a
  // graceful stop leaves their connections alone.
  std::mutex activeMu;
  std::map<std::string, int> active;  // guarded by activeMu

  static std::string peerKey(const httplib::Request& req) {
    return req.remote_addr + "|" + std::to_string(req.remote_port);
  }
  std::string host;

  Impl() {
    // cpp-httplib's default adds SO_REUSEPORT, which lets a second process
    // share the port silently; a taken port must be an error instead.
    server.set_socket_options([this](int fd) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      listenFd = fd;
    });
    server.new_task_queue = [this] {
      return new PerConnectionQueue(threads, server.limits.connections);
    };
    server.set_tcp_nodelay(true);
    server.set_read_timeout(kReadTimeoutSec, 0);
    server.set_write_timeout(kWriteTimeoutSec, 0);
    server.set_keep_alive_max_count(kKeepAliveMaxCount);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res = httplib::Response();
          res.status = 500;
          res.set_content("internal server error\n", "text/plain; charset=utf-8");
        });

    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      dispatch(req, res, nullptr);
      observed(req, res);
    };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      dispatch(req, res, &reader);
      observed(req, res);
    };
    // cpp-httplib calls its logger once an answer has been written.
    server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(activeMu);
      auto it = active.find(peerKey(req));
      if (it != active.end() && --it->second <= 0) active.erase(it);
    });
    server.Get(".*", plain);  // GET and HEAD
    server.Options(".*", plain);
    server.Post(".*", withBody);
    server.Put(".*", withBody);
    server.Patch(".*", withBody);
    server.Delete(".*", withBody);
  }

  void observed(const httplib::Request& req, const httplib::Response& res) {
    if (observer)
      observer(routes.contains(req.path) ? std::string_view(req.path) : "other", res.status);
  }

  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
    {
      // Until its answer is written (see the logger) the connection is busy.
      std::lock_guard lock(activeMu);
      ++active[peerKey(req)];
    }
    auto found = routes.find(req.path);
    if (found == routes.end() && !fallbackRoute) {
      if (reader) readBody(*reader, res, BodyLimit::cut(0));
      apply(HttpAnswer::text(404, "404 page not found"), res);
      return;
    }
    const HttpRoute& route = found != routes.end() ? found->second : *fallbackRoute;
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), req.method) == route.methods.end()) {
      if (reader) readBody(*reader, res, BodyLimit::cut(0));
      apply(HttpAnswer::text(405, route.methodNotAllowedText), res);
      return;
    }

    HttpServerRequest in;
    if (reader) {
      BodyRead body = readBody(*reader, res, route.body);
      if (body.tooLarge) {
        apply(HttpAnswer::text(413, "request body too large"), res);
        return;
      }
      in.body = std::move(body.body);
      in.bodyCut = body.cut;
      in.bodyReadFailed = body.failed;
    }
    in.method = req.method;
    in.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) in.query = req.target.substr(q + 1);
    in.headers = toHeaders(req.headers);
    in.remoteAddr = req.remote_addr;
    in.remotePort = req.remote_port;

    HttpAnswer answer;
    try {
      answer = route.handler(in);
    } catch (...) {
      answer = HttpAnswer::text(500, "internal server error");
    }
    apply(std::move(answer), res);
  }

  void apply(HttpAnswer answer, httplib::Response& res) {
    res = httplib::Response();
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.stream) {
      std::string type = answer.contentType.empty() ? "text/event-stream" : answer.contentType;
      res.set_chunked_content_provider(
          type, [this, fn = std::move(answer.stream)](std::size_t, httplib::DataSink& sink) {
            SinkStream stream(sink, stopping, stopMu, stopCv);
            fn(stream);
            if (stream.failed() || !sink.is_writable()) return false;
            sink.done();
            return true;
          });
      return;
    }
    std::string type = answer.contentType;
    if (type.empty() && !answer.body.empty()) type = "text/plain; charset=utf-8";
    if (!type.empty()) res.set_header("Content-Type", type);
    res.body = std::move(answer.body);
  }

  void requestStop() {
    stopping = true;
    {
      std::lock_guard lock(stopMu);
      stopCv.notify_all();
    }
    // cpp-httplib's stop() does nothing until listening has begun; when
    // serve() is on its way there, wait for that moment.
    for (;;) {
      if (server.is_running()) {
        server.stop();
        return;
      }
      if (serveState != KEntering) return;  // serve() not called, or done, or sees `stopping`
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Closes every connection at once, requests in progress included.
  void closeAllConnections() {
    if (port > 0) shutDownConnections(port, {}, SHUT_RDWR);
  }

  // Ends the connections that wait for a next request (or are still sending
  // one): their read sees the end of the stream and they close. Only the
  // reading side is shut, but cpp-httplib then takes the peer for gone and
  // writes nothing more, so connections with an answer still to be written
  // are spared.
  void closeIdleConnections() {
    if (port == 0) return;
    std::set<std::string> spare;
    {
      std::lock_guard lock(activeMu);
      for (const auto& [peer, count] : active) spare.insert(peer);
    }
    shutDownConnections(port, spare, SHUT_RD);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  impl_->requestStop();
  impl_->closeAllConnections();
  impl_->threads.joinAll();
  // Bound but never served: cpp-httplib would leave the socket open.
  if (impl_->serveState == Impl::KIdle && impl_->listenFd >= 0) ::close(impl_->listenFd);
}

void HttpServer::route(std::string path, HttpRoute route) {
  impl_->routes.insert_or_assign(std::move(path), std::move(route));
}

void HttpServer::fallback(HttpRoute route) { impl_->fallbackRoute = std::move(route); }

void HttpServer::observe(std::function<void(std::string_view, int)> observer) {
  impl_->observer = std::move(observer);
}

void HttpServer::setLimits(HttpServerLimits limits) { impl_->server.limits = limits; }

Status HttpServer::bind(const std::string& host, int port) {
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    return failf("listen tcp {}:{}: {}", host, port, bindFailureCause(host, port));
  }
  // cpp-httplib listens with a backlog of 5: a burst of connections would
  // wait for SYN retransmits. listen() again only resizes the queue.
  if (impl_->listenFd >= 0) ::listen(impl_->listenFd, SOMAXCONN);
  impl_->host = host;
  impl_->port = bound;
  return {};
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::serve() {
  if (impl_->port == 0) return fail("serve: not bound");
  // Bodies above every route's limit (plus what is drained) are refused by
  // cpp-httplib itself when they announce their length.
  std::size_t largest = 0;
  for (const auto& [path, r] : impl_->routes) largest = std::max(largest, r.body.bytes);
  if (impl_->fallbackRoute) largest = std::max(largest, impl_->fallbackRoute->body.bytes);
  impl_->server.set_payload_max_length(largest + kDrainBytes);

  impl_->serveState = Impl::KEntering;
  if (impl_->stopping) {
    impl_->serveState = Impl::KReturned;
    if (impl_->listenFd >= 0) ::close(impl_->listenFd.exchange(-1));
    return {};
  }
  bool ok = impl_->server.listen_after_bind();
  impl_->serveState = Impl::KReturned;
  if (!ok && !impl_->stopping) {
    return failf("serving on {}:{}: accepting connections failed", impl_->host, impl_->port);
  }
  return {};
}

void HttpServer::stopNow() {
  impl_->requestStop();
  impl_->closeAllConnections();
}

bool HttpServer::stopGraceful(std::chrono::milliseconds grace) {
  auto deadline = Clock::now() + grace;
  impl_->requestStop();
  // A connection can turn idle after a look at it (its request just done),
  // so look again until all are gone or time is up.
  for (;;) {
    impl_->closeIdleConnections();
    auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    if (impl_->threads.waitIdle(next)) return true;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace tolvo::platform
