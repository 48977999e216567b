// Dispatcher core: construction, drains and saves under way, persistence and
// the slot-facing HTTP routes.
#include "dispatcher/dispatcher.hpp"

#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;
using platform::MutexLock;
using platform::OrderedJson;

namespace {

// The time limit for each call to a slot's listener, used only when Deps gives no slot client of
// its own.
constexpr std::chrono::seconds kSlotCallLimit{5};

// Every JSON route answers 200 with the encoded body and a trailing newline; refusals go through
// HttpAnswer::text instead.
HttpAnswer jsonAnswer(const std::string& body) {
  HttpAnswer answer;
  answer.status = 200;
  answer.contentType = "application/json";
  answer.body = body + "\n";
  return answer;
}

}  // namespace

// ---- construction ----------------------------------------------------------

Dispatcher::Dispatcher(std::string selfURL, std::string matrixBotToken,
                       const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                       Deps deps)
    : selfURL_(std::move(selfURL)),
      matrixBotToken_(std::move(matrixBotToken)),
      commenter_(std::move(commenter)),
      client_(deps.slotClient ? std::move(deps.slotClient)
                              : std::make_shared<platform::NetHttpClient>(kSlotCallLimit)),
      log_(deps.log ? std::move(deps.log) : stderrLogSink()),
      writeAccess_(std::move(deps.writeAccess)),
      repos_(deps.repos.begin(), deps.repos.end()),
      matrixAllowSenders_(deps.matrixAllowSenders.begin(), deps.matrixAllowSenders.end()),
      wakeupKey_(std::move(deps.wakeupKey)),
      pulls_(std::move(deps.pulls)),
      webhook_(std::move(deps.webhook)),
      maxQueue_(deps.maxQueue),
      progressComments_(deps.progressComments),
      sessionLinkBase_(std::move(deps.sessionLinkBase)),
      maxWorkTime_(deps.maxWorkTime),
      maxIdleTime_(deps.maxIdleTime),
      activityCheckEvery_(deps.activityCheckEvery),
      nextActivityCheck_(Clock::now() + deps.activityCheckEvery),
      triggerWords_(deps.triggerWords.empty()
                        ? std::vector<std::string>{std::string(kDefaultAgentKind)}
                        : std::move(deps.triggerWords)),
      showKinds_(std::any_of(slots.begin(), slots.end(),
                             [](const SlotConfig& s) { return s.kind != kDefaultAgentKind; })),
      stateFile_(stateFile, log_),
      history_(stateFile.empty() ? std::string() : stateFile + ".history", log_),
      table_(slots) {
  // Slots with a token of their own comment under their identity.
  for (const auto& cfg : slots) {
    // A slot speaks under its own identity only when it has a token and a factory was given;
    // otherwise any commenter made for an earlier config of the same name is dropped.
    if (!cfg.token.empty() && deps.slotCommenter) {
      slotCommenters_[cfg.name] = deps.slotCommenter(cfg.token);
    } else {
      slotCommenters_.erase(cfg.name);  // a later duplicate without a token wins
    }
  }
  // Last, so that the metrics are registered once the table and every other member they may read
  // exist.
  registerMetrics();
}

// Sets closing_ under mu_ and wakes the background loop, which checks the flag after each wait and
// returns. It then waits until every thread started by startTracked has ended, so none of them
// still runs against a destroyed object.
Dispatcher::~Dispatcher() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    closed_.notifyAll();
  }
  // mu_ is let go before this wait: the tracked threads take mu_ themselves and could not end
  // while it was held.
  MutexLock lock(drainsMu_);
  while (drainsRunning_ != 0) drainsDone_.wait(drainsMu_);
}

// The count goes up before the thread exists, so the destructor can never see zero while a thread
// is about to start. The thread is detached; the count is its only join.
void Dispatcher::startTracked(std::function<void()> fn) {
  {
    MutexLock lock(drainsMu_);
    ++drainsRunning_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    MutexLock lock(drainsMu_);
    // The count goes down only after fn has returned, and the last thread out wakes both the
    // destructor and waitForDrains.
    if (--drainsRunning_ == 0) drainsDone_.notifyAll();
  }).detach();
}

void Dispatcher::startDrain() {
  startTracked([this] { tryDrainQueue(); });
}

