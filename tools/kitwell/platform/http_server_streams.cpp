// Stream answers: the threads their functions run on, and the channel
// through which a function's writes reach the connection on the loop.
#include "platform/http_server_impl.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <cerrno>
#include <iterator>
#include <system_error>

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

// A stream thread idle this long ends, all but the last one.
constexpr auto kWorkerIdleTime = 10s;

}  // namespace

void HttpServer::Impl::WorkerPool::setCap(std::size_t cap) {
  MutexLock lock(mu_);
  cap_ = std::max<std::size_t>(cap, 1);
}

void HttpServer::Impl::WorkerPool::submit(std::function<void()> task) {
  MutexLock lock(mu_);
  if (stopped_) {
    lock.unlock();
    task = nullptr;  // what it holds is let go outside the lock
    return;
  }
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    cv_.notifyOne();
  } else if (live_ < cap_) {
    startLocked();
  }
}

void HttpServer::Impl::WorkerPool::dropQueued() {
  std::deque<Task> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(tasks_);
  }
}

void HttpServer::Impl::WorkerPool::stopAndJoin() {
  std::deque<Task> dropped;  // let go after the lock
  MutexLock lock(mu_);
  stopped_ = true;
  dropped.swap(tasks_);
  cv_.notifyAll();
  while (live_ != 0) doneCv_.wait(mu_);
  reapLocked();
  lock.unlock();
}

void HttpServer::Impl::WorkerPool::startLocked() {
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

void HttpServer::Impl::WorkerPool::run(std::list<Worker>::iterator self) {
  MutexLock lock(mu_);
  for (;;) {
    if (stopped_) break;
    if (tasks_.empty()) {
      ++idle_;
      auto deadline = Clock::now() + kWorkerIdleTime;
      while (!stopped_ && tasks_.empty() && cv_.waitUntil(mu_, deadline)) {
      }
      bool woken = stopped_ || !tasks_.empty();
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
  finish(*self);
}

void HttpServer::Impl::WorkerPool::finish(Worker& self) {
  self.done = true;
  --live_;
  doneCv_.notifyAll();
}

void HttpServer::Impl::WorkerPool::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();  // it has set `done` and is returning
    it = workers_.erase(it);
  }
}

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
    // The chunk in one piece, so that one send carries it.
    char size[2 * sizeof(std::size_t) + 2];
    char* start = std::end(size) - 2;
    start[0] = '\r';
    start[1] = '\n';
    for (std::size_t left = data.size(); left != 0; left >>= 4)
      *--start = "0123456789abcdef"[left & 15];
    std::string chunk;
    chunk.reserve(static_cast<std::size_t>(std::end(size) - start) + data.size() + 2);
    chunk.append(start, std::end(size));
    chunk.append(data);
    chunk.append("\r\n");
    MutexLock lock(channel_->mu);
    if (ended() || channel_->writeFailed) return false;
    if (channel_->socket >= 0 && !channel_->writing) {
      std::size_t sent = sendNow(chunk);
      if (sent == chunk.size()) return true;
      if (channel_->writeFailed) return false;
      // The socket is full: the rest waits for room on the loop.
      chunk.erase(0, sent);
    }
    channel_->writing = true;
    lock.unlock();
    server_.onStrand([c = connection_, ch = channel_, chunk = std::move(chunk)]() mutable {
      c->writeChunk(std::move(chunk), ch);
    });
    lock.lock();
    while (channel_->writing && !ended()) channel_->cv.wait(channel_->mu);
    if (channel_->writing) channel_->writeFailed = true;  // stopping: not waited for
    return !channel_->writeFailed;
  }

  bool open() const override {
    MutexLock lock(channel_->mu);
    return !ended() && !channel_->writeFailed;
  }

  bool wait(std::chrono::milliseconds d) override {
    auto deadline = Clock::now() + d;
    MutexLock lock(channel_->mu);
    while (!ended() && !channel_->writeFailed && channel_->cv.waitUntil(channel_->mu, deadline)) {
    }
    return !ended() && !channel_->writeFailed;
  }

 private:
  bool ended() const REQUIRES(channel_->mu) { return channel_->gone || server_.stopping; }

  // Sends what the socket takes at once, never waiting; the bytes sent.
  // A failed send marks the stream failed, as a failed write on the loop
  // does (the loop sees the connection end on its own reading side).
  std::size_t sendNow(std::string_view data) REQUIRES(channel_->mu) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(channel_->socket, data.data() + sent, data.size() - sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) channel_->writeFailed = true;
        break;
      }
    }
    return sent;
  }

  std::shared_ptr<Connection> connection_;
  Impl& server_;
  std::shared_ptr<StreamChannel> channel_;
};

void HttpServer::Impl::startStream(const std::shared_ptr<Connection>& connection, HttpAnswer a,
                                   std::shared_ptr<Flight> flight) {
  auto channel = std::make_shared<StreamChannel>();
  {
    MutexLock lock(streamsMu);
    streams.insert(channel);
  }
  std::function<void(HttpStream&)> fn = std::move(a.stream);
  a.stream = nullptr;
  onStrand([self = connection, a = std::move(a), channel]() mutable {
    self->answer(std::move(a), channel);
  });
  // The stream's own thread keeps the loop from running out of work (a
  // graceful stop waits for it).
  streamThreads.submit([this, self = connection, fn = std::move(fn), channel,
                        flight = std::move(flight),
                        work = boost::asio::make_work_guard(loop)]() mutable {
    {
      ChannelStream stream(self, *this, channel);
      try {
        fn(stream);
      } catch (...) {
        // The stream just ends; its head is out already.
      }
    }
    {
      MutexLock lock(streamsMu);
      streams.erase(channel);
    }
    onStrand([self] { self->finishStream(); });
  });
}

void HttpServer::Impl::wakeStreams() {
  MutexLock lock(streamsMu);
  for (const auto& s : streams) {
    MutexLock streamLock(s->mu);
    s->cv.notifyAll();
  }
}

}  // namespace tolvo::platform
