// What the dispatcher shows of itself: the status page, its JSON and the
// metrics.
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_page.hpp"

#include <charconv>

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;

namespace {

constexpr std::string_view kRequests = "tolvo_dispatcher_http_requests_total";
constexpr std::string_view kDispatches = "tolvo_dispatcher_dispatches_total";
constexpr std::string_view kSlotFailures = "tolvo_dispatcher_slot_call_failures_total";
constexpr std::string_view kSaveFailures = "tolvo_dispatcher_state_save_failures_total";

}  // namespace

// Each gauge here is a callback run when the metrics are rendered, so it takes mu_ itself and
// reads the slot table as it stands at that moment, not at registration.
void Dispatcher::registerMetrics() {
  metrics_.counter(std::string(kRequests), "HTTP requests answered, by route and status.", {});
  std::vector<platform::MetricLabels> outcomes;
  // Every outcome's label set is handed over at registration; the request and slot-failure
  // counters get no label sets here and gain them only from later add calls.
  for (const char* o : {"assigned", "follow-up", "queued", "stopped", "refused", "queue-full"}) {
    outcomes.push_back({{"outcome", o}});
  }
  metrics_.counter(std::string(kDispatches),
                   "Work requests by outcome; a queued request counts again as assigned when a "
                   "freed slot takes it.",
                   std::move(outcomes));
  metrics_.counter(std::string(kSlotFailures),
                   "Failed calls to slot listeners, by slot and call (healthz or wakeup).", {});
  // One empty label set, the same one countSaveFailure adds to.
  metrics_.counter(std::string(kSaveFailures),
                   "State file writes that failed; the change stays in memory for the next.", {{}});
  metrics_.gauge("tolvo_dispatcher_slot_backoff_seconds",
                 "Seconds until a slot whose last call failed is tried again; 0 when it is not "
                 "backing off.",
                 [this] {
                   // One sample per slot: 0 unless the slot has a back-off whose end is still
                   // ahead, e.g. an end 2.5 s after now gives 2.5.
                   std::vector<platform::MetricsRegistry::GaugeSample> out;
                   platform::MutexLock lock(mu_);
                   const auto now = Clock::now();
                   for (const auto& [name, s] : table_.slots()) {
                     double left = 0;
                     if (auto it = table_.backoffs().find(name);
                         it != table_.backoffs().end() && now < it->second.until) {
                       left = std::chrono::duration<double>(it->second.until - now).count();
                     }
                     out.push_back({{{"slot", name}}, left});
                   }
                   return out;
                 });
  // By kind only when slots run more than one: a single-kind dispatcher
  // keeps the series it always had.
  using GaugeSamples = std::vector<platform::MetricsRegistry::GaugeSample>;
  metrics_.gauge("tolvo_dispatcher_queue_length",
                 showKinds_
                     ? "Requests waiting for a free slot, by the kind of agent they wait for."
                     : "Requests waiting for a free slot.",
                 [this] {
                   platform::MutexLock lock(mu_);
                   if (!showKinds_) {
                     return GaugeSamples{{{}, static_cast<double>(table_.queueLength())}};
                   }
                   // Every slot's kind is entered with 0 first, so a kind with nothing waiting
                   // still reports 0. A queued kind that no slot runs also gets its own sample.
                   // Example: slots of kinds a and b, two requests waiting for a: a=2, b=0.
                   std::map<std::string, double> waiting;
                   for (const auto& [name, s] : table_.slots()) waiting[s.config.kind] += 0;
                   for (const auto& w : table_.queue()) waiting[w.kind] += 1;
                   GaugeSamples out;
                   for (const auto& [kind, n] : waiting) out.push_back({{{"kind", kind}}, n});
                   return out;
                 });
  metrics_.gauge("tolvo_dispatcher_slots",
                 showKinds_ ? "Slots by kind of agent and state." : "Slots by state.", [this] {
                   // Without kinds, every slot falls under the empty key, so the gauge gives
                   // exactly one busy and one free sample.
                   std::map<std::string, std::pair<double, double>> byKind;  // busy, free
                   platform::MutexLock lock(mu_);
                   for (const auto& [name, s] : table_.slots()) {
                     auto& [busy, free] = byKind[showKinds_ ? s.config.kind : std::string()];
                     (s.status == SlotStatus::Busy ? busy : free) += 1;
                   }
                   GaugeSamples out;
                   for (const auto& [kind, counts] : byKind) {
                     platform::MetricLabels busy{{"state", "busy"}};
                     platform::MetricLabels free{{"state", "free"}};
                     if (showKinds_) {
                       // The kind label goes before the state label, so a sample's labels read
                       // kind, then state.
                       busy.insert(busy.begin(), {"kind", kind});
                       free.insert(free.begin(), {"kind", kind});
                     }
                     out.push_back({std::move(busy), counts.first});
                     out.push_back({std::move(free), counts.second});
                   }
                   return out;
                 });
  registerHistoryMetrics();
}