// The restored slots are checked first, then a drain runs, so a queue restored by load() can go to
// any slot the checks freed. After that the loop runs about once a second until closing_.
void Dispatcher::startBackgroundChecks() {
  startTracked([this] {
    checkRestoredSlots();
    startDrain();
    for (;;) {
      {
        MutexLock lock(mu_);
        // closing_ is tested before and after the wait: a destructor that set it before the wait
        // began is not missed, and notifyAll cuts the second short.
        if (!closing_) closed_.waitFor(mu_, std::chrono::seconds(1));
        if (closing_) return;
      }
      // A drain is started only when some slot came back from its back-off; the time limits are
      // checked on every pass.
      if (recheckBackedOff()) startDrain();
      checkTimeLimits();
    }
  });
}

// Under mu_, collects each slot whose back-off has ended and that nobody holds, and reserves it so
// that no request is handed to it during the check. The identity checks then run in parallel
// without mu_. Under mu_ again, each slot is released and marked answered or failed as of now.
bool Dispatcher::recheckBackedOff() {
  std::vector<SlotConfig> due;
  {
    MutexLock lock(mu_);
    const auto now = Clock::now();
    for (const auto& [name, backoff] : table_.backoffs()) {
      if (backoff.until <= now && !table_.reserved(name)) due.push_back(table_.config(name));
    }
    for (const auto& slot : due) table_.reserve(slot.name);
  }
  if (due.empty()) return false;
  std::vector<Status> results(due.size());
  {
    // The jthreads join when this block ends, so every entry of results is set before it is read;
    // each thread writes only its own index.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < due.size(); ++i) {
      threads.emplace_back([this, &due, &results, i] { results[i] = verifySlotIdentity(due[i]); });
    }
  }
  bool answered = false;
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < due.size(); ++i) {
    table_.release(due[i].name);
    if (results[i]) {
      table_.answered(due[i].name);
      logf("dispatcher: slot {} answers again", due[i].name);
      answered = true;
    } else {
      table_.failed(due[i].name, Clock::now());
    }
  }
  // Reservations were released, and whoever waits on changed_ for a slot to be let go must look
  // again.
  changed_.notifyAll();
  return answered;
}

// waitUntil gives false once the deadline passes; the count is then read once more under the lock,
// so a drain that ended just at the deadline still gives true.
bool Dispatcher::waitForDrains(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(drainsMu_);
  while (drainsRunning_ != 0) {
    if (!drainsDone_.waitUntil(drainsMu_, deadline)) return drainsRunning_ == 0;
  }
  return true;
}

// Counts one change under way from construction until destruction; the routes keep it alive until
// save() has returned.
Dispatcher::Unsaved::Unsaved(Dispatcher& d) : d_(d) {
  MutexLock lock(d_.unsavedMu_);
  ++d_.unsaved_;
}

Dispatcher::Unsaved::~Unsaved() {
  MutexLock lock(d_.unsavedMu_);
  if (--d_.unsaved_ == 0) d_.allSaved_.notifyAll();
}

