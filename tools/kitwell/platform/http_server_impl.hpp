// What the HTTP server's files share: HttpServer::Impl and the pieces it is
// made of. Only platform/http_server*.cpp include this header, so Asio and
// Beast stay out of every other translation unit.
//
// Where each part lives:
//   http_server_request.cpp     reading a request within its limits (the
//                               parser, the body sink, the connection's
//                               reading side up to handing the request on)
//   http_server_connection.cpp  the connection: answers, writes, time
//                               limits, closing; accepting and sweeping
//   http_server_loops.cpp       the loop threads, the handlers they run and
//                               the monitor that adds threads
//   http_server_streams.cpp     the stream workers and a stream's channel
//   http_server.cpp             the public types, binding, serve and the stops
//
// Threads. A connection's own state is touched only on the strand (no lock).
// Everything else shared between threads is an atomic or GUARDED_BY one of
// Impl's five mutexes, or a stream channel's or the worker pool's own.
//
// Lock order. Impl's five mutexes are never nested: each is taken with none
// of the others held, and nothing is called under one that takes another.
//   flightMu    counts of requests given to handlers (Flight; stopGraceful)
//   turnsMu     handlers running per route, and the requests waiting a turn
//   streamsMu   the set of open stream channels
//   stateMu     serve()'s state: serving, the stop done, the loop done
//   runnersMu   the loop threads and the monitor
// Two further mutexes: a StreamChannel's `mu`, taken alone or with
// streamsMu held (streamsMu first, when a stop wakes every stream; streamsMu
// says so with ACQUIRED_BEFORE, which clang checks under
// -Wthread-safety-beta), and the WorkerPool's, always taken alone. A
// connection's callbacks, handlers and the observer run with none of these
// held.
#pragma once

#include "platform/http_server.hpp"
#include "platform/mutex.hpp"

