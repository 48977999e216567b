#include "platform/http_server.hpp"

// Only this file sees Asio and Beast, so their compile cost is paid once.
#define BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_TS_EXECUTORS
#define BOOST_BEAST_NO_DEPRECATED

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tolvo::platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

// After a body passes its limit, this much more is read and dropped so the
// connection stays usable; past that the rest is left unread and the
// connection is given up. A connection closed after a refusal is drained for
// as long (or a second) so that closing does not reset it before the client
// has read the answer.
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr auto kLingerTime = 1s;

// One read may wait this long; a kept-alive connection waits this long for
// its next request; one write may take this long.
constexpr auto kReadTimeout = 30s;
constexpr auto kKeepAliveTimeout = 5s;
constexpr auto kWriteTimeout = 30s;
// Requests on one connection before it is closed, as other servers do, so
// that no client holds a connection for ever.
constexpr std::size_t kKeepAliveMaxCount = 1000;
constexpr std::size_t kTargetMaxBytes = 8192;
constexpr std::size_t kReadChunk = 16 * 1024;
// How often deadlines are looked at while connections are open.
constexpr auto kSweepInterval = 100ms;

// A stream thread idle this long ends, all but the last one.
constexpr auto kWorkerIdleTime = 10s;

std::string lowerErrno(int err) {
  std::string text = std::strerror(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string addressText(const sockaddr* addr, socklen_t len, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(addr, len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  port = std::atoi(service);
  return host;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool lessIgnoringCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Routes are matched on the decoded path; a "%" not followed by two hex
// digits stays as it is, and "+" is not a space in a path.
std::string decodePath(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hexDigit(in[i + 1]);
      int lo = hexDigit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool knownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// Methods whose body, without Content-Length or chunked framing, runs to
// the end of the stream, as HTTP/1.0 clients send it. A DELETE without
// framing has no body (clients send it so).
bool bodyToEndOfStream(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::string reasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason.starts_with("<")) return "Unknown";
  return std::string(reason);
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

// What a request's body becomes under its route's limit.
struct BodySink {
  BodyLimit limit{};
  std::string body{};
  std::uint64_t total = 0;
  bool over = false;    // longer than the limit
  bool gaveUp = false;  // longer than the limit and what is drained

  void add(std::string_view data) {
    if (body.size() < limit.bytes) {
      body.append(data.substr(0, std::min(data.size(), limit.bytes - body.size())));
    }
    total += data.size();
    if (total > limit.bytes) over = true;
    if (total > limit.bytes + kDrainBytes) gaveUp = true;
  }
};

// Beast's parser with the request kept as our own types: the field count is
// limited here (Beast limits only the bytes of the head) and the body goes
// straight into its sink, whatever its framing.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(const HttpServerLimits& limits)
      : maxFields_(limits.headerLines), sink_(nullptr) {
    header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.headerBytes, std::numeric_limits<std::uint32_t>::max())));
    body_limit(boost::none);  // the sink keeps the route's limit
  }

  void setSink(BodySink* sink) { sink_ = sink; }

  std::string method{};
  std::string target{};
  int version = 11;
  HttpHeaders headers{};

 private:
  void on_request_impl(http::verb, boost::beast::string_view methodText,
                       boost::beast::string_view targetText, int v, ErrorCode&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     ErrorCode& ec) override {
    if (headers.size() >= maxFields_) {
      ec = http::error::header_limit;
      return;
    }
    headers.emplace_back(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, ErrorCode& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 ErrorCode& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t take(boost::beast::string_view body, ErrorCode& ec) {
    if (sink_) {
      sink_->add({body.data(), body.size()});
      if (sink_->gaveUp) ec = http::error::body_limit;
    }
    return body.size();
  }

  std::size_t maxFields_;
  BodySink* sink_;
};

// Threads for stream handlers, which run for minutes: each stream gets one
// at once, up to one per connection.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}
  ~WorkerPool() { stopAndJoin(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void setCap(std::size_t cap) {
    std::lock_guard lock(mu_);
    cap_ = std::max<std::size_t>(cap, 1);
  }

  void submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      task = nullptr;  // what it holds is let go outside the lock
      return;
    }
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else if (live_ < cap_) {
      startLocked();
    }
  }

  // Drops the tasks not yet started; running ones go on.
  void dropQueued() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(tasks_);
    }
  }

  // Drops the tasks not yet started and waits for the running ones.
  void stopAndJoin() {
    std::deque<Task> dropped;
    std::unique_lock lock(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
    cv_.notify_all();
    doneCv_.wait(lock, [&] { return live_ == 0; });
    reapLocked();
    lock.unlock();
  }

 private:
  using Task = std::function<void()>;
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void startLocked() {
    reapLocked();
    auto it = workers_.emplace(workers_.end());
    ++live_;
    try {
      // run() takes mu_ before it looks at its entry, so `thread` is set first.
      it->thread = std::thread([this, it] { run(it); });
    } catch (const std::system_error&) {
      --live_;
      workers_.erase(it);  // the task waits for a worker that is free or starts later
    }
  }

  void run(std::list<Worker>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) break;
      if (tasks_.empty()) {
        ++idle_;
        bool woken =
            cv_.wait_for(lock, kWorkerIdleTime, [&] { return stopped_ || !tasks_.empty(); });
        --idle_;
        if (!woken && live_ > 1) break;
        continue;
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    self->done = true;
    --live_;
    doneCv_.notify_all();
  }

  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it has set `done` and is returning
      it = workers_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::deque<Task> tasks_;  // guarded by mu_
  std::list<Worker> workers_;
  std::size_t cap_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

// What a streaming handler and the connection share: the handler's thread
// waits here for each of its writes and for the end of the stream.
struct StreamChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool gone = false;     // the client went away, or the connection closed
  bool writing = false;  // a write is on its way to the socket
  bool writeFailed = false;

  void end() {
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  }
};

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

// The threads that run the event loop. Handlers run inline on them, outside
// the strand that serialises the connections' own work, so a quick handler
// costs no thread switch. One that blocks holds only its thread: a monitor
// adds a thread when every one has been inside the same handler for a tick,
// and threads beyond the one that is free end again.
struct RunnerState {
  std::atomic<bool> inHandler{false};
  std::atomic<std::uint64_t> handlerCount{0};
  std::uint64_t seenCount = 0;  // the monitor's own
  std::thread thread;
  bool done = false;  // guarded by the runners' mutex
};
thread_local RunnerState* currentRunner = nullptr;

constexpr auto kMonitorTick = 5ms;
constexpr auto kMonitorDoze = 1s;
// The monitor dozes only after this long without a handler. A busy server
// starts handlers thousands of times a second with none running in between;
// waking the monitor on each of those starts would cost more than its ticks.
constexpr auto kMonitorIdleBeforeDoze = 1s;
constexpr auto kSurplusPoll = 200ms;

struct HttpServer::Impl {
  class Connection;
  class ChannelStream;

  // Requests given to a handler: queued ones not started yet, running ones
  // in their handler (a stream's until it returns).
  std::mutex flightMu;
  std::condition_variable flightCv;
  std::size_t queuedHandlers = 0;   // guarded by flightMu
  std::size_t runningHandlers = 0;  // guarded by flightMu

  std::atomic<bool> stopping{false};
  std::mutex streamsMu;
  std::unordered_set<std::shared_ptr<StreamChannel>> streams;  // guarded by streamsMu

  std::unordered_map<std::string, HttpRoute> routes;
  std::optional<HttpRoute> fallbackRoute;
  std::function<void(std::string_view, int)> observer;
  HttpServerLimits limits;
  std::string host;
  std::atomic<int> port{0};

  // serve() and the stops.
  std::mutex stateMu;
  std::condition_variable stateCv;
  bool serving = false;   // runners were started; guarded by stateMu
  bool stopDone = false;  // stopNow's closing ran; guarded by stateMu
  bool loopDone = false;  // every runner left the loop; guarded by stateMu
  std::atomic<bool> acceptBroken{false};

  // Runner threads and their monitor.
  std::mutex runnersMu;
  std::condition_variable monitorCv;
  std::list<RunnerState> runners;  // guarded by runnersMu
  std::size_t liveRunners = 0;     // guarded by runnersMu
  std::atomic<bool> monitorDozing{false};
  bool monitorStop = false;  // guarded by runnersMu
  std::thread monitor;
  std::atomic<int> handlersNow{0};

  asio::io_context loop;
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(loop)};
  std::optional<Tcp::acceptor> acceptor;
  std::list<std::shared_ptr<Connection>> connections;  // strand only
  std::size_t live = 0;                                // connections not closing; strand only
  asio::steady_timer sweepTimer{loop};
  bool sweeping = false;
  // Stream handlers run for minutes: they get threads of their own.
  WorkerPool streamThreads{256};

  // One request given to a handler, from the moment it is queued.
  class Flight {
   public:
    explicit Flight(Impl& s) : server_(s) {
      std::lock_guard lock(server_.flightMu);
      ++server_.queuedHandlers;
    }
    ~Flight() {
      std::lock_guard lock(server_.flightMu);
      --(started_ ? server_.runningHandlers : server_.queuedHandlers);
      server_.flightCv.notify_all();
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    void start() {
      std::lock_guard lock(server_.flightMu);
      --server_.queuedHandlers;
      ++server_.runningHandlers;
      started_ = true;
    }

   private:
    Impl& server_;
    bool started_ = false;
  };

  template <class F>
  void onStrand(F&& fn) {
    asio::post(strand, std::forward<F>(fn));
  }

  void observed(std::string_view path, int status) {
    if (!observer) return;
    observer(routes.contains(std::string(path)) ? path : "other", status);
  }

  void requestStop() {
    stopping = true;
    std::lock_guard lock(streamsMu);
    for (const auto& s : streams) {
      std::lock_guard streamLock(s->mu);
      s->cv.notify_all();
    }
  }

  // Marks the calling runner as inside a handler (the monitor reads it).
  void enterHandler() {
    if (RunnerState* me = currentRunner) {
      me->handlerCount.fetch_add(1, std::memory_order_relaxed);
      me->inHandler.store(true, std::memory_order_relaxed);
    }
    if (handlersNow.fetch_add(1, std::memory_order_relaxed) == 0 &&
        monitorDozing.load(std::memory_order_relaxed)) {
      std::lock_guard lock(runnersMu);
      monitorCv.notify_all();
    }
  }
  void leaveHandler() {
    handlersNow.fetch_sub(1, std::memory_order_relaxed);
    if (RunnerState* me = currentRunner) me->inHandler.store(false, std::memory_order_relaxed);
  }

  void startRunnerLocked(bool primary) {
    auto it = runners.emplace(runners.end());
    try {
      it->thread = std::thread([this, it, primary] { runLoop(*it, primary); });
      ++liveRunners;
    } catch (const std::system_error&) {
      runners.erase(it);
    }
  }

  void runLoop(RunnerState& me, bool primary) {
    currentRunner = &me;
    for (;;) {
      try {
        if (primary) {
          loop.run();
        } else {
          loop.run_one_for(kSurplusPoll);
        }
      } catch (...) {
        // A handler of ours threw: the loop is no longer sound.
        acceptBroken = true;
        loop.stop();
      }
      if (loop.stopped()) break;
      if (!primary && surplus()) {
        std::lock_guard lock(runnersMu);
        me.done = true;
        --liveRunners;
        return;
      }
    }
    std::unique_lock lock(runnersMu);
    me.done = true;
    bool last = --liveRunners == 0;
    lock.unlock();
    if (last) {
      std::lock_guard state(stateMu);
      loopDone = true;
      stateCv.notify_all();
    }
  }

  // More than one runner is free: this one may go.
  bool surplus() {
    std::lock_guard lock(runnersMu);
    std::size_t free = 0;
    for (const RunnerState& r : runners) {
      if (!r.done && !r.inHandler.load(std::memory_order_relaxed)) ++free;
    }
    return free > 1;
  }

  void runMonitor() {
    std::unique_lock lock(runnersMu);
    auto lastBusy = Clock::now();
    std::uint64_t lastTotal = 0;
    while (!monitorStop) {
      std::uint64_t total = 0;
      for (const RunnerState& r : runners) total += r.handlerCount.load(std::memory_order_relaxed);
      auto now = Clock::now();
      if (total != lastTotal || handlersNow.load(std::memory_order_relaxed) != 0) lastBusy = now;
      lastTotal = total;
      bool doze = now - lastBusy >= kMonitorIdleBeforeDoze;
      monitorDozing = doze;
      monitorCv.wait_for(lock, doze ? kMonitorDoze : kMonitorTick);
      monitorDozing = false;
      if (monitorStop) break;
      for (auto it = runners.begin(); it != runners.end();) {
        if (it->done) {
          it->thread.join();  // it has set `done` and is returning
          it = runners.erase(it);
        } else {
          ++it;
        }
      }
      if (loop.stopped()) continue;
      // All stuck: each runner is inside the handler it was in a tick ago.
      bool stuck = liveRunners > 0;
      for (RunnerState& r : runners) {
        std::uint64_t count = r.handlerCount.load(std::memory_order_relaxed);
        if (!r.inHandler.load(std::memory_order_relaxed) || count != r.seenCount) stuck = false;
        r.seenCount = count;
      }
      if (stuck && liveRunners < limits.connections + 1) startRunnerLocked(false);
    }
  }

  void joinRunners() {
    {
      std::lock_guard lock(runnersMu);
      monitorStop = true;
      monitorCv.notify_all();
    }
    if (monitor.joinable()) monitor.join();
    // Joined without the lock: a runner takes it on its way out.
    std::list<RunnerState> all;
    {
      std::lock_guard lock(runnersMu);
      all.splice(all.end(), runners);
    }
    for (RunnerState& r : all) {
      if (r.thread.joinable()) r.thread.join();
    }
  }

  void startAccepting();
  void acceptReady();
  void startSweeping();
  void sweep();
  void closeAll();
  void closeIdle();
  void finishStop();
};

// One accepted connection, driven by the loop under the strand. Its handler
// runs on a loop thread outside the strand and hands the answer back.
class HttpServer::Impl::Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, Tcp::socket socket, std::string remoteAddr, int remotePort)
      : server_(server),
        socket_(std::move(socket)),
        remoteAddr_(std::move(remoteAddr)),
        remotePort_(remotePort) {}

  void setPlace(std::list<std::shared_ptr<Connection>>::iterator place) { place_ = place; }

  void start() {
    ++server_.live;
    counted_ = true;
    beginRequest();
  }

  // Writes a refusal, then closes.
  void refuse(int status, std::string_view text) {
    stopCounting();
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

  bool closed() const { return phase_ == Phase::Closed; }

  // Waiting for a request or still reading one: nothing is owed to it.
  bool idle() const {
    return phase_ == Phase::Waiting || phase_ == Phase::Head || phase_ == Phase::Body ||
           phase_ == Phase::ToEnd;
  }

  void checkTime(Clock::time_point now) {
    switch (phase_) {
      case Phase::Waiting:
        if (now >= idleDeadline_) close();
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

  void close() {
    if (closed()) return;
    phase_ = Phase::Closed;
    stopCounting();
    ErrorCode ignored;
    socket_.close(ignored);
    if (channel_) channel_->end();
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

  // Closes the connection once the answer being written is out.
  void closeAfterAnswer() { keepAlive_ = false; }

  // A handler's answer, under the strand. A stream answer sends its head
  // here; the chunks follow from the handler's thread.
  void answer(HttpAnswer a, std::shared_ptr<StreamChannel> channel) {
    if (channel) channel_ = channel;
    if (closed()) {
      if (channel) channel->end();
      return;
    }
    if (!channel) {
      writeAnswer(std::move(a));
      return;
    }
    std::string type = a.contentType.empty() ? "text/event-stream" : a.contentType;
    std::string out = statusLine(a.status);
    appendHeaders(out, a.headers);
    out += "Content-Type: " + type + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    keepAlive_ = false;
    phase_ = Phase::Streaming;
    queueWrite(std::move(out), {}, [self = shared_from_this()](bool ok) {
      if (!ok) self->close();
    });
    // The client sends nothing more; a read that ends says it went away.
    buffer_.clear();
    if (!reading_) readMore();
  }

  // Sends one chunk of a stream and tells the handler's thread how it went.
  void writeChunk(std::string chunk, const std::shared_ptr<StreamChannel>& channel) {
    auto done = [channel](bool ok) {
      std::lock_guard lock(channel->mu);
      channel->writing = false;
      if (!ok) channel->writeFailed = true;
      channel->cv.notify_all();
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

  // A stream's handler returned: the last chunk, then the connection closes.
  void finishStream() {
    if (closed()) return;
    queueWrite("0\r\n\r\n", {}, [self = shared_from_this()](bool ok) {
      if (ok) {
        self->linger();
      } else {
        self->close();
      }
    });
  }

 private:
  enum class Phase {
    Waiting,    // for the first byte of a request
    Head,       // reading the request line and header fields
    Body,       // reading a framed body
    ToEnd,      // reading a body that runs to the end of the stream
    Handling,   // the handler runs
    Writing,    // the answer is being written
    Streaming,  // a stream answer is open
    Refusing,   // a refusal is being written
    Lingering,  // answered and half closed; what still comes is dropped
    Closed,
  };

  struct Out {
    std::string head;
    std::string body;
    std::function<void(bool)> done;
  };

  void beginRequest() {
    phase_ = Phase::Waiting;
    parser_.emplace(server_.limits);
    sink_ = BodySink{};
    routed_ = nullptr;
    pending_.reset();
    head_ = false;
    headerSeen_ = false;
    headBytes_ = 0;
    idleDeadline_ = Clock::now() + kKeepAliveTimeout;
    if (buffer_.size() > 0) {
      started();
      parse();
    } else {
      readMore();
    }
  }

  void started() {
    auto now = Clock::now();
    phase_ = Phase::Head;
    requestDeadline_ = now + server_.limits.requestTime;
    readDeadline_ = now + kReadTimeout;
  }

  void readMore() {
    reading_ = true;
    auto space = buffer_.prepare(kReadChunk);
    socket_.async_read_some(
        space, asio::bind_executor(server_.strand,
                                   [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                                     self->reading_ = false;
                                     self->onRead(ec, n);
                                   }));
  }

  void onRead(ErrorCode ec, std::size_t n) {
    switch (phase_) {
      case Phase::Closed:
        return;
      case Phase::Refusing:
      case Phase::Lingering:
      case Phase::Streaming:
        // Whatever comes now is dropped; the end of the stream closes.
        drained_ += n;
        if (ec || drained_ > kDrainBytes) {
          close();
          return;
        }
        buffer_.clear();
        readMore();
        return;
      case Phase::Handling:
      case Phase::Writing:
        return;  // not reading then
      default:
        break;
    }
    if (ec) {
      if (phase_ == Phase::ToEnd && ec == asio::error::eof) {
        complete();
        return;
      }
      close();
      return;
    }
    buffer_.commit(n);
    if (phase_ == Phase::Waiting) {
      if (server_.stopping) {
        close();
        return;
      }
      started();
    }
    readDeadline_ = Clock::now() + kReadTimeout;
    parse();
  }

  void parse() {
    if (phase_ == Phase::ToEnd) {
      takeToEnd();
      return;
    }
    for (;;) {
      if (headerSeen_ && parser_->is_done()) {
        complete();
        return;
      }
      if (buffer_.size() == 0) {
        readMore();
        return;
      }
      ErrorCode ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!headerSeen_) {
        // Beast checks its limit only on the part of the head it has not
        // taken yet; the whole head is counted here.
        headBytes_ += used;
        std::size_t unparsed = ec == http::error::need_more ? buffer_.size() : 0;
        if (headBytes_ + unparsed > server_.limits.headerBytes) {
          refuse(431, "request header fields too large\n");
          return;
        }
      }
      if (ec == http::error::need_more) {
        readMore();
        return;
      }
      if (ec) {
        parseFailed(ec);
        return;
      }
      if (!headerSeen_ && parser_->is_header_done()) {
        headerSeen_ = true;
        if (!headerDone()) return;
        if (phase_ == Phase::ToEnd) {
          takeToEnd();
          return;
        }
        continue;
      }
      if (used == 0 && !parser_->is_done()) {
        readMore();
        return;
      }
    }
  }

  void parseFailed(ErrorCode ec) {
    if (ec == http::error::header_limit) {
      refuse(431, "request header fields too large\n");
    } else if (sink_.gaveUp) {
      gaveUp();
    } else {
      refuse(400, "bad request\n");
    }
  }

  // The head is in: route it, and decide what becomes of the body.
  bool headerDone() {
    const std::string& method = parser_->method;
    if (!knownMethod(method)) {
      refuse(400, "bad request\n");
      return false;
    }
    if (parser_->target.size() > kTargetMaxBytes) {
      refuse(414, "request target too long\n");
      return false;
    }
    std::string_view target = parser_->target;
    auto q = target.find('?');
    path_ = decodePath(target.substr(0, q));
    query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    head_ = method == "HEAD";
    keepAlive_ = parser_->keep_alive() && ++served_ < kKeepAliveMaxCount;

    auto found = server_.routes.find(path_);
    if (found != server_.routes.end()) {
      routed_ = &found->second;
    } else if (server_.fallbackRoute) {
      routed_ = &*server_.fallbackRoute;
    }
    BodyLimit limit = BodyLimit::cut(0);
    if (!routed_) {
      pending_ = HttpAnswer::text(404, "404 page not found");
    } else if (!routed_->methods.empty() &&
               std::find(routed_->methods.begin(), routed_->methods.end(), method) ==
                   routed_->methods.end()) {
      pending_ = HttpAnswer::text(405, routed_->methodNotAllowedText);
    } else {
      limit = routed_->body;
    }
    sink_.limit = limit;
    parser_->setSink(&sink_);

    auto length = parser_->content_length();
    if (limit.mode == BodyLimit::Mode::Refuse && length && *length > limit.bytes + kDrainBytes) {
      // Not worth reading: refused at once.
      server_.observed(path_, 413);
      refuse(413, "request body too large\n");
      return false;
    }
    bool hasBody = parser_->chunked() || (length && *length > 0);
    if (hasBody && expectsContinue()) {
      queueWrite("HTTP/1.1 100 Continue\r\n\r\n", {}, [self = shared_from_this()](bool ok) {
        if (!ok) self->close();
      });
    }
    if (!parser_->chunked() && !length && bodyToEndOfStream(method)) {
      keepAlive_ = false;
      phase_ = Phase::ToEnd;
      return true;
    }
    parser_->eager(true);
    phase_ = Phase::Body;
    return true;
  }

  bool expectsContinue() const {
    for (const auto& [name, value] : parser_->headers) {
      if (equalsIgnoringCase(name, "Expect") && equalsIgnoringCase(value, "100-continue")) {
        return true;
      }
    }
    return false;
  }

  void takeToEnd() {
    auto data = buffer_.data();
    sink_.add({static_cast<const char*>(data.data()), data.size()});
    buffer_.consume(data.size());
    if (sink_.gaveUp) {
      gaveUp();
      return;
    }
    readMore();
  }

  // More came than the route's limit and what is drained: a refused body is
  // answered 413, a cut one goes to the handler; either way the rest is not
  // read and the connection closes after the answer.
  void gaveUp() {
    keepAlive_ = false;
    if (!pending_ && sink_.limit.mode == BodyLimit::Mode::Refuse) {
      server_.observed(path_, 413);
      refuse(413, "request body too large\n");
      return;
    }
    complete();
  }

  // The whole request is in.
  void complete() {
    if (pending_) {
      HttpAnswer a = std::move(*pending_);
      pending_.reset();
      server_.observed(path_, a.status);
      writeAnswer(std::move(a));
      return;
    }
    if (sink_.over && sink_.limit.mode == BodyLimit::Mode::Refuse) {
      server_.observed(path_, 413);
      writeAnswer(HttpAnswer::text(413, "request body too large"));
      return;
    }
    HttpServerRequest req;
    req.method = std::move(parser_->method);
    req.path = path_;
    req.query = std::move(query_);
    req.headers = std::move(parser_->headers);
    std::stable_sort(req.headers.begin(), req.headers.end(), [](const auto& a, const auto& b) {
      return lessIgnoringCase(a.first, b.first);
    });
    req.body = std::move(sink_.body);
    req.bodyCut = sink_.over;
    req.remoteAddr = remoteAddr_;
    req.remotePort = remotePort_;
    phase_ = Phase::Handling;
    // Off the strand, on whichever runner is free (this one, usually).
    asio::post(server_.loop, [self = shared_from_this(), route = routed_, req = std::move(req),
                              flight = std::make_shared<Flight>(server_)]() mutable {
      self->handle(*route, req, std::move(flight));
    });
  }

  // On a loop thread, outside the strand: runs the handler, and a stream answer's handler
  // until it returns.
  void handle(const HttpRoute& route, const HttpServerRequest& req, std::shared_ptr<Flight> flight);

  static std::string statusLine(int status) {
    return fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  }

  static void appendHeaders(std::string& out, const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
      if (!safeHeaderText(name) || value.find_first_of("\r\n") != std::string::npos) continue;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }

  void writeAnswer(HttpAnswer a) {
    if (server_.stopping) keepAlive_ = false;
    std::string out = statusLine(a.status);
    appendHeaders(out, a.headers);
    std::string type = a.contentType;
    if (type.empty() && !a.body.empty()) type = "text/plain; charset=utf-8";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    bool noLength = a.status < 200 || a.status == 204 || a.status == 304;
    if (!noLength) out += fmt::format("Content-Length: {}\r\n", a.body.size());
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (parser_ && parser_->version == 10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (head_ || noLength) a.body.clear();
    phase_ = Phase::Writing;
    queueWrite(std::move(out), std::move(a.body), [self = shared_from_this()](bool ok) {
      if (!ok) {
        self->close();
      } else if (self->keepAlive_ && !self->server_.stopping) {
        self->beginRequest();
      } else {
        self->linger();
      }
    });
  }

  void queueWrite(std::string head, std::string body, std::function<void(bool)> done) {
    queue_.push_back({std::move(head), std::move(body), std::move(done)});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty() || closed()) return;
    writing_ = true;
    writeDeadline_ = Clock::now() + kWriteTimeout;
    Out& out = queue_.front();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out.head), asio::buffer(out.body)};
    asio::async_write(
        socket_, buffers,
        asio::bind_executor(server_.strand, [self = shared_from_this()](ErrorCode ec, std::size_t) {
          self->writing_ = false;
          Out done = std::move(self->queue_.front());
          self->queue_.pop_front();
          bool ok = !ec && !self->closed();
          if (done.done) done.done(ok);
          if (ok) self->writeNext();
        }));
  }

  // Answered and closing: stop sending, then drop what the client still
  // sends for a moment before closing.
  void linger() {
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

  void stopCounting() {
    if (!counted_) return;
    counted_ = false;
    --server_.live;
  }

  Impl& server_;
  Tcp::socket socket_;
  std::string remoteAddr_;
  int remotePort_;
  std::list<std::shared_ptr<Connection>>::iterator place_{};
  bool counted_ = false;

  Phase phase_ = Phase::Waiting;
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  std::size_t drained_ = 0;
  std::optional<RequestParser> parser_;
  BodySink sink_;
  const HttpRoute* routed_ = nullptr;
  std::optional<HttpAnswer> pending_;  // an answer decided before the body is read
  std::string path_;
  std::string query_;
  bool head_ = false;
  bool headerSeen_ = false;
  std::size_t headBytes_ = 0;
  bool keepAlive_ = false;
  std::size_t served_ = 0;
  std::shared_ptr<StreamChannel> channel_;

  std::deque<Out> queue_;
  bool writing_ = false;

  Clock::time_point idleDeadline_{};
  Clock::time_point requestDeadline_{};
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  Clock::time_point lingerDeadline_{};
};

// The handler's side of a stream: each write goes to the loop as one chunk
// and returns once it is on the socket.
class HttpServer::Impl::ChannelStream final : public HttpStream {
 public:
  ChannelStream(std::shared_ptr<Connection> connection, Impl& server,
                std::shared_ptr<StreamChannel> channel)
      : connection_(std::move(connection)), server_(server), channel_(std::move(channel)) {}

  bool write(std::string_view data) override {
    if (!open()) return false;
    if (data.empty()) return true;
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk.append(data);
    chunk += "\r\n";
    {
      std::lock_guard lock(channel_->mu);
      channel_->writing = true;
    }
    server_.onStrand([c = connection_, ch = channel_, chunk = std::move(chunk)]() mutable {
      c->writeChunk(std::move(chunk), ch);
    });
    std::unique_lock lock(channel_->mu);
    channel_->cv.wait(lock, [&] { return !channel_->writing || ended(); });
    if (channel_->writing) channel_->writeFailed = true;  // stopping: not waited for
    return !channel_->writeFailed;
  }

  bool open() const override {
    std::lock_guard lock(channel_->mu);
    return !ended() && !channel_->writeFailed;
  }

  bool wait(std::chrono::milliseconds d) override {
    std::unique_lock lock(channel_->mu);
    channel_->cv.wait_for(lock, d, [&] { return ended() || channel_->writeFailed; });
    return !ended() && !channel_->writeFailed;
  }

 private:
  // Called with the channel's mutex held.
  bool ended() const { return channel_->gone || server_.stopping; }

  std::shared_ptr<Connection> connection_;
  Impl& server_;
  std::shared_ptr<StreamChannel> channel_;
};

void HttpServer::Impl::Connection::handle(const HttpRoute& route, const HttpServerRequest& req,
                                          std::shared_ptr<Flight> flight) {
  if (server_.stopping && server_.loop.stopped()) return;  // stopped at once: not started
  flight->start();
  HttpAnswer a;
  server_.enterHandler();
  try {
    a = route.handler(req);
  } catch (...) {
    a = HttpAnswer::text(500, "internal server error");
  }
  server_.leaveHandler();
  server_.observed(req.path, a.status);
  if (!a.stream || req.method == "HEAD") {
    server_.onStrand([self = shared_from_this(), a = std::move(a)]() mutable {
      self->answer(std::move(a), nullptr);
    });
    return;
  }
  auto channel = std::make_shared<StreamChannel>();
  {
    std::lock_guard lock(server_.streamsMu);
    server_.streams.insert(channel);
  }
  std::function<void(HttpStream&)> fn = std::move(a.stream);
  a.stream = nullptr;
  server_.onStrand([self = shared_from_this(), a = std::move(a), channel]() mutable {
    self->answer(std::move(a), channel);
  });
  // The stream's own thread keeps the loop from running out of work (a
  // graceful stop waits for it).
  server_.streamThreads.submit([self = shared_from_this(), fn = std::move(fn), channel,
                                flight = std::move(flight),
                                work = asio::make_work_guard(server_.loop)]() mutable {
    Impl& server = self->server_;
    {
      ChannelStream stream(self, server, channel);
      try {
        fn(stream);
      } catch (...) {
        // The stream just ends; its head is out already.
      }
    }
    {
      std::lock_guard lock(server.streamsMu);
      server.streams.erase(channel);
    }
    server.onStrand([self] { self->finishStream(); });
  });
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

void HttpServer::Impl::finishStop() {
  closeAll();
  loop.stop();
  std::lock_guard lock(stateMu);
  stopDone = true;
  stateCv.notify_all();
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
    auto c = std::make_shared<Connection>(*this, std::move(socket), std::move(remote), remotePort);
    c->setPlace(connections.insert(connections.end(), c));
    if (live >= limits.connections) {
      c->refuse(503, "too many connections\n");
    } else {
      c->start();
    }
  }
  startSweeping();
  startAccepting();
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

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  // Writes to a socket whose peer has gone fail with EPIPE instead of
  // killing the process; the rest of the program relies on it too.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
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
    addressText(reinterpret_cast<sockaddr*>(&local), len, bound);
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
    std::lock_guard lock(s.stateMu);
    if (s.stopping) {
      ErrorCode ignored;
      s.acceptor->close(ignored);
      return {};
    }
    s.serving = true;
  }
  s.onStrand([&s] { s.startAccepting(); });
  {
    std::lock_guard lock(s.runnersMu);
    s.startRunnerLocked(true);
    if (s.liveRunners == 0) {
      s.loopDone = true;
      return failf("serving on {}:{}: no thread to run the server", s.host, s.port.load());
    }
  }
  try {
    s.monitor = std::thread([&s] { s.runMonitor(); });
  } catch (const std::system_error&) {
    // Serving goes on; only a handler that blocks holds up the others.
  }
  std::unique_lock lock(s.stateMu);
  s.stateCv.wait(lock, [&] { return s.stopDone || s.loopDone; });
  if (s.acceptBroken && !s.stopping) {
    return failf("serving on {}:{}: accepting connections failed", s.host, s.port.load());
  }
  return {};
}

void HttpServer::stopNow() {
  Impl& s = *impl_;
  s.requestStop();
  s.streamThreads.dropQueued();
  std::unique_lock lock(s.stateMu);
  if (!s.serving) {
    ErrorCode ignored;
    if (s.acceptor) s.acceptor->close(ignored);
    s.stopDone = true;
    s.stateCv.notify_all();
    return;
  }
  if (s.stopDone || s.loopDone) return;
  lock.unlock();
  s.onStrand([&s] { s.finishStop(); });
  // The port is free once this returns. A runner is free to close it
  // within a monitor tick even when every one is busy in a handler.
  lock.lock();
  s.stateCv.wait_for(lock, 10s, [&] { return s.stopDone || s.loopDone; });
}

bool HttpServer::stopGraceful(std::chrono::milliseconds grace) {
  auto deadline = Clock::now() + grace;
  Impl& s = *impl_;
  s.requestStop();
  {
    std::lock_guard lock(s.stateMu);
    if (!s.serving) {
      ErrorCode ignored;
      if (s.acceptor) s.acceptor->close(ignored);
    } else if (!s.stopDone && !s.loopDone) {
      s.onStrand([&s] { s.closeIdle(); });
    }
  }
  // Handlers queued when the loop stopped never start; they are not waited for.
  std::unique_lock lock(s.flightMu);
  for (;;) {
    if (s.runningHandlers == 0 && (s.queuedHandlers == 0 || s.loop.stopped())) return true;
    if (Clock::now() >= deadline) return false;
    s.flightCv.wait_until(lock, std::min(deadline, Clock::now() + 50ms));
  }
}

}  // namespace tolvo::platform