void Dispatcher::countOutcome(std::string_view outcome) {
  metrics_.add(kDispatches, {{"outcome", std::string(outcome)}});
}

void Dispatcher::countSaveFailure() { metrics_.add(kSaveFailures, {}); }

void Dispatcher::countSlotFailure(const SlotConfig& slot, std::string_view call) {
  metrics_.add(kSlotFailures, {{"slot", slot.name}, {"call", std::string(call)}});
}

std::function<void(std::string_view, int)> Dispatcher::requestObserver() {
  return [this](std::string_view route, int status) {
    // Twelve characters hold any 32-bit int with its sign, e.g. -2147483648. The view points into
    // this local buffer and is used only before the lambda returns.
    char digits[12];
    std::string_view code(digits, std::to_chars(std::begin(digits), std::end(digits), status).ptr);
    metrics_.add(kRequests, {{"route", route}, {"status", code}});
  };
}

void Dispatcher::setPageInfo(std::string repo, std::string forgeURL) {
  while (forgeURL.ends_with('/')) forgeURL.pop_back();
  pageRepo_ = std::move(repo);
  pageForgeURL_ = std::move(forgeURL);
}

// The slot and queue snapshot is taken under mu_, and that lock is released before historyView
// runs and before healthMu_ is taken.
StatusView Dispatcher::statusView() {
  StatusView view;
  view.repo = pageRepo_;
  view.forgeURL = pageForgeURL_;
  view.showKinds = showKinds_;
  {
    platform::MutexLock lock(mu_);
    const auto& intents = table_.intents();
    // Back-offs run on the steady clock; the page shows wall-clock times.
    const auto steadyNow = Clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    for (const auto& [name, s] : table_.slots()) {
      const bool busy = s.status == SlotStatus::Busy;
      auto intent = intents.find(name);
      // An idle slot leaves its assignment fields empty, but its openedPR and kind are shown
      // either way.
      StatusView::Slot slot{.name = name,
                            .busy = busy,
                            .repo = busy ? s.assignedRepo : "",
                            .issue = busy ? s.assignedIssue : 0,
                            .intent = busy && intent != intents.end() ? intent->second : "",
                            .since = busy ? platform::formatRFC3339(s.assignedAt) : "",
                            .openedPR = s.openedPR,
                            .failedCalls = 0,
                            .unreachableUntil = {},
                            .kind = s.config.kind};
      if (auto b = table_.backoffs().find(name); b != table_.backoffs().end()) {
        slot.failedCalls = b->second.failures;
        // The remaining back-off, never below zero, is added to the wall clock. Example: 30 s left
        // at 12:00:00 shows 12:00:30. An expired back-off shows the current time while its failure
        // count still shows.
        const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::max(b->second.until - steadyNow, Clock::duration::zero()));
        slot.unreachableUntil = platform::formatRFC3339(platform::Time::local(wallNow + left));
      }
      view.slots.push_back(std::move(slot));
    }
    for (const auto& w : table_.queue()) {
      view.queue.push_back(StatusView::Waiting{.repo = w.evt.repo,
                                               .issue = w.evt.issue,
                                               .user = w.evt.user,
                                               .intent = w.intent,
                                               .kind = w.kind});
    }
  }
  view.history = historyView();
  platform::MutexLock lock(healthMu_);
  // A zero time means saves are not failing, and the field is left empty.
  if (!savesFailingSince_.isZero()) {
    view.savesFailingSince = platform::formatRFC3339(savesFailingSince_);
  }
  return view;
}

HttpAnswer Dispatcher::handleStatusPage(const HttpServerRequest&) {
  HttpAnswer answer;
  answer.contentType = "text/html; charset=utf-8";
  // no-store makes each load ask again, so a reload is never served stale.
  answer.headers = {{"Cache-Control", "no-store"}};
  answer.body = renderStatusPage(statusView());
  return answer;
}

HttpAnswer Dispatcher::handleStatus(const HttpServerRequest&) {
  HttpAnswer answer;
  answer.contentType = "application/json";
  answer.headers = {{"Cache-Control", "no-store"}};
  // The JSON ends with a newline so that command-line readers print it cleanly.
  answer.body = statusViewJson(statusView()) + "\n";
  return answer;
}

HttpAnswer Dispatcher::handleMetrics(const HttpServerRequest&) {
  HttpAnswer answer;
  answer.contentType = std::string(platform::kMetricsContentType);
  answer.body = metrics_.render();
  return answer;
}

}  // namespace tolvo