#define BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_TS_EXECUTORS
#define BOOST_BEAST_NO_DEPRECATED

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvo::platform {

struct HttpServer::Impl {
  using Tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  using ErrorCode = boost::system::error_code;

  // After a body passes its limit, this much more is read and dropped so the
  // connection stays usable; past that the rest is left unread and the
  // connection is given up. A connection closed after a refusal is drained
  // for as long (or a second) so that closing does not reset it before the
  // client has read the answer.
  static constexpr std::size_t kDrainBytes = 1024 * 1024;

  class Connection;
  class ChannelStream;

  // What a request's body becomes under its route's limit.
  struct BodySink {
    BodyLimit limit{};
    std::string body{};
    std::uint64_t total = 0;
    bool over = false;     // longer than the limit
    bool gaveUp = false;   // longer than the limit and what is drained
    bool discard = false;  // refused whatever comes: nothing is kept

    void add(std::string_view data) {
      total += data.size();
      if (total > limit.bytes) over = true;
      if (total > limit.bytes + kDrainBytes) gaveUp = true;
      if (over && limit.mode == BodyLimit::Mode::Refuse) discard = true;
      if (discard) {
        // A refused body is drained, not kept.
        if (body.capacity() != 0) std::string().swap(body);
        return;
      }
      if (body.size() >= limit.bytes) return;
      std::string_view kept = data.substr(0, std::min(data.size(), limit.bytes - body.size()));
      std::size_t needed = body.size() + kept.size();
      if (body.capacity() < needed) {
        // Grown in steps but never past the limit, which is what the body
        // budget counts it at.
        body.reserve(std::min(limit.bytes, std::max(needed, 2 * body.capacity())));
      }
      body.append(kept);
    }
  };

  // Bytes of the body budget one request holds, given back when it ends
  // (on whichever thread lets go of the request last).
  // Moved, not shared: it goes with the request, which is allocated anyway.
  class BodyHold {
   public:
    BodyHold() = default;
    BodyHold(Impl& s, std::size_t n) : server_(&s), bytes_(n) {}
    BodyHold(BodyHold&& o) noexcept : server_(o.server_), bytes_(std::exchange(o.bytes_, 0)) {}
    BodyHold& operator=(BodyHold&& o) noexcept {
      if (this != &o) {
        reset();
        server_ = o.server_;
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~BodyHold() { reset(); }
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;

    bool held() const { return bytes_ != 0; }
    void reset() {
      if (bytes_ != 0) server_->releaseBody(std::exchange(bytes_, 0));
    }

   private:
    Impl* server_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A request waiting for a handler's turn.
  struct WaitingTurn {
    const HttpRoute* route;
    std::function<void()> run;
  };

  // A request's header fields, kept by its connection from one request to
  // the next: the vector comes back from the handler with its strings, so a
  // kept-alive connection copies each field into room it already has.
  class FieldStore {
   public:
    // Starts a request: none of the fields held are its own yet.
    void clear() {
      count_ = 0;
      expectsContinue_ = false;
    }
    std::size_t size() const { return count_; }
    void add(std::string_view name, std::string_view value, bool expect100);
    bool expectsContinue() const { return expectsContinue_; }
    // This request's fields, sorted by name in any case, fields of the same
    // name in the order they came. The store is empty until given back.
    HttpHeaders take();
    // A handler is done with the fields it was given. They are kept only
    // when small: an idle connection then holds no more than that.
    void giveBack(HttpHeaders&& fields) {
      if (fields_.capacity() != 0 || fields.size() > kKeptFields) return;
      std::size_t bytes = 0;
      for (const auto& [name, value] : fields) bytes += name.capacity() + value.capacity();
      if (bytes <= kKeptBytes) fields_ = std::move(fields);
    }

   private:
    static constexpr std::size_t kKeptFields = 32;
    static constexpr std::size_t kKeptBytes = 8 * 1024;

    HttpHeaders fields_;
    // The first eight bytes of each name, folded, as a number that sorts
    // as the name does: most names are told apart by it alone.
    std::vector<std::uint64_t> keys_;
    std::size_t count_ = 0;
    bool expectsContinue_ = false;
  };

  // Beast's parser with the request kept as our own types: the field count
  // is limited here (Beast limits only the bytes of the head) and the body
  // goes straight into its sink, whatever its framing.
  class RequestParser final : public boost::beast::http::basic_parser<true> {
   public:
    RequestParser(const HttpServerLimits& limits, FieldStore& fields);

    void setSink(BodySink* sink) { sink_ = sink; }

    std::string method{};
    std::string target{};
    int version = 11;

   private:
    using StringView = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, StringView methodText, StringView targetText,
                         int v, ErrorCode&) override;
    void on_response_impl(int, StringView, int, ErrorCode& ec) override;
    void on_field_impl(boost::beast::http::field, StringView name, StringView value,
                       ErrorCode& ec) override;
    void on_header_impl(ErrorCode&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override;
    std::size_t on_body_impl(StringView body, ErrorCode& ec) override;
    void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override;
    std::size_t on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode& ec) override;
    void on_finish_impl(ErrorCode&) override;

    std::size_t take(StringView body, ErrorCode& ec);

    std::size_t maxFields_;
    FieldStore& fields_;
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

    void setCap(std::size_t cap) EXCLUDES(mu_);
    void submit(std::function<void()> task) EXCLUDES(mu_);
    // Drops the tasks not yet started; running ones go on.
    void dropQueued() EXCLUDES(mu_);
    // Drops the tasks not yet started and waits for the running ones.
    void stopAndJoin() EXCLUDES(mu_);

   private:
    using Task = std::function<void()>;
    struct Worker {
      std::thread thread;
      // Under mu_: set by finish(), read by reapLocked() through workers_.
      bool done = false;
    };

    void startLocked() REQUIRES(mu_);
    void run(std::list<Worker>::iterator self) EXCLUDES(mu_);
    void finish(Worker& self) REQUIRES(mu_);
    void reapLocked() REQUIRES(mu_);

    Mutex mu_;
    CondVar cv_;      // a task came, or the pool stops
    CondVar doneCv_;  // a worker ended
    std::deque<Task> tasks_ GUARDED_BY(mu_);
    std::list<Worker> workers_ GUARDED_BY(mu_);
    std::size_t cap_ GUARDED_BY(mu_);
    std::size_t live_ GUARDED_BY(mu_) = 0;
    std::size_t idle_ GUARDED_BY(mu_) = 0;
    bool stopped_ GUARDED_BY(mu_) = false;
  };

  // What a streaming handler and the connection share: the handler's thread
  // waits here for each of its writes and for the end of the stream.
  struct StreamChannel {
    Mutex mu;
    CondVar cv;
    bool gone GUARDED_BY(mu) = false;     // the client went away, or the connection closed
    bool writing GUARDED_BY(mu) = false;  // a write is on its way to the socket
    bool writeFailed GUARDED_BY(mu) = false;
    // The connection's socket, set once the stream's head is out: from then
    // on the handler's thread sends each piece itself, without a trip
    // through the loop (one thread fewer to wake per piece), whenever no
    // write of the loop's is under way. Cleared by end(), which the loop
    // calls before it closes the socket.
    int socket GUARDED_BY(mu) = -1;

    void end() EXCLUDES(mu) {
      MutexLock lock(mu);
      gone = true;
      socket = -1;
      cv.notifyAll();
    }
  };

  // One thread that runs the event loop; see http_server_loops.cpp.
  struct RunnerState {
    std::atomic<bool> inHandler{false};
    std::atomic<std::uint64_t> handlerCount{0};
    std::uint64_t seenCount = 0;  // the monitor's own, under runnersMu
    std::thread thread;
    // Under runnersMu: set by retireRunner(), read through `runners`.
    bool done = false;
  };

  // Requests given to a handler: queued ones not started yet, running ones
  // in their handler (a stream's until it returns). Counted without a lock,
  // as every request is; only a graceful stop waits for them, and it says
  // so in flightWaiting before it looks, so that the last one to end wakes
  // it (each side's store comes before its load, so one sees the other).
  Mutex flightMu;
  CondVar flightCv;
  std::atomic<std::size_t> queuedHandlers{0};
  std::atomic<std::size_t> runningHandlers{0};
  std::atomic<bool> flightWaiting{false};

  std::atomic<bool> stopping{false};
  // The body budget's bytes held by requests, let go on any thread (before
  // the loop here, as requests the loop still holds let go when it ends),
  // and whether connections wait for room (bodyWaiters).
  std::atomic<std::size_t> bodyHeld{0};
  std::atomic<bool> bodiesWaiting{false};
  Mutex streamsMu ACQUIRED_BEFORE(StreamChannel::mu);
  std::unordered_set<std::shared_ptr<StreamChannel>> streams GUARDED_BY(streamsMu);

  // Set before serve(), only read once it runs.
  std::unordered_map<std::string, HttpRoute> routes;
  std::optional<HttpRoute> fallbackRoute;
  std::function<void(std::string_view, int)> observer;
  HttpServerLimits limits;
  std::string host;
  std::atomic<int> port{0};

  // serve() and the stops.
  Mutex stateMu;
  CondVar stateCv;
  bool serving GUARDED_BY(stateMu) = false;   // runners were started
  bool stopDone GUARDED_BY(stateMu) = false;  // stopNow's closing ran
  bool loopDone GUARDED_BY(stateMu) = false;  // every runner left the loop
  std::atomic<bool> acceptBroken{false};

  // Runner threads and their monitor.
  static thread_local RunnerState* currentRunner;  // the calling thread's, if it is one
  Mutex runnersMu;
  CondVar monitorCv;
  std::list<RunnerState> runners GUARDED_BY(runnersMu);
  std::size_t liveRunners GUARDED_BY(runnersMu) = 0;
  std::atomic<bool> monitorDozing{false};
  bool monitorStop GUARDED_BY(runnersMu) = false;
  std::thread monitor;
  std::atomic<int> handlersNow{0};
  // Handlers given to the loop and not started yet.
  std::atomic<std::size_t> handlersPosted{0};

  boost::asio::io_context loop;
  boost::asio::strand<boost::asio::io_context::executor_type> strand{
      boost::asio::make_strand(loop)};
  std::optional<Tcp::acceptor> acceptor;
  std::list<std::shared_ptr<Connection>> connections;  // strand only
  std::size_t live = 0;                                // connections not closing; strand only
  boost::asio::steady_timer sweepTimer{loop};
  bool sweeping = false;  // strand only
  // Connections counted in `live`, by peer address; strand only.
  std::unordered_map<std::string, std::size_t> perAddress;

  // The connections waiting for room in the body budget, first come first
  // served; strand only.
  std::deque<std::weak_ptr<Connection>> bodyWaiters;

  // Handler turns: see HttpServerLimits::handlerThreads.
  Mutex turnsMu;
  std::size_t turnsTaken GUARDED_BY(turnsMu) = 0;
  // Kept at 0 rather than erased: the routes are few and fixed, and a
  // request then neither adds nor frees a node.
  std::unordered_map<const HttpRoute*, std::size_t> turnsOfRoute GUARDED_BY(turnsMu);
  std::deque<WaitingTurn> waitingTurns GUARDED_BY(turnsMu);
  // Stream handlers run for minutes: they get threads of their own.
  WorkerPool streamThreads{256};

  // One request given to a handler, from the moment it is queued.
  class Flight {
   public:
    explicit Flight(Impl& s) : server_(s) { ++server_.queuedHandlers; }
    ~Flight() {
      --(started_ ? server_.runningHandlers : server_.queuedHandlers);
      if (server_.flightWaiting) {
        MutexLock lock(server_.flightMu);
        server_.flightCv.notifyAll();
      }
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    void start() {
      // Running before no longer queued: a stop never sees neither.
      ++server_.runningHandlers;
      --server_.queuedHandlers;
      started_ = true;
    }

   private:
    Impl& server_;
    bool started_ = false;
  };

  // A request on its way to its handler, with its flight: one allocation,
  // and the closure that carries it to a loop thread (moved a few times on
  // the way) holds a pointer instead of the request's strings.
  struct HandedRequest {
    explicit HandedRequest(Impl& s) : flight(s) {}
    Flight flight;
    HttpServerRequest req;
    // The body's share of the budget, given back when the handler is done
    // with the request.
    BodyHold hold;
  };

  template <class F>
  void onStrand(F&& fn) {
    boost::asio::post(strand, std::forward<F>(fn));
  }
  // From a loop thread: runs `fn` at once when the strand is free, else
  // queues it as onStrand() does. An answer then goes out in the turn that
  // ran its handler, not one scheduler turn and one strand turn later.
  template <class F>
  void nowOrOnStrand(F&& fn) {
    boost::asio::dispatch(strand, std::forward<F>(fn));
  }

  // `route` is the route's path, or "other" for the fallback and for
  // unknown paths.
  void observed(std::string_view route, int status) {
    if (observer) observer(route, status);
  }

  // The peer's or our own address as text, and its port.
  static std::string addressText(const sockaddr* addr, socklen_t len, int& port);

  // http_server_loops.cpp
  // Runs `run` (which ends with endTurn(route)) on a loop thread as soon as
  // the route may have a handler turn.
  // A template so that the request goes to the loop as it is, without a
  // std::function of its own, unless it has to wait.
  template <class F>
  void runInTurn(const HttpRoute* route, F&& run) EXCLUDES(turnsMu) {
    {
      MutexLock lock(turnsMu);
      if (!mayTakeTurnLocked(route)) {
        waitingTurns.push_back({route, std::function<void()>(std::forward<F>(run))});
        return;
      }
      ++turnsTaken;
      ++turnsOfRoute[route];
    }
    ++handlersPosted;
    boost::asio::post(loop, std::forward<F>(run));
  }
  void endTurn(const HttpRoute* route) EXCLUDES(turnsMu);
  bool mayTakeTurnLocked(const HttpRoute* route) REQUIRES(turnsMu);
  // Handlers that may run at once; the loop threads are one more.
  std::size_t maxTurns() const;
  // Requests still waiting for a turn are let go (the server stops).
  void dropWaitingTurns() EXCLUDES(turnsMu);
  // On a loop thread, outside the strand: runs the route's handler, then
  // hands the answer to the connection (a stream's to startStream()).
  // The request's header fields go back to the connection with the answer.
  void runHandler(const std::shared_ptr<Connection>& connection, const HttpRoute& route,
                  std::string_view routeName, HttpServerRequest& req,
                  std::shared_ptr<Flight> flight) EXCLUDES(runnersMu, streamsMu, flightMu);
  void enterHandler() EXCLUDES(runnersMu);
  void leaveHandler();
  void startRunnerLocked(bool primary) REQUIRES(runnersMu);
  void runLoop(RunnerState& me, bool primary) EXCLUDES(runnersMu, stateMu);
  // Marks `me` as ended; returns the runners still live.
  std::size_t retireRunner(RunnerState& me) REQUIRES(runnersMu);
  bool surplus() EXCLUDES(runnersMu);
  void runMonitor() EXCLUDES(runnersMu);
  void joinRunners() EXCLUDES(runnersMu);

  // http_server_streams.cpp
  // Sends a stream answer's head and runs its function on a worker.
  void startStream(const std::shared_ptr<Connection>& connection, HttpAnswer a,
                   std::shared_ptr<Flight> flight) EXCLUDES(streamsMu);
  // Wakes every stream that waits, so it sees the stop.
  void wakeStreams() EXCLUDES(streamsMu);

  // The body budget. takeBody() on the strand (a hold of nothing when there
  // is no room); releaseBody() anywhere.
  BodyHold takeBody(std::size_t bytes);
  void releaseBody(std::size_t bytes);
  void waitForBody(const std::shared_ptr<Connection>& c);
  void admitBodies();

  // http_server_connection.cpp, all on the strand.
  void startAccepting();
  void acceptReady();
  void startSweeping();
  void sweep();
  void closeAll();
  void closeIdle();

  // http_server.cpp
  void requestStop() EXCLUDES(streamsMu);
  void finishStop() EXCLUDES(stateMu);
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

  void start();
  // Writes a refusal, then closes.
  void refuse(int status, std::string_view text);

  bool closed() const { return phase_ == Phase::Closed; }

  // Waiting for a request or still reading one: nothing is owed to it.
  bool idle() const {
    return phase_ == Phase::Waiting || phase_ == Phase::Head || phase_ == Phase::BodyWait ||
           phase_ == Phase::Body || phase_ == Phase::ToEnd;
  }

  // Its body waits for room in the budget; readBody() takes it up when
  // there is (false: not yet).
  bool waitingForBody() const { return phase_ == Phase::BodyWait; }
  bool readBody();

  void checkTime(Clock::time_point now);
  void close();

  // Closes the connection once the answer being written is out.
  void closeAfterAnswer() { keepAlive_ = false; }

  // A handler's answer, under the strand. A stream answer sends its head
  // here; the chunks follow from the handler's thread.
  void answer(HttpAnswer&& a, std::shared_ptr<StreamChannel> channel);
  // The header fields a handler was given, for the next request to reuse.
  void giveBackFields(HttpHeaders&& fields) { fields_.giveBack(std::move(fields)); }
  // Sends one chunk of a stream and tells the handler's thread how it went.
  void writeChunk(std::string chunk, const std::shared_ptr<StreamChannel>& channel);
  // A stream's handler returned: the last chunk, then the connection closes.
  void finishStream();

 private:
  enum class Phase {
    Waiting,    // for the first byte of a request
    Head,       // reading the request line and header fields
    BodyWait,   // the body waits, unread, for room in the body budget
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
    // An answer's write: answerWritten() follows it, with no function to
    // allocate for every request.
    bool answer = false;
    bool tried = false;  // sendAtOnce() had its go
  };

  // Reading, in http_server_request.cpp.
  void beginRequest();
  void started(Clock::time_point now);
  void readMore();
  void onRead(ErrorCode ec, std::size_t n);
  void parse();
  void parseFailed(ErrorCode ec);
  bool headerDone();
  void takeToEnd();
  void gaveUp();
  void complete();
  // The route's quick handler answered `req` (the answer is on its way).
  bool answeredAtOnce(HttpServerRequest& req);

  // Answering and writing, in http_server_connection.cpp.
  // Taken by reference: an answer is moved as few times as it can be.
  void writeAnswer(HttpAnswer&& a);
  void queueWrite(std::string head, std::string body, std::function<void(bool)> done,
                  bool answer = false) {
    queue_.push_back({std::move(head), std::move(body), std::move(done), answer});
    if (!writing_) writeNext();
  }
  void answerWritten(bool ok);
  void writeNext();
  // Sends what the socket takes of `out` at once; true when that was all.
  bool sendAtOnce(Out& out);
  void linger();
  void stopCounting() {
    if (!counted_) return;
    counted_ = false;
    --server_.live;
    auto it = server_.perAddress.find(remoteAddr_);
    if (it != server_.perAddress.end() && --it->second == 0) server_.perAddress.erase(it);
  }
  // Reading the body once it has room: the 100 Continue, then the body.
  void beginBody();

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
  FieldStore fields_;
  std::optional<RequestParser> parser_;
  BodySink sink_;
  std::size_t bodyWant_ = 0;  // what the body will hold of the budget
  BodyHold bodyHold_;         // what it holds
  bool bodyToEnd_ = false;    // runs to the end of the stream
  bool sendContinue_ = false;
  const HttpRoute* routed_ = nullptr;
  const std::pair<const std::string, HttpRoute>* lastRoute_ = nullptr;  // of a known path
  std::string_view routeName_{};       // as the observer is told it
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
  std::string headBuffer_;  // an answer's head is built in it; see writeAnswer()

  Clock::time_point idleDeadline_{};
  Clock::time_point requestDeadline_{};
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  Clock::time_point lingerDeadline_{};
  Clock::time_point bodyWaitDeadline_{};
};

}  // namespace tolvo::platform
