// Time limits on work: a slot busy for too long, or whose session has shown
// no sign of life for too long, is stopped and freed as if asked to stop, so
// a hung agent cannot hold a slot (and the queue behind it) for hours.
#include "dispatcher/dispatcher.hpp"

#include "platform/json.hpp"
#include "platform/time.hpp"

#include <thread>

namespace tolvo {

using platform::MutexLock;

namespace {

// A listener answers /activity from memory and one stat: a slow answer is
// no answer, and the checks of the other slots wait for it.
constexpr std::chrono::seconds kActivityCallLimit{3};

}  // namespace

std::vector<Dispatcher::BusyWork> Dispatcher::busyWork() {
  std::vector<BusyWork> out;
  MutexLock lock(mu_);
  for (const auto& [name, s] : table_.slots()) {
    if (s.status != SlotStatus::Busy) continue;
    out.push_back(BusyWork{
        .config = s.config, .key = {s.assignedRepo, s.assignedIssue}, .since = s.assignedAt});
  }
  return out;
}

void Dispatcher::checkTimeLimits() {
  // A stop waits only for what is under way; it starts nothing new.
  if (stopping_) return;
  if (maxWorkTime_ > platform::Duration::zero()) {
    const std::string line =
        fmt::format("Stopped: time limit {} reached", platform::formatDuration(maxWorkTime_));
    const platform::Time now = platform::Time::now();
    for (const auto& work : busyWork()) {
      if (now.since(work.since) > maxWorkTime_) stopForLimit(work, line);
    }
  }
  if (maxIdleTime_ > platform::Duration::zero() && Clock::now() >= nextActivityCheck_) {
    stopIdleSlots();
    nextActivityCheck_ = Clock::now() + activityCheckEvery_;
  }
}

void Dispatcher::stopIdleSlots() {
  const std::vector<BusyWork> busy = busyWork();
  std::vector<Result<platform::Time>> last(busy.size(), platform::Time());
  {
    // All at once: N silent listeners take one time limit, not N.
    std::vector<std::jthread> threads;
    threads.reserve(busy.size());
    for (std::size_t i = 0; i < busy.size(); ++i) {
      threads.emplace_back([this, &busy, &last, i] { last[i] = slotActivity(busy[i].config); });
    }
  }
  const std::string line =
      fmt::format("Stopped: no activity for {}", platform::formatDuration(maxIdleTime_));
  const platform::Time now = platform::Time::now();
  for (std::size_t i = 0; i < busy.size(); ++i) {
    const BusyWork& work = busy[i];
    const std::string& name = work.config.name;
    if (!last[i]) {
      // A listener without /activity (an older one, or a stand-in) cannot
      // tell a hung session from a thinking one: it is never stopped for it.
      auto logged = activityUnknown_.find(name);
      if (logged == activityUnknown_.end() || logged->second != work.since) {
        activityUnknown_[name] = work.since;
        logf("dispatcher: slot {} cannot tell its activity, so it is not stopped for idleness: {}",
             name, last[i].error().message());
      }
      continue;
    }
    // Work that began later than the session's last sign of life has been
    // idle only since it began.
    const platform::Time since = std::max(*last[i], work.since);
    if (now.since(since) > maxIdleTime_) stopForLimit(work, line);
  }
}

Result<platform::Time> Dispatcher::slotActivity(const SlotConfig& slot) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = slot.url + "/activity";
  req.timeout = kActivityCallLimit;
  auto resp = client_->send(req);
  if (!resp) return platform::fail(platform::wrap("activity unreachable", resp.error()));
  if (resp->status != 200) return platform::failf("activity returned {}", resp->status);
  auto doc = platform::parse(resp->body);
  if (!doc || !doc->is_object()) return platform::fail("activity answer is not a JSON object");
  auto text = platform::readString(*doc, "last_activity_at");
  if (!text) return platform::fail(platform::wrap("activity answer", text.error()));
  if (text->empty()) return platform::fail("activity answer has no last_activity_at");
  auto at = platform::parseRFC3339(*text);
  if (!at) return platform::fail(platform::wrap("activity answer", at.error()));
  return *at;
}

void Dispatcher::stopForLimit(const BusyWork& work, const std::string& line) {
  const std::string& name = work.config.name;
  Unsaved unsaved(*this);
  std::optional<StoppedWork> stopped;
  {
    MutexLock lock(mu_);
    const SlotState& now = table_.slots().at(name);
    if (now.status != SlotStatus::Busy || now.assignedRepo != work.key.first ||
        now.assignedIssue != work.key.second || now.assignedAt != work.since) {
      return;  // done, stopped or given other work since it was looked at
    }
    // A follow-up or another stop is on its way to the slot; the next check
    // sees what became of it.
    if (table_.reserved(name) || table_.deciding(work.key)) return;
    stopped = stopBusySlot(name, work.key, line);
  }
  logf("dispatcher: slot {} stopped (issue={} repo={}): {}", name, work.key.second, work.key.first,
       line);
  afterStop(std::move(*stopped), line);
  // Requests from the chat have no forge thread to tell.
  if (work.key.first.empty()) return;
  startTracked([this, repo = work.key.first, issue = work.key.second, line] {
    auto st = commenter_->postComment(repo, issue, line);
    if (!st) logf("dispatcher: post time-limit comment failed: {}", st.error().message());
  });
}

}  // namespace tolvo
