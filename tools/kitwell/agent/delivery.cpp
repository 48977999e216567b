#include "agent/delivery.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fifo.hpp"
#include "platform/json.hpp"
#include "platform/line_logger.hpp"
#include "platform/process.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace tolvo {
namespace {

// Removes the white space between the tokens of valid JSON, leaving every
// token's bytes as they were.
std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

PendingQueue::PendingQueue(std::chrono::nanoseconds ttl, Clock now, size_t limit, size_t limitBytes)
    : ttl_(ttl), now_(std::move(now)), limit_(limit), limitBytes_(limitBytes) {}

void PendingQueue::enqueue(const WakeupEnvelope& event) {
  platform::MutexLock lock(mu_);
  if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return;
  const std::string_view body = event.body;
  // A body larger than the whole byte limit is still kept, alone.
  while (!events_.empty() && (events_.size() >= limit_ || bytes_ + body.size() > limitBytes_)) {
    if (!overflowReported_) {
      overflowReported_ = true;
      std::string what = events_.size() >= limit_ ? fmt::format("{} events", limit_)
                                                  : fmt::format("{} bytes", limitBytes_);
      platform::stderrLogger().log(fmt::format(
          "warning: pending queue full ({}) — dropping the oldest until the next drain\n", what));
    }
    bytes_ -= events_.front().body.size();
    events_.pop_front();
  }
  bytes_ += body.size();
  events_.push_back({std::string(body), event.parsed});
}

size_t PendingQueue::size() {
  platform::MutexLock lock(mu_);
  return events_.size();
}

std::vector<PendingEvent> PendingQueue::drain() {
  platform::MutexLock lock(mu_);
  std::vector<PendingEvent> taken(std::make_move_iterator(events_.begin()),
                                  std::make_move_iterator(events_.end()));
  events_.clear();
  bytes_ = 0;
  lastDrain_ = now_();
  overflowReported_ = false;
  return taken;
}

std::unique_ptr<PendingQueue> newPendingQueue(std::chrono::nanoseconds ttl) {
  return std::make_unique<PendingQueue>(ttl, [] { return std::chrono::steady_clock::now(); });
}

// Strict: the answer must stay valid JSON, so a body whose strings hold
// invalid UTF-8 is not JSON here although the lenient parse read it. A body
// that did not parse may still be JSON to a strict reader (the parse refuses
// nesting past its depth limit); only those few are read again.
bool strictJSON(const PendingEvent& event) {
  if (event.parsed) return platform::utf8::valid(event.body);
  return platform::Json::accept(event.body);
}

std::string pendingJSON(const std::vector<PendingEvent>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (strictJSON(events[i])) {
      out += compactJSON(events[i].body);
    } else {
      out += platform::quoteJSON(events[i].body);
    }
  }
  out += "]\n";
  return out;
}

std::string formatStreamJSONMessage(const WakeupEnvelope& f) {
  std::string text;
  if (f.event == "dispatch") {
    text = "[Dispatch] " + f.intent;
    if (!f.matrixRoomID.empty()) text += "\nMatrix room: " + f.matrixRoomID;
  } else if (f.event == "action_run") {
    text = "[CI notification] " + f.title + " on branch " + platform::quote(f.branch) + ": " +
           f.status;
    if (!f.runURL.empty()) text += "\n" + f.runURL;
  } else if (f.event == "issue_comment") {
    text = "[Issue comment from " + f.user + "]\n" + f.comment;
  } else if (f.event == "matrix_message") {
    text = "[Matrix message from " + f.user + "]\n" + f.comment;
    if (!f.matrixRoomID.empty()) text += "\nMatrix room: " + f.matrixRoomID;
  } else if (f.event == "pull_request_closed") {
    text = "[PR " + f.status + "] " + f.title;
  } else {
    text = "[Wakeup event: " + f.event + "]\n";
    text.append(f.body);
  }
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" +
         platform::quoteJSON(text) + "}}\n";
}

