#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// One thread per connection, tracked so that a graceful stop can wait for
// them with a deadline and the destructor can join them all.
class ConnectionThreads {
 public:
  ~ConnectionThreads() { joinAll(); }

  void start(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    reapLocked();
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
  explicit PerConnectionQueue(ConnectionThreads& threads) : threads_(threads) {}
  void enqueue(std::function<void()> fn) override { threads_.start(std::move(fn)); }
  // listen returns at once; HttpServer decides how long to wait for connections.
  void shutdown() override {}

 private:
  ConnectionThreads& threads_;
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

  httplib::Server server;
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
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      listenFd = fd;
    });
    server.new_task_queue = [this] { return new PerConnectionQueue(threads); };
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
