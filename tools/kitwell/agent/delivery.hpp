// Delivery of wakeup events into the slot's agent session: the pending
// queue a late session asks what it missed, and the router that pushes an
// event into a running session's named pipe or, when no session reads it,
// starts the configured on-dispatch command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/wakeup_protocol.hpp"
#include "platform/line_logger.hpp"
#include "platform/mutex.hpp"
#include "platform/process.hpp"

namespace tolvo {

// What the pending queue keeps of an event: its bytes as received, and
// whether they parsed (so that /pending need not parse them again).
struct PendingEvent {
  std::string body;
  bool parsed = false;

  friend bool operator==(const PendingEvent&, const PendingEvent&) = default;
};

// Keeps events while nobody drains them: after a drain, events within the
// next `ttl` are dropped, so a session that has caught up is not handed the
// same burst twice. Thread-safe; enqueue and drain each run under one hold
// of the lock, so a drain never loses an event an enqueue already stored.
class PendingQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // The most events, and the most bytes of bodies, kept; beyond either the
  // oldest are dropped, so a listener whose queue is never drained cannot
  // grow without end, however large the bodies it is sent.
  static constexpr size_t kDefaultLimit = 10000;
  static constexpr size_t kDefaultLimitBytes = 64 * 1024 * 1024;

  PendingQueue(std::chrono::nanoseconds ttl, Clock now, size_t limit = kDefaultLimit,
               size_t limitBytes = kDefaultLimitBytes);

  void enqueue(const WakeupEnvelope& event) EXCLUDES(mu_);
  // The stored events, oldest first; empties the queue and starts a quiet period.
  std::vector<PendingEvent> drain() EXCLUDES(mu_);
  // How many events wait now.
  size_t size() EXCLUDES(mu_);

 private:
  platform::Mutex mu_;
  std::deque<PendingEvent> events_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // of the bodies in events_
  std::optional<TimePoint> lastDrain_ GUARDED_BY(mu_);
  bool overflowReported_ GUARDED_BY(mu_) = false;
  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  const size_t limit_;
  const size_t limitBytes_;
};

// A queue with the given time span on the monotonic clock.
std::unique_ptr<PendingQueue> newPendingQueue(std::chrono::nanoseconds ttl);

// The /pending answer: a JSON array of the bodies, oldest first, each kept
// as received (compacted) when it is valid JSON and as a JSON string when it
// is not, so one bad body neither breaks the array nor costs the others.
// Ends with a line break.
std::string pendingJSON(const std::vector<PendingEvent>& events);

// The stream-json user message a session reads from its pipe: one line,
// line break included, whose content is a text made for the event's type.
std::string formatStreamJSONMessage(const WakeupEnvelope& event);

// Routes events to the session. route() is safe from any thread; at most
// one on-dispatch command runs at a time.
class DispatchRouter {
 public:
  DispatchRouter() = default;
  // A command still running is waited for to its end by the waiting task,
  // which then ends too.
  ~DispatchRouter();
  DispatchRouter(const DispatchRouter&) = delete;
  DispatchRouter& operator=(const DispatchRouter&) = delete;

  // Set before the first route() and not changed afterwards.
  std::string eventPipe;
  std::string onDispatch;
  // How long route() waits for the pipe write; the write itself may go on.
  std::chrono::milliseconds pipeWait{500};

  // Offers the event to the pipe (waiting at most pipeWait; a pipe without
  // reader is skipped silently), then, for a work request nobody took,
  // starts the on-dispatch command and leaves the waiting for it to a task
  // of its own, started with the first command and kept for the next ones.
  // Returns once the command has been started (or failed to start), never
  // waiting for it to end.
  void route(const WakeupEnvelope& event) EXCLUDES(state_->mu);

  // True while an on-dispatch command runs.
  bool busy() EXCLUDES(state_->mu);

  // Events written to the pipe and on-dispatch commands started, so far.
  std::uint64_t pipeWrites() const { return pipeWrites_; }
  std::uint64_t onDispatchRuns() const { return onDispatchRuns_; }

 private:
  // Shared with the task that waits for the commands, which may outlive
  // the router while a command runs (it runs with no time limit).
  struct State {
    platform::Mutex mu;
    platform::CondVar cv;
    bool running GUARDED_BY(mu) = false;
    std::optional<platform::Child> next GUARDED_BY(mu);  // started, not yet taken by the task
    bool waiting GUARDED_BY(mu) = false;                 // the task runs
    bool closing GUARDED_BY(mu) = false;                 // the router is gone
  };
  static void waitForCommands(const std::shared_ptr<State>& state) EXCLUDES(state->mu);
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<std::uint64_t> pipeWrites_{0};
  std::atomic<std::uint64_t> onDispatchRuns_{0};
};

}  // namespace tolvo