// Same pattern as waitForDrains, over the count that Unsaved keeps.
bool Dispatcher::waitForSaves(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(unsavedMu_);
  while (unsaved_ != 0) {
    if (!allSaved_.waitUntil(unsavedMu_, deadline)) return unsaved_ == 0;
  }
  return true;
}

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() {
  MutexLock lock(mu_);
  return table_.slots();
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() {
  MutexLock lock(mu_);
  return table_.queue();
}

// ---- persistence -----------------------------------------------------------

Status Dispatcher::save() {
  // Without a state file every save succeeds at once.
  if (!stateFile_.enabled()) return {};
  MutexLock lock(groupMu_);
  // Every change of this caller is in the table by now, so any save whose
  // snapshot is taken after this generation was asked for holds it.
  const std::uint64_t mine = ++saveAsked_;
  for (;;) {
    if (savedThrough_ >= mine) return {};
    // Every caller whose generation a failed write covered gets that write's message.
    if (failedThrough_ >= mine) return platform::fail(saveError_);
    if (!saving_) break;
    groupSaved_.wait(groupMu_);
  }
  saving_ = true;
  const std::uint64_t through = saveAsked_;
  // groupMu_ is let go for the write so that new callers can ask for generations and wait; saving_
  // keeps a single writer at a time.
  groupMu_.unlock();
  Status saved = writeState();
  groupMu_.lock();
  saving_ = false;
  if (saved) {
    savedThrough_ = through;
  } else {
    failedThrough_ = through;
    saveError_ = saved.error().message();
  }
  groupSaved_.notifyAll();
  return saved;
}

Status Dispatcher::writeState() {
  // The save lock is taken before mu_, as the class requires, and is held until the file is
  // written, so two writes never interleave their pieces.
  MutexLock saveLock(stateFile_.saveLock());
  savePieces_.clear();  // in case the last one was cut short
  {
    // Under the lock only the slots are encoded, and each record new since
    // the last save; the rest is a reference to the text the queue keeps,
    // written after the lock is let go: the table keeps the texts until
    // then, whatever leaves the queue meanwhile.
    MutexLock lock(mu_);
    savePieces_.slots(table_.slots(), &slotTexts_);
    for (const auto& entry : table_.queued()) savePieces_.queued(entry.work(), entry.encoded);
    if (progressComments_) savePieces_.progress(progress_);
    savePieces_.finish();
    // holdTexts keeps the queued records' texts that savePieces_ refers to alive until
    // releaseTexts, after the file write.
    table_.holdTexts();
  }
  Status saved = stateFile_.savePieces(savePieces_.pieces());
  savePieces_.clear();
  {
    MutexLock lock(mu_);
    table_.releaseTexts();
  }
  if (!saved) countSaveFailure();
  // savesFailingSince_ is set at the first failure of a run only and cleared by any success, so it
  // tells how long saves have been failing.
  MutexLock lock(healthMu_);
  if (saved) {
    savesFailingSince_ = platform::Time();
  } else if (savesFailingSince_.isZero()) {
    savesFailingSince_ = platform::Time::now();
  }
  return saved;
}

void Dispatcher::load() {
  history_.load();
  auto state = stateFile_.load();
  // A missing or unreadable state leaves the table as constructed; the history was loaded above
  // either way.
  if (!state) return;
  MutexLock lock(mu_);
  for (const auto& [name, stored] : state->slots) {
    if (!table_.contains(name)) {
      logf("dispatcher: load: ignoring state for unknown slot {}", platform::quote(name));
      continue;
    }
    // The opened pull request is restored for every known slot, busy or not.
    table_.recordOpenedPR(name, stored.openedPR);
    if (stored.status != SlotStatus::Busy) continue;
    // Busy until its listener is checked (checkRestoredSlots): until then
    // nothing else is handed to it.
    table_.restoreBusy(name, stored);
    restored_.push_back(name);
  }
  // No slot would ever take a request of a kind no slot runs any more.
  std::vector<QueuedWork> runnable;
  for (auto& w : state->queue) {
    if (table_.runsKind(w.kind)) {
      runnable.push_back(std::move(w));
      continue;
    }
    logf("dispatcher: load: dropping queued issue={} repo={}: no slot runs {} agents", w.evt.issue,
         w.evt.repo, w.kind);
  }
  state->queue = std::move(runnable);
  if (!state->queue.empty()) {
    const std::size_t restored = state->queue.size();
    table_.restoreQueue(std::move(state->queue));
    logf("dispatcher: load: restored {} queued items", restored);
  }
  // Progress comments come back only for slots restored busy and for issues still in the queue;
  // the rest belong to requests that are gone.
  if (progressComments_ && state->progress) {
    // Only comments of requests that are still under way or waiting.
    for (auto& [name, c] : state->progress->bySlot) {
      const auto it = table_.slots().find(name);
      if (it != table_.slots().end() && it->second.status == SlotStatus::Busy) {
        progress_.bySlot[name] = std::move(c);
      }
    }
    for (auto& [key, c] : state->progress->byQueuedIssue) {
      if (table_.waiting(key.first, key.second)) progress_.byQueuedIssue[key] = std::move(c);
    }
  }
}

void Dispatcher::checkRestoredSlots() {
  struct Check {
    SlotConfig config;
    SlotState stored;
    Status result;
  };
  std::vector<Check> checks;
  {
    MutexLock lock(mu_);
    for (const auto& name : restored_) {
      checks.push_back({table_.config(name), table_.slots().at(name), {}});
    }
    // Cleared under mu_, so a second call finds nothing to check.
    restored_.clear();
  }
  // All at once: N hung listeners take one time limit, not N.
  {
    std::vector<std::jthread> threads;
    threads.reserve(checks.size());
    for (auto& c : checks) {
      threads.emplace_back([this, &c] { c.result = verifySlotIdentity(c.config); });
    }
  }
  // As before the checks ran in the background, a slot freed here is saved
  // with the next change: loading alone never writes the file back.
  std::vector<std::optional<CommentEdit>> edits;
  {
    MutexLock lock(mu_);
    for (const auto& c : checks) {
      const auto& name = c.config.name;
      // A slot that answers stays busy with its restored work.
      if (c.result) {
        table_.answered(name);
        logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
             c.stored.assignedIssue, c.stored.assignedRepo);
        continue;
      }
      table_.failed(name, Clock::now());
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, c.stored.assignedIssue, c.result.error().message());
      // Unless it was freed, stopped or given other work meanwhile.
      const auto& now = table_.slots().at(name);
      // The slot is stopped only if it still holds the same issue of the same repository it held
      // when its check began.
      if (now.status == SlotStatus::Busy && now.assignedRepo == c.stored.assignedRepo &&
          now.assignedIssue == c.stored.assignedIssue) {
        table_.stopped(name);
        table_.recordOpenedPR(name, c.stored.openedPR);
        edits.push_back(progressStep(
            name,
            [&name](const ProgressComment&) {
              return fmt::format("Stopped (**{}** did not answer after a restart)", name);
            },
            /*last=*/true));
      }
    }
  }
  // The edits go out after mu_ is let go, each in a thread of its own.
  for (auto& edit : edits) startEdit(std::move(edit));
}