namespace {

platform::ProcessSpec onDispatchCommand(std::vector<std::string> argv, const WakeupEnvelope& f) {
  platform::ProcessSpec cmd;
  cmd.argv = std::move(argv);
  cmd.env = {
      {"DISPATCH_INTENT", f.intent.empty() ? f.comment : f.intent},
      {"DISPATCH_SENDER", f.user},
      {"DISPATCH_REPO", f.repo},
      {"DISPATCH_ISSUE", std::to_string(f.issue)},
      {"DISPATCH_SLOT", f.slotName},
      {"DISPATCH_MATRIX_ROOM_ID", f.matrixRoomID},
      {"DISPATCH_DISPATCHER_URL", f.dispatcherURL},
  };
  cmd.input = std::string(f.body);
  // Never into the WAKEUP log, which may be our standard output.
  cmd.out = platform::Sink::ParentStderr;
  cmd.err = platform::Sink::Inherit;
  return cmd;
}

void reportOnDispatch(const platform::Status& status) {
  if (!status) {
    platform::stderrLogger().log(
        fmt::format("on-dispatch script failed: {}\n", status.error().message()));
  }
}

// The command as /bin/sh would run it. Where the shell would only start one
// program, that program is started directly: the shell's own start-up is
// most of the time from event to command. A program that cannot be started
// so (not found, not executable) goes to the shell after all, which reports
// it in its own words and exit status, as before.
platform::Result<platform::Child> startOnDispatch(const std::string& command,
                                                  const WakeupEnvelope& event) {
  if (auto words = platform::plainCommandWords(command)) {
    if (auto child = platform::start(onDispatchCommand(std::move(*words), event))) return child;
  }
  return platform::start(onDispatchCommand({"/bin/sh", "-c", command}, event));
}

}  // namespace

void DispatchRouter::route(const WakeupEnvelope& event) {
  const std::string& eventType = event.event;
  bool delivered = false;
  if (!eventPipe.empty()) {
    // The write may block on a full pipe for as long as the reader stalls;
    // the task owns what it needs and may outlive this call.
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> result = written->get_future();
    std::thread([written, path = eventPipe, message = formatStreamJSONMessage(event)] {
      written->set_value(platform::writeFifoMessage(path, message).has_value());
    }).detach();
    if (result.wait_for(pipeWait) == std::future_status::ready) {
      delivered = result.get();
      if (delivered) ++pipeWrites_;
    } else {
      platform::stderrLogger().log("event pipe write timed out — treating as no reader\n");
    }
  }
  if ((eventType != "dispatch" && eventType != "matrix_message") || onDispatch.empty() ||
      delivered) {
    return;
  }
  // The task that waits for the commands is started before the first of
  // them: created right after a spawn, a thread competes with the new
  // program for the cores while it starts.
  bool startTask = false;
  {
    platform::MutexLock lock(state_->mu);
    if (state_->running) {
      platform::stderrLogger().log(
          fmt::format("{} received but on-dispatch already running — skipping\n", eventType));
      return;
    }
    state_->running = true;
    startTask = !state_->waiting;
    state_->waiting = true;
  }
  if (startTask) {
    try {
      std::thread([state = state_] { waitForCommands(state); }).detach();
    } catch (const std::system_error& e) {
      platform::stderrLogger().log(fmt::format("on-dispatch not started: {}\n", e.what()));
      platform::MutexLock lock(state_->mu);
      state_->waiting = false;
      state_->running = false;
      return;
    }
  }
  ++onDispatchRuns_;
  // Started here, in the caller's thread: the spawn returns once the program
  // has been executed, so the caller still never waits for the command
  // itself. The task writes its input and waits for it.
  auto child = startOnDispatch(onDispatch, event);
  if (!child) {
    reportOnDispatch(platform::fail(child.error()));
    platform::MutexLock lock(state_->mu);
    state_->running = false;
    return;
  }
  platform::MutexLock lock(state_->mu);
  state_->next = std::move(*child);
  state_->cv.notifyOne();
}

void DispatchRouter::waitForCommands(const std::shared_ptr<State>& state) {
  platform::MutexLock lock(state->mu);
  for (;;) {
    while (!state->next && !state->closing) state->cv.wait(state->mu);
    if (!state->next) return;
    platform::Child child = std::move(*state->next);
    state->next.reset();
    lock.unlock();
    reportOnDispatch(child.wait().status);
    lock.lock();
    state->running = false;
  }
}

DispatchRouter::~DispatchRouter() {
  platform::MutexLock lock(state_->mu);
  state_->closing = true;
  state_->cv.notifyAll();
}

bool DispatchRouter::busy() {
  platform::MutexLock lock(state_->mu);
  return state_->running;
}

}  // namespace tolvo
