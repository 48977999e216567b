// The dispatcher's history of finished requests: where requests end, the
// durations measured on the way, and GET /history.
#include "dispatcher/dispatcher.hpp"

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;

namespace {

// These names tie registration in registerHistoryMetrics to the observe and add calls in finish
// and observeWait.
constexpr std::string_view kQueueWait = "tolvo_dispatcher_queue_wait_seconds";
constexpr std::string_view kWork = "tolvo_dispatcher_work_seconds";
constexpr std::string_view kFinished = "tolvo_dispatcher_finished_requests_total";

// From seconds (a drain right after a slot freed) to a working day.
const std::vector<double> kDurationBuckets = {1,    5,    15,   30,   60,    120,   300,  600,
                                              1200, 1800, 3600, 7200, 14400, 28800, 86400};

}  // namespace

// Both histograms share the duration buckets; the counter is registered with one label set for
// each of the four outcomes that finish() may pass.
void Dispatcher::registerHistoryMetrics() {
  metrics_.histogram(std::string(kQueueWait),
                     "Seconds a request waited in the queue before a slot took it.",
                     kDurationBuckets);
  metrics_.histogram(std::string(kWork),
                     "Seconds a slot worked on a request, from assignment until it was freed or "
                     "stopped.",
                     kDurationBuckets);
  std::vector<platform::MetricLabels> outcomes;
  for (const char* o : {"done", "stopped", "dropped", "refused"}) {
    outcomes.push_back({{"outcome", o}});
  }
  metrics_.counter(std::string(kFinished),
                   "Requests that ended, by outcome: done (the slot freed itself), stopped, "
                   "dropped (its slot could not be reached) or refused.",
                   std::move(outcomes));
}

// Builds the fallback from the slot table, so it must run while the slot still holds its
// assignment: repo, issue, assignment time and the slot's current intent. history_.take prefers
// its own record when that is for the same issue.
FinishedRequest Dispatcher::endWork(const std::string& slot) {
  const SlotState& s = table_.slots().at(slot);
  const auto& intents = table_.intents();
  auto intent = intents.find(slot);
  return history_.take(
      slot, FinishedRequest{.requester = {},
                            .source = {},
                            .repo = s.assignedRepo,
                            .issue = s.assignedIssue,
                            .intent = intent != intents.end() ? intent->second : std::string(),
                            .slot = slot,
                            .queuedAt = {},
                            .assignedAt = s.assignedAt,
                            .finishedAt = {},
                            .outcome = {},
                            .reason = {}});
}

// Finish time is stamped here. Work time is observed only when a slot took the request, since it
// has no start otherwise; the outcome counter and the history record follow for every request.
void Dispatcher::finish(FinishedRequest r, std::string_view outcome, std::string reason) {
  r.finishedAt = platform::Time::now();
  r.outcome = std::string(outcome);
  r.reason = std::move(reason);
  if (!r.assignedAt.isZero()) {
    metrics_.observe(kWork,
                     std::chrono::duration<double>(r.finishedAt.since(r.assignedAt)).count());
  }
  metrics_.add(kFinished, {{"outcome", r.outcome}});
  history_.record(std::move(r));
}

// For a request that never reached a slot: no assignment or queue time, so finish() observes no
// work time, and the source comes from requestSource.
void Dispatcher::finishUntaken(const WakeupEvent& evt, const std::string& intent, bool trigger,
                               const std::string& slot, std::string_view outcome) {
  finish(FinishedRequest{.requester = evt.user,
                         .source = requestSource(evt, trigger),
                         .repo = evt.repo,
                         .issue = evt.issue,
                         .intent = intent,
                         .slot = slot,
                         .queuedAt = {},
                         .assignedAt = {},
                         .finishedAt = {},
                         .outcome = {},
                         .reason = {}},
         outcome);
}

void Dispatcher::observeWait(std::optional<double> seconds) {
  // A negative wait is clamped to zero, so -0.2 is observed as 0.
  if (seconds) metrics_.observe(kQueueWait, std::max(*seconds, 0.0));
}

// Newest first, at most kStatusPageHistory entries; durations are turned to text by spanText and
// left empty when unknown.
std::vector<StatusView::Finished> Dispatcher::historyView() {
  std::vector<StatusView::Finished> out;
  for (const auto& r : history_.newestFirst()) {
    // Checked before each push, so the limit is never passed.
    if (out.size() == kStatusPageHistory) break;
    auto words = [](std::optional<std::int64_t> s) { return s ? spanText(*s) : std::string(); };
    out.push_back(
        StatusView::Finished{.repo = r.repo,
                             .issue = r.issue,
                             .user = r.requester,
                             .intent = r.intent,
                             .slot = r.slot,
                             .outcome = r.outcome,
                             .reason = r.reason,
                             .finishedAt = platform::formatRFC3339(r.finishedAt),
                             .waited = words(secondsBetween(r.queuedAt, r.assignedAt)),
                             .worked = words(secondsBetween(r.assignedAt, r.finishedAt))});
  }
  return out;
}

// Unlike the status page, the answer holds every kept request; Go escaping, a trailing line feed
// and no-store caching.
HttpAnswer Dispatcher::handleHistory(const HttpServerRequest&) {
  platform::OrderedJson list = platform::OrderedJson::array();
  for (const auto& r : history_.newestFirst()) list.push_back(finishedJson(r));
  HttpAnswer answer;
  answer.status = 200;
  answer.contentType = "application/json";
  answer.headers = {{"Cache-Control", "no-store"}};
  answer.body = platform::dump(list, platform::Escaping::Go) + "\n";
  return answer;
}

}  // namespace tolvo