// ---- routes ----------------------------------------------------------------

std::vector<std::pair<std::string, platform::HttpRoute>> Dispatcher::router() {
  using platform::BodyLimit;
  using platform::HttpRoute;
  // The cut keeps the first 64 KiB of an event, as the wire format allows.
  // A slot's bodies are a name and a number, and the read routes take none:
  // a few KiB refuse anything larger before it is read.
  auto route = [this](std::vector<std::string> methods, BodyLimit limit,
                      HttpAnswer (Dispatcher::*handler)(const HttpServerRequest&)) {
    HttpRoute r;
    r.methods = std::move(methods);
    r.body = limit;
    // The handler holds `this` and a pointer to a member, so every route calls into this
    // dispatcher.
    r.handler = [this, handler](const HttpServerRequest& req) { return (this->*handler)(req); };
    return r;
  };
  constexpr std::size_t kEventLimit = 65536;
  constexpr std::size_t kSmallBody = 4096;
  std::vector<std::pair<std::string, HttpRoute>> routes;
  // /wakeup first tries its quick look on the server's thread; events it does not answer reach
  // handleWakeup.
  auto wakeup = route({"POST"}, BodyLimit::cut(kEventLimit), &Dispatcher::handleWakeup);
  wakeup.quick = [this](const HttpServerRequest& req) { return quickWakeup(req); };
  routes.emplace_back("/wakeup", std::move(wakeup));
  routes.emplace_back("/slot/free",
                      route({"POST"}, BodyLimit::refuse(kSmallBody), &Dispatcher::handleSlotFree));
  routes.emplace_back("/slot/opened-pr", route({"POST"}, BodyLimit::refuse(kSmallBody),
                                               &Dispatcher::handleSlotOpenedPR));
  routes.emplace_back("/slots",
                      route({"GET"}, BodyLimit::refuse(kSmallBody), &Dispatcher::handleSlots));
  routes.emplace_back("/queue",
                      route({"GET"}, BodyLimit::refuse(kSmallBody), &Dispatcher::handleQueue));
  routes.emplace_back("/history",
                      route({"GET"}, BodyLimit::refuse(kSmallBody), &Dispatcher::handleHistory));
  routes.emplace_back("/broadcast",
                      route({"POST"}, BodyLimit::cut(kEventLimit), &Dispatcher::handleBroadcast));
  HttpRoute healthz;
  healthz.body = BodyLimit::refuse(kSmallBody);
  healthz.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(200); };
  // Answered in the turn that read it: a health check that needs no thread.
  healthz.quick = [](const HttpServerRequest&) -> std::optional<HttpAnswer> {
    return HttpAnswer::empty(200);
  };
  routes.emplace_back("/healthz", std::move(healthz));
  routes.emplace_back("/",
                      route({"GET"}, BodyLimit::refuse(kSmallBody), &Dispatcher::handleStatusPage));
  routes.emplace_back("/status",
                      route({"GET"}, BodyLimit::refuse(kSmallBody), &Dispatcher::handleStatus));
  routes.emplace_back("/metrics",
                      route({"GET"}, BodyLimit::refuse(kSmallBody), &Dispatcher::handleMetrics));
  // /forgejo/webhook exists only when a webhook was given.
  if (webhook_) {
    // Refused rather than cut: a cut delivery could never match its signature.
    constexpr std::size_t kWebhookLimit = 1024 * 1024;
    routes.emplace_back("/forgejo/webhook", route({"POST"}, BodyLimit::refuse(kWebhookLimit),
                                                  &Dispatcher::handleForgejoWebhook));
  }
  return routes;
}

