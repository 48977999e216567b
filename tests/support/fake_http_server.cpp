#include "support/fake_http_server.hpp"

#include <httplib.h>

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolvo::testing {

// listenFd is set by the socket-options hook during bind so start() can widen the backlog;
// listenReturned lets the destructor stop waiting if listening ends without ever running.
struct FakeHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> listenReturned{false};
  int listenFd = -1;
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

FakeHttpServer::FakeHttpServer(Tls tls) : impl_(std::make_unique<Impl>()), tls_(true) {
  impl_->server = std::make_unique<httplib::SSLServer>(tls.ca.serverCertFile().c_str(),
                                                       tls.ca.serverKeyFile().c_str());
  // An invalid server means the certificate or key files were refused, and the process aborts
  // instead of serving nothing.
  if (!impl_->server->is_valid()) {
    std::fprintf(stderr, "fake HTTPS server: certificate not accepted\n");
    std::abort();
  }
  start();
}

void FakeHttpServer::start() {
  httplib::Server& s = *impl_->server;
  // Enough workers that streams or slow answers in a test never queue others.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_tcp_nodelay(true);
  // The hook sees the listening socket created at bind; its fd is kept for the listen call below.
  s.set_socket_options([this](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    impl_->listenFd = fd;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.remoteAddr = req.remote_addr;

    // The answer is chosen before the request is recorded, so a waiter that sees the request also
    // finds its scripted answer already used.
    FakeAnswer answer = answerFor(r);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // Waiting on cv_ lets the destructor end the delay early; wakeups from new requests fail the
      // predicate and keep waiting.
      cv_.wait_for(lock, answer.delay, [&] { return stopping_; });
    }
    res.status = answer.status;
    std::string type;
    for (const auto& [k, v] : answer.headers) {
      // Content-Type is held back from set_header and handed to set_content, which sets the type
      // itself.
      if (strcasecmp(k.c_str(), "Content-Type") == 0) {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    // With neither a body nor a type, the response carries no content.
    if (!answer.body.empty() || !type.empty()) {
      res.set_content(answer.body, type.empty() ? "text/plain; charset=utf-8" : type);
    }
  };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);

  // Binding here, rather than on the thread, makes port_ valid as soon as the constructor returns.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake HTTP server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  // A longer queue than cpp-httplib's 5, for tests that connect in bursts.
  ::listen(impl_->listenFd, SOMAXCONN);
  impl_->thread = std::thread([this, &s] {
    s.listen_after_bind();
    impl_->listenReturned = true;
  });
  // Requests may come in before listen starts: the socket already queues them.
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a handler between its predicate check and its wait cannot miss the
    // notify.
    stopping_ = true;
  }
  cv_.notify_all();
  // stop() is a no-op until listening has begun.
  while (!impl_->server->is_running() && !impl_->listenReturned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server->stop();
  impl_->thread.join();
}

std::string FakeHttpServer::url() const {
  return std::string(tls_ ? "https://" : "http://") + hostPort();
}

std::string FakeHttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::on(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  // Each call appends, so repeated calls for one method and path build its ordered list.
  script_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakeHttpServer::onRequest(Callback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

void FakeHttpServer::setDefault(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
}

FakeAnswer FakeHttpServer::answerFor(const RecordedRequest& request) {
  Callback callback;
  {
    std::lock_guard lock(mu_);
    // An exact method wins over "*" for the same path.
    for (const auto& key :
         {std::pair{request.method, request.path}, std::pair{std::string("*"), request.path}}) {
      auto it = script_.find(key);
      if (it == script_.end() || it->second.empty()) continue;
      std::size_t& n = used_[key];
      // used_ counts the answers taken per key, and min clamps to the last: with answers A and B,
      // calls get A, B, B, B.
      const FakeAnswer& a = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      return a;
    }
    // The callback is copied under the lock and called without it, so it may call on() or
    // setDefault() without deadlock.
    callback = callback_;
  }
  if (callback) {
    if (auto a = callback(request)) return *a;
  }
  std::lock_guard lock(mu_);
  return default_;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view method,
                                                      std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // An empty method or path matches any.
    if ((method.empty() || r.method == method) && (path.empty() || r.path == path))
      out.push_back(r);
  }
  return out;
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::string_view method, std::string_view path,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate recounts matching requests on every wakeup and once at the start.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : requests_) {
      if ((method.empty() || r.method == method) && (path.empty() || r.path == path)) ++count;
    }
    return count >= n;
  });
}

void FakeHttpServer::clearRequests() {
  std::lock_guard lock(mu_);
  // used_ is not reset, so scripted answers continue from where they were.
  requests_.clear();
}

}  // namespace tolvo::testing
