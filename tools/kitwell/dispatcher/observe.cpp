// What the dispatcher shows of itself: the status page, its JSON and the
// metrics.
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_page.hpp"

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;

namespace {

constexpr std::string_view kRequests = "tolvo_dispatcher_http_requests_total";
constexpr std::string_view kDispatches = "tolvo_dispatcher_dispatches_total";
constexpr std::string_view kSlotFailures = "tolvo_dispatcher_slot_call_failures_total";

}  // namespace

void Dispatcher::registerMetrics() {
  metrics_.counter(std::string(kRequests), "HTTP requests answered, by route and status.", {});
  std::vector<platform::MetricLabels> outcomes;
  for (const char* o : {"assigned", "follow-up", "queued", "stopped", "refused"}) {
    outcomes.push_back({{"outcome", o}});
  }
  metrics_.counter(std::string(kDispatches),
                   "Work requests by outcome; a queued request counts again as assigned when a "
                   "freed slot takes it.",
                   std::move(outcomes));
  metrics_.counter(std::string(kSlotFailures),
                   "Failed calls to slot listeners, by slot and call (healthz or wakeup).", {});
  metrics_.gauge("tolvo_dispatcher_queue_length", "Requests waiting for a free slot.", [this] {
    platform::MutexLock lock(mu_);
    return std::vector<platform::MetricsRegistry::GaugeSample>{
        {{}, static_cast<double>(table_.queueLength())}};
  });
  metrics_.gauge("tolvo_dispatcher_slots", "Slots by state.", [this] {
    double busy = 0;
    double free = 0;
    platform::MutexLock lock(mu_);
    for (const auto& [name, s] : table_.slots()) (s.status == SlotStatus::Busy ? busy : free) += 1;
    return std::vector<platform::MetricsRegistry::GaugeSample>{{{{"state", "busy"}}, busy},
                                                               {{{"state", "free"}}, free}};
  });
}

void Dispatcher::countOutcome(std::string_view outcome) {
  metrics_.add(kDispatches, {{"outcome", std::string(outcome)}});
}

void Dispatcher::countSlotFailure(const SlotConfig& slot, std::string_view call) {
  metrics_.add(kSlotFailures, {{"slot", slot.name}, {"call", std::string(call)}});
}

std::function<void(std::string_view, int)> Dispatcher::requestObserver() {
  return [this](std::string_view route, int status) {
    metrics_.add(kRequests, {{"route", std::string(route)}, {"status", std::to_string(status)}});
  };
}

void Dispatcher::setPageInfo(std::string repo, std::string forgeURL) {
  while (forgeURL.ends_with('/')) forgeURL.pop_back();
  pageRepo_ = std::move(repo);
  pageForgeURL_ = std::move(forgeURL);
}

namespace {

StatusView makeView(const std::string& repo, const std::string& forge,
                    const std::map<std::string, SlotState>& slots,
                    const std::map<std::string, std::string>& intents,
                    const std::vector<QueuedWork>& queue) {
  StatusView view;
  view.repo = repo;
  view.forgeURL = forge;
  for (const auto& [name, s] : slots) {
    const bool busy = s.status == SlotStatus::Busy;
    auto intent = intents.find(name);
    view.slots.push_back(
        StatusView::Slot{.name = name,
                         .busy = busy,
                         .repo = busy ? s.assignedRepo : "",
                         .issue = busy ? s.assignedIssue : 0,
                         .intent = busy && intent != intents.end() ? intent->second : "",
                         .since = busy ? platform::formatRFC3339(s.assignedAt) : "",
                         .openedPR = s.openedPR});
  }
  for (const auto& w : queue) {
    view.queue.push_back(StatusView::Waiting{
        .repo = w.evt.repo, .issue = w.evt.issue, .user = w.evt.user, .intent = w.intent});
  }
  return view;
}

}  // namespace

HttpAnswer Dispatcher::handleStatusPage(const HttpServerRequest&) {
  std::map<std::string, SlotState> slots;
  std::map<std::string, std::string> intents;
  std::vector<QueuedWork> queue;
  {
    platform::MutexLock lock(mu_);
    slots = table_.slots();
    intents = table_.intents();
    queue = table_.queue();
  }
  HttpAnswer answer;
  answer.contentType = "text/html; charset=utf-8";
  answer.headers = {{"Cache-Control", "no-store"}};
  answer.body = renderStatusPage(makeView(pageRepo_, pageForgeURL_, slots, intents, queue));
  return answer;
}

HttpAnswer Dispatcher::handleStatus(const HttpServerRequest&) {
  std::map<std::string, SlotState> slots;
  std::map<std::string, std::string> intents;
  std::vector<QueuedWork> queue;
  {
    platform::MutexLock lock(mu_);
    slots = table_.slots();
    intents = table_.intents();
    queue = table_.queue();
  }
  HttpAnswer answer;
  answer.contentType = "application/json";
  answer.headers = {{"Cache-Control", "no-store"}};
  answer.body = statusViewJson(makeView(pageRepo_, pageForgeURL_, slots, intents, queue)) + "\n";
  return answer;
}

HttpAnswer Dispatcher::handleMetrics(const HttpServerRequest&) {
  HttpAnswer answer;
  answer.contentType = std::string(platform::kMetricsContentType);
  answer.body = metrics_.render();
  return answer;
}

}  // namespace tolvo