HttpAnswer Dispatcher::handleSlotFree(const HttpServerRequest& req) {
  auto doc = platform::parse(req.body);
  std::string name;
  // A body that is not JSON, or has no "slot", gives an empty name and a 400.
  if (doc) name = platform::readString(*doc, "slot").value_or("");
  if (name.empty()) return HttpAnswer::text(400, "slot is required");
  Unsaved unsaved(*this);
  std::optional<CommentEdit> edit;
  std::optional<FinishedRequest> done;
  {
    MutexLock lock(mu_);
    if (!table_.contains(name)) return HttpAnswer::text(404, "unknown slot");
    // Only a busy slot has work for the history; a free slot is still marked free and answered.
    if (table_.slots().at(name).status == SlotStatus::Busy) done = endWork(name);
    table_.markFree(name);
    // It called: its listener is back, if it was gone.
    table_.answered(name);
    const platform::Time now = platform::Time::now();
    // `last` forgets the comment, so later steps for this slot edit nothing.
    edit = progressStep(
        name,
        [&now](const ProgressComment& c) { return "Done after " + formatElapsed(c.since, now); },
        /*last=*/true);
  }
  // The save, the comment edit, the history and the drain all run after mu_ is let go; the drain
  // hands the oldest waiting request to the slot just freed.
  const bool saved = save().has_value();
  startEdit(std::move(edit));
  if (done) finish(std::move(*done), "done");
  logf("dispatcher: slot {} marked free", name);
  startDrain();
  // 503 with "state not saved" when the file could not be written; the slot is free in memory
  // either way.
  return answerFor(saved ? Handled::Done : Handled::NotSaved);
}

HttpAnswer Dispatcher::handleSlotOpenedPR(const HttpServerRequest& req) {
  auto doc = platform::parse(req.body);
  std::string name;
  std::int64_t pr = 0;
  if (doc) {
    platform::MemberReader r(*doc);
    name = r.string("slot");
    pr = r.integer("pr");
    // Any member missing or of the wrong type clears the name, so the request gets the 400 below.
    if (!r.ok()) name.clear();
  }
  if (name.empty() || pr < 1) return HttpAnswer::text(400, "slot and pr are required");
  Unsaved unsaved(*this);
  std::optional<CommentEdit> edit;
  {
    MutexLock lock(mu_);
    // recordOpenedPR gives false only for a slot the table does not know.
    if (!table_.recordOpenedPR(name, pr)) return HttpAnswer::text(404, "unknown slot");
    // Not last: the comment stays followed for the "Done" line that handleSlotFree adds.
    edit = progressStep(
        name, [pr](const ProgressComment&) { return fmt::format("Opened #{}", pr); },
        /*last=*/false);
  }
  const bool saved = save().has_value();
  startEdit(std::move(edit));
  logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  return answerFor(saved ? Handled::Done : Handled::NotSaved);
}

HttpAnswer Dispatcher::handleSlots(const HttpServerRequest&) {
  std::map<std::string, SlotState> slots;
  std::size_t queueLength = 0;
  {
    MutexLock lock(mu_);
    // Copied under mu_; the JSON is built after the lock is let go.
    slots = table_.slots();
    queueLength = table_.queueLength();
  }
  OrderedJson out = OrderedJson::object();
  out["queue_length"] = queueLength;
  OrderedJson table = OrderedJson::object();
  for (const auto& [name, s] : slots) {
    OrderedJson record = OrderedJson::object();
    // The slot's token is deliberately absent.
    record["Config"] = OrderedJson{
        {"Name", s.config.name}, {"URL", s.config.url}, {"MatrixRoomID", s.config.matrixRoomID}};
    // Kind is shown only for slots that do not run the default agent.
    if (s.config.kind != kDefaultAgentKind) record["Config"]["Kind"] = s.config.kind;
    OrderedJson persisted = persistedSlotJson(s);
    // The persisted fields are merged into the record, replacing any key of the same name.
    for (auto& [key, value] : persisted.items()) record[key] = value;
    table[name] = std::move(record);
  }
  out["slots"] = std::move(table);
  return jsonAnswer(platform::dump(out, platform::Escaping::Go));
}

HttpAnswer Dispatcher::handleQueue(const HttpServerRequest&) {
  OrderedJson list = OrderedJson::array();
  // The snapshot is copied under mu_, so the encoding runs without it.
  for (const auto& work : queueSnapshot()) list.push_back(toJson(work));
  return jsonAnswer(platform::dump(list, platform::Escaping::Go));
}

}  // namespace tolvo
