// Event routing: which slot gets a request, the queue, stops, and the
// acknowledgement comments on the forge.
#include "dispatcher/dispatcher.hpp"

#include "platform/hmac.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/url.hpp"

#include <optional>
#include <set>

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;
using platform::MutexLock;

namespace {

// Comments by these logins are never requests: the forge's own automation
// would otherwise echo its way into work.
const std::set<std::string, std::less<>> kIgnoredCommenters = {"forgejo-actions"};

// Empty text becomes kNoSpecificInstructions, so an intent passed on or repeated in a comment is
// never blank. Only handleMatrixMessage trims first, so a whitespace-only chat message also gets
// the placeholder.
std::string orNoInstructions(std::string_view text) {
  return text.empty() ? std::string(kNoSpecificInstructions) : std::string(text);
}

// Gives the first line of every pick-up comment. pickUpBody may add the watch line after it as a
// further step.
std::string pickedUpText(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

}  // namespace

// ---- entry points ----------------------------------------------------------

std::optional<HttpAnswer> Dispatcher::readWakeup(const HttpServerRequest& req,
                                                 WakeupEvent& evt) const {
  // The key is checked only when wakeupKey_ is set. A missing "key" query value gets the same 401
  // as a wrong one, and the comparison goes through platform::secretEquals.
  if (!wakeupKey_.empty()) {
    auto key = platform::formValue(req.query, "key");
    if (!key || !platform::secretEquals(*key, wakeupKey_)) {
      return HttpAnswer::text(401, "invalid key");
    }
  }
  // A body that does not decode answers 400. So does a negative issue number. Only when both
  // checks pass is evt filled, and the nullopt return tells the caller to go on.
  auto decoded = decodeWakeupEvent(req.body);
  if (!decoded) return HttpAnswer::text(400, "invalid JSON");
  if (decoded->issue < 0) return HttpAnswer::text(400, "invalid issue number");
  evt = std::move(*decoded);
  return std::nullopt;
}

// Does the full path for POST /wakeup. A refusal from readWakeup is returned as it stands.
// Anything else is handled as a Relay event, and its Handled result is turned into an HTTP answer.
HttpAnswer Dispatcher::handleWakeup(const HttpServerRequest& req) {
  WakeupEvent evt;
  if (auto refused = readWakeup(req, evt)) return std::move(*refused);
  return answerFor(handleEvent(evt, EventOrigin::Relay));
}

// Validates like handleWakeup but changes nothing. It answers 200 alone only when asksNothing says
// the event holds no request, and nullopt means the full handleWakeup must still run. handleEvent
// starts with the same asksNothing call and the same Relay origin, so the two paths cannot
// disagree.
std::optional<HttpAnswer> Dispatcher::quickWakeup(const HttpServerRequest& req) const {
  WakeupEvent evt;
  if (auto refused = readWakeup(req, evt)) return refused;
  if (asksNothing(evt, EventOrigin::Relay)) return HttpAnswer::empty(200);
  return std::nullopt;
}

// True only for an issue comment that carries no command, in a served repository, with a valid
// issue, from a commenter who is not ignored. Every other case returns false so that handleEvent
// runs and logs its reason.
bool Dispatcher::asksNothing(const WakeupEvent& evt, EventOrigin origin) const {
  if (evt.event != kEventIssueComment) return false;
  // Each of these is told in the log by handleEvent.
  if (origin == EventOrigin::Relay && webhook_) return false;
  if (evt.repo.empty() || !repos_.contains(evt.repo) || evt.issue < 0) return false;
  if (fromIgnoredCommenter(evt)) return false;
  return !commandIn(evt.comment).found;
}

// Maps Done to an empty 200 and both NotSaved and QueueFull to 503, each with its own text.
HttpAnswer Dispatcher::answerFor(Handled handled) {
  switch (handled) {
    case Handled::Done:
      break;
    case Handled::NotSaved:
      // The change stands in memory and goes out with the next save; the
      // caller learns that it would not survive a restart now.
      return HttpAnswer::text(503, "state not saved");
    case Handled::QueueFull:
      return HttpAnswer::text(503, "queue full");
  }
  return HttpAnswer::empty(200);
}

// A request with an empty repository passes only if it is a chat message. One with a repository
// passes only if repos_ holds it, and in both cases the issue must be non-negative. For example, a
// matrix_message with repo "" and issue 0 is served, while an issue_comment with repo "" is logged
// and ignored.
bool Dispatcher::serves(const WakeupEvent& evt) {
  // Only a chat request has no repository.
  if (evt.repo.empty() ? evt.event == kEventMatrixMessage : repos_.contains(evt.repo)) {
    if (evt.issue >= 0) return true;
  }
  logf("dispatcher: ignoring {} for repo={} issue={}: not a repository served here",
       platform::quote(evt.event), platform::quote(evt.repo), evt.issue);
  return false;
}

// Sends each event type to its handler. Forge events that came through /wakeup are dropped when
// webhook_ is configured. action_run events are only logged, and unknown types are logged and
// ignored. Every ignore path returns Done, so the HTTP answer is 200.
Dispatcher::Handled Dispatcher::handleEvent(const WakeupEvent& evt, EventOrigin origin) {
  // The one rule for what the quick look at /wakeup answers alone.
  if (asksNothing(evt, origin)) return Handled::Done;
  // Only issue comments and pull-request closes count as forge events here. Chat messages and
  // action runs may still arrive on /wakeup.
  const bool fromForge = evt.event == kEventIssueComment || evt.event == kEventPullRequestClosed;
  if (fromForge && origin == EventOrigin::Relay && webhook_) {
    logf(
        "dispatcher: ignoring {} posted to /wakeup: forge events are taken signed, on "
        "/forgejo/webhook",
        platform::quote(evt.event));
    return Handled::Done;
  }
  if (evt.event == kEventIssueComment) {
    if (serves(evt)) return handleIssueComment(evt);
  } else if (evt.event == kEventMatrixMessage) {
    if (serves(evt)) return handleMatrixMessage(evt, origin);
  } else if (evt.event == kEventPullRequestClosed) {
    if (serves(evt)) return handlePullRequestClosed(evt, origin);
  } else if (evt.event == kEventActionRun) {
    if (serves(evt)) {
      logf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.repo,
           evt.branch, evt.status);
    }
  } else {
    logf("dispatcher: ignoring event type {}", platform::quote(evt.event));
  }
  return Handled::Done;
}

// An exact login match against kIgnoredCommenters. A login that differs only in case is not
// ignored.
bool Dispatcher::fromIgnoredCommenter(const WakeupEvent& evt) {
  return kIgnoredCommenters.contains(evt.user);
}

// A comment without a command ends silently. The permission check runs before both stop and start,
// and a refused stop is recorded with "stop" as its intent. A permitted request goes to
// dispatchRequest with Repeat::FollowUp, and the command word becomes the kind of agent asked for.
Dispatcher::Handled Dispatcher::handleIssueComment(const WakeupEvent& evt) {
  if (fromIgnoredCommenter(evt)) {
    logf("dispatcher: ignoring issue_comment from bot user {}", platform::quote(evt.user));
    return Handled::Done;
  }
  auto cmd = commandIn(evt.comment);
  if (!cmd.found) return Handled::Done;
  // Stops too: stopping someone else's agent is as much a request as starting one.
  if (!mayAsk(evt)) {
    finishUntaken(evt, cmd.stop ? "stop" : orNoInstructions(cmd.text), false, "", "refused");
    return Handled::Done;
  }
  if (cmd.stop) {
    // The acknowledgement below is posted with the main commenter whether or not a busy slot was
    // found. The result returned is the stop's own, so a failed save shows as NotSaved.
    Handled stopped = stopSlotForIssue(evt.repo, evt.issue, "asked by @" + evt.user);
    comment(*commenter_, evt, "Stopping work on this issue.",
            "dispatcher: post stop-ack comment failed: {}");
    return stopped;
  }
  return dispatchRequest(orNoInstructions(cmd.text), evt, Repeat::FollowUp, cmd.word);
}

// Parses the text against the configured trigger words. The found, stop, text and word fields of
// the result drive handleIssueComment.
AgentCommand Dispatcher::commandIn(std::string_view text) const {
  return parseAgentCommand(text, triggerWords_);
}

// When an allow list is set, it is the only gate for chat senders. Without one, and with write
// access required, only messages that came from the Matrix sync are taken. mayAsk is never called
// here, because it checks forge permissions and a chat request has no forge repository to check
// them against.
Dispatcher::Handled Dispatcher::handleMatrixMessage(const WakeupEvent& evt, EventOrigin origin,
                                                    const std::string& kind) {
  if (!matrixAllowSenders_.empty()) {
    if (!matrixAllowSenders_.contains(evt.user)) {
      logf("dispatcher: refused matrix_message from {}: not an allowed sender",
           platform::quote(evt.user));
      return Handled::Done;
    }
  } else if (writeAccess_ && origin != EventOrigin::MatrixSync) {
    // The forge's permissions say nothing about a chat sender, and anyone
    // who reaches /wakeup can claim any sender.
    logf(
        "dispatcher: refused matrix_message from {} posted to /wakeup: with write access "
        "required, chat requests need --matrix-allow-sender",
        platform::quote(evt.user));
    return Handled::Done;
  }
  std::string intent = orNoInstructions(platform::trimSpace(evt.comment));
  logf("dispatcher: matrix_message room={} user={} intent={}", evt.matrixRoomID, evt.user,
       platform::quote(intent));
  return dispatchRequest(intent, evt, Repeat::FollowUp, kind);
}

// Non-relay origins stop the slot at once. A relay event, when write access is required, first
// needs a slot busy with the issue and then needs the forge to report the pull request as
// "closed". The forge is asked outside mu_, so stopSlotForIssue checks the busy slot again and
// logs if it has gone meanwhile.
Dispatcher::Handled Dispatcher::handlePullRequestClosed(const WakeupEvent& evt,
                                                        EventOrigin origin) {
  if (writeAccess_ && origin == EventOrigin::Relay) {
    // Anyone who reaches /wakeup could end any slot's work: only the forge's
    // own word counts. Asked only when a slot works on it.
    {
      MutexLock lock(mu_);
      if (!table_.busyWith(evt.repo, evt.issue)) {
        logf("dispatcher: no busy slot found for stop: repo={} issue={}", evt.repo, evt.issue);
        return Handled::Done;
      }
    }
    // Without pulls_ the state is a failure, so the relay event is logged and ignored rather than
    // trusted.
    auto state =
        pulls_ ? pulls_->state(evt.repo, evt.issue) : platform::fail("no forge to confirm it with");
    if (!state || *state != "closed") {
      logf("dispatcher: ignoring PR#{} {} in repo={}: the forge {}", evt.issue,
           platform::quote(evt.status), evt.repo,
           state ? fmt::format("says it is {}", platform::quote(*state))
                 : fmt::format("could not confirm it: {}", state.error().message()));
      return Handled::Done;
    }
  }
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue, evt.status,
       evt.repo);
  return stopSlotForIssue(evt.repo, evt.issue, "the pull request was closed");
}

// Runs the same serves and mayAsk gates as a comment, but dispatches with Repeat::Skip. An issue
// that already has a sticky slot or a queue entry ends as UnderWay instead of being asked again.
// The true passed to finishUntaken matches the repeat == Repeat::Skip that dispatchRequest passes.
Dispatcher::Handled Dispatcher::handleTrigger(const WakeupEvent& evt, const std::string& intent,
                                              const std::string& kind) {
  if (!serves(evt)) return Handled::Done;
  if (!mayAsk(evt)) {
    finishUntaken(evt, intent, true, "", "refused");
    return Handled::Done;
  }
  return dispatchRequest(intent, evt, Repeat::Skip, kind);
}

// ---- who may ask ----------------------------------------------------------

bool Dispatcher::mayAsk(const WakeupEvent& evt) {
  // Without a write-access checker anyone may ask. A checker that fails refuses the request and
  // only logs it. A denial also posts a comment on the issue naming the user.
  if (!writeAccess_) return true;
  auto verdict = writeAccess_->check(evt.repo, evt.user);
  if (!verdict) {
    logf("dispatcher: write-access check failed for user={} repo={} issue={}, request refused: {}",
         platform::quote(evt.user), evt.repo, evt.issue, verdict.error().message());
    return false;
  }
  if (verdict->allowed) return true;
  logf("dispatcher: refused request from user={} repo={} issue={}: permission {}",
       platform::quote(evt.user), evt.repo, evt.issue, platform::quote(verdict->permission));
  comment(
      *commenter_, evt,
      fmt::format("@{}, only collaborators with write access can ask for an agent here.", evt.user),
      "dispatcher: post refusal comment failed: {}");
  return false;
}

// ---- slot calls ------------------------------------------------------------

Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) {
  // Counts a "healthz" failure for a transport error, for any status other than 200, and for a
  // name that does not match. An empty identity in the answer is accepted. So a slot configured as
  // "alpha" passes when it names no slot, and fails when it answers "beta".
  platform::HttpRequest req;
  req.method = "GET";
  req.url = slot.url + "/healthz";
  auto resp = client_->send(req);
  if (!resp) {
    countSlotFailure(slot, "healthz");
    return platform::fail(platform::wrap("healthz unreachable", resp.error()));
  }
  if (resp->status != 200) {
    countSlotFailure(slot, "healthz");
    return platform::failf("healthz returned {}", resp->status);
  }
  std::string answered = readIdentitySlot(resp->body);
  if (answered.empty() || answered == slot.name) return {};
  countSlotFailure(slot, "healthz");
  return platform::failf("identity mismatch: expected {}, got {}", platform::quote(slot.name),
                         platform::quote(answered));
}

// Any status below 300 counts as accepted. Every failure is counted as "wakeup" before returning.
// A transport error is passed through as it is, while an HTTP error carries the status and the
// trimmed response body.
Status Dispatcher::postToSlot(const SlotConfig& slot, const std::string& body) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = slot.url + "/wakeup";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  auto resp = client_->send(req);
  if (resp && resp->status < 300) return {};
  countSlotFailure(slot, "wakeup");
  if (!resp) return std::unexpected(resp.error());
  return platform::failf("slot returned HTTP {}: {}", resp->status,
                         platform::trimSpace(resp->body));
}

// The payload carries the chosen slot's own token and Matrix room, so it differs from slot to
// slot. That is why callSlot builds it again for each slot tried.
std::string Dispatcher::dispatchMsg(const std::string& intent, const SlotConfig& slot,
                                    const WakeupEvent& evt) const {
  return buildDispatchPayload(evt, DispatchParams{.intent = intent,
                                                  .dispatcherURL = selfURL_,
                                                  .slotToken = slot.token,
                                                  .slotMatrixRoom = slot.matrixRoomID,
                                                  .matrixBotToken = matrixBotToken_});
}

// Falls back to the main commenter when the slot has no commenter of its own.
ForgejoCommenter& Dispatcher::commenterFor(const std::string& slotName) {
  // slotCommenters_ is fixed after construction, so no lock is needed.
  auto it = slotCommenters_.find(slotName);
  return it != slotCommenters_.end() ? *it->second : *commenter_;
}

std::string Dispatcher::watchLine(const std::string& slotName) const {
  return fmt::format("Watch live: {}/{}/", sessionLinkBase_, platform::pathEscape(slotName));
}

// The watch line is added as a separate step only when a session link base is configured.
std::string Dispatcher::pickUpBody(const std::string& slotName, const std::string& intent) const {
  std::string body = pickedUpText(slotName, intent);
  if (!sessionLinkBase_.empty()) body = withStep(body, watchLine(slotName));
  return body;
}

// A failed post is only logged. failureLog is a runtime format string, and its single {} takes the
// error message.
void Dispatcher::comment(ForgejoCommenter& commenter, const WakeupEvent& evt,
                         const std::string& body, std::string_view failureLog) {
  auto st = commenter.postComment(evt.repo, evt.issue, body);
  if (!st) log_(fmt::format(fmt::runtime(failureLog), st.error().message()));
}

// ---- assignment ------------------------------------------------------------

Dispatcher::Handled Dispatcher::dispatchRequest(const std::string& intent, const WakeupEvent& evt,
                                                Repeat repeat, const std::string& kind,
                                                std::string_view shown) {
  // The Unsaved guard lives through the decision and the save. On every path that posts an
  // acknowledgement it is reset before the post, and the UnderWay path ends it on return.
  std::optional<Unsaved> unsaved(std::in_place, *this);
  const QueuedWork request{.evt = evt, .intent = intent, .kind = kind};
  // Waits until no other decision for this issue is under way, then decides under mu_. The
  // decision may already include calls to slots.
  Decision decision = decide(request, repeat);
  // What the answering comments repeat of the request.
  const QueuedWork acked =
      shown.empty() ? request : QueuedWork{.evt = evt, .intent = std::string(shown), .kind = kind};
  using Outcome = Decision::Outcome;
  // Outcomes that leave the request unserved are recorded with finishUntaken and acknowledged
  // here, then return without a save. Dropped keeps the slot name, so the drop comment can name
  // the slot that could not be reached. QueueFull returns its own Handled, so the HTTP caller gets
  // 503. UnderWay only logs: no comment and no record.
  switch (decision.outcome) {
    case Outcome::FollowUp:
      countOutcome("follow-up");
      break;
    case Outcome::PROwner:
    case Outcome::Assigned:
      countOutcome("assigned");
      break;
    case Outcome::Queued:
    case Outcome::QueueUpdated:
      countOutcome("queued");
      break;
    case Outcome::Dropped:
      countOutcome("refused");
      unsaved.reset();
      finishUntaken(evt, intent, repeat == Repeat::Skip, decision.slotName, "dropped");
      acknowledge(decision, acked);
      return Handled::Done;
    case Outcome::NoSuchKind:
      countOutcome("refused");
      unsaved.reset();
      finishUntaken(evt, intent, repeat == Repeat::Skip, "", "refused");
      acknowledge(decision, acked);
      return Handled::Done;
    case Outcome::QueueFull:
      countOutcome("queue-full");
      finishUntaken(evt, intent, repeat == Repeat::Skip, "", "refused");
      unsaved.reset();
      acknowledge(decision, acked);
      return Handled::QueueFull;
    case Outcome::UnderWay:
      logf("dispatcher: issue={} repo={} is already assigned or queued; not requested again",
           evt.issue, evt.repo);
      return Handled::Done;
  }
  // Only outcomes that changed the table reach this point. The result of the single save decides
  // between Done and NotSaved.
  const bool saved = save().has_value();
  unsaved.reset();  // a stop need not wait for the forge
  acknowledge(decision, acked);
  // Its new kind may have a free slot.
  if (decision.outcome == Outcome::QueueUpdated) startDrain();
  return saved ? Handled::Done : Handled::NotSaved;
}

// Requests are serialized per issue through the table's deciding mark. Waiters sleep on changed_,
// and notifyAll wakes every waiter to check its own key again. The mark is set and cleared under
// mu_, but decideLocked may drop mu_ inside callSlot; the mark keeps the issue claimed through
// that gap.
Dispatcher::Decision Dispatcher::decide(const QueuedWork& request, Repeat repeat) {
  MutexLock lock(mu_);
  // One decision per issue at a time: a second request for it waits here,
  // and then sees where the first one went.
  const auto key = SlotTable::keyOf(request.evt);
  while (table_.deciding(key)) changed_.wait(mu_);
  table_.beginDeciding(key);
  Decision decision = decideLocked(request, repeat);
  table_.endDeciding(key);
  changed_.notifyAll();
  return decision;
}

// The plan depends on the stop flag, the current time and the requested kind. A plan naming a
// specific slot waits while that slot is reserved. Repeat::Skip turns an existing sticky slot or a
// queue entry into UnderWay. If the call to a named slot fails, the decision returns with the
// slot's name and no outcome set.
Dispatcher::Decision Dispatcher::decideLocked(const QueuedWork& request, Repeat repeat) {
  using Outcome = Decision::Outcome;
  using Step = SlotTable::Plan::Step;
  const WakeupEvent& evt = request.evt;
  const std::string& intent = request.intent;
  Decision decision;
  SlotTable::Plan plan = table_.plan(evt, stopping_, Clock::now(), request.kind);
  // A slot named for this very request may be in another caller's hands for
  // a moment (a drain's or another issue's check); the wait is bounded by
  // the slot calls' own limits.
  while ((plan.step == Step::FollowUp || plan.step == Step::PROwner) &&
         table_.reserved(plan.slot)) {
    changed_.wait(mu_);
    plan = table_.plan(evt, stopping_, Clock::now(), request.kind);
  }
  if (repeat == Repeat::Skip &&
      (plan.step == Step::FollowUp || table_.waiting(evt.repo, evt.issue))) {
    decision.outcome = Outcome::UnderWay;
    return decision;
  }
  if (plan.step == Step::FollowUp || plan.step == Step::PROwner) {
    const bool followUp = plan.step == Step::FollowUp;
    const std::string_view role = followUp ? "sticky slot" : "PR-owner slot";
    decision.slotName = plan.slot;
    // A follow-up goes to the slot already working on the issue without an identity check. A
    // PR-owner slot is checked first, because it is about to be assigned new work.
    SlotCall call = callSlot(plan.slot, intent, evt, /*check=*/!followUp);
    if (!call.ok()) {
      logf("dispatcher: {} {} {}: {}", role, plan.slot, call.failedAt, call.error);
      return decision;
    }
    if (followUp) {
      table_.followedUp(plan.slot, intent);
      decision.outcome = Outcome::FollowUp;
    } else {
      table_.assign(plan.slot, request, platform::Time::now(), SlotTable::Via::PullRequest);
      history_.started(plan.slot, evt, intent, requestSource(evt, repeat == Repeat::Skip),
                       table_.slots().at(plan.slot).assignedAt);
      decision.outcome = Outcome::PROwner;
    }
    return decision;
  }
  // It would wait for ever.
  if (!table_.runsKind(request.kind)) {
    decision.outcome = Outcome::NoSuchKind;
    return decision;
  }
  // Each round plans again, because callSlot drops mu_ and slots may free up or be taken
  // meanwhile. tried ensures each slot is called at most once. A failed call moves on to the next
  // candidate, and setting stopping_ ends the loop. If no slot takes the request, it falls through
  // to the queue.
  if (plan.step == Step::TryFree) {
    // Every slot that is free now, once each: the table may change while a
    // slot is being tried, since the lock is not held through the calls.
    std::set<std::string, std::less<>> tried;
    while (!stopping_) {
      std::string name;
      for (const auto& candidate :
           table_.plan(evt, stopping_, Clock::now(), request.kind).candidates) {
        if (!tried.contains(candidate)) {
          name = candidate;
          break;
        }
      }
      if (name.empty()) break;
      tried.insert(name);
      SlotCall call = callSlot(name, intent, evt, /*check=*/true);
      if (!call.ok()) {
        logf("dispatcher: slot {} {}: {}", name, call.failedAt, call.error);
        continue;
      }
      table_.assign(name, request, platform::Time::now());
      history_.started(name, evt, intent, requestSource(evt, repeat == Repeat::Skip),
                       table_.slots().at(name).assignedAt);
      decision.slotName = name;
      decision.outcome = Outcome::Assigned;
      return decision;
    }
  }
  // A request for an issue that is already waiting replaces its entry and does not add one, so it
  // is allowed even at capacity. With maxQueue_ 3 and 3 waiting, a new issue gets QueueFull, while
  // an issue already queued gets QueueUpdated.
  if (!table_.waiting(evt.repo, evt.issue) && table_.queueLength() >= maxQueue_) {
    decision.outcome = Outcome::QueueFull;
    decision.queueLength = table_.queueLength();
    return decision;
  }
  // History records the queueing whether the entry was added or replaced. Only an added entry
  // reports a queue length for the acknowledgement.
  const auto queued = table_.enqueue(request);
  history_.queued(SlotTable::keyOf(evt), requestSource(evt, repeat == Repeat::Skip),
                  platform::Time::now());
  if (queued.replaced) {
    decision.outcome = Outcome::QueueUpdated;
  } else {
    decision.queueLength = queued.length;
    decision.outcome = Outcome::Queued;
  }
  // Recorded so that acknowledge only logs a request that was queued during a stop.
  decision.duringStop = stopping_;
  return decision;
}

// Must be called with mu_ held. It returns with mu_ held, but drops it for the network calls. A
// slot that is backing off is not called at all. Otherwise the slot is reserved for the call, then
// released. The result feeds the table's backoff, and notifyAll wakes anyone waiting on the
// reservation.
Dispatcher::SlotCall Dispatcher::callSlot(const std::string& name, const std::string& body,
                                          bool check) {
  SlotCall call;
  if (table_.backingOff(name, Clock::now())) {
    const auto& backoff = table_.backoffs().at(name);
    call.failedAt = "unreachable";
    call.error =
        fmt::format("backing off after {} failed calls, for {} s more", backoff.failures,
                    std::chrono::ceil<std::chrono::seconds>(backoff.until - Clock::now()).count());
    return call;
  }
  // A copy, because the table may change once mu_ is dropped below.
  const SlotConfig slot = table_.config(name);
  table_.reserve(name);
  mu_.unlock();
  // Without the lock: the slot is reserved, so nothing else is handed to it,
  // and every other request, route and drain goes on meanwhile.
  Status st;
  // With check false the identity check is skipped and st starts as success, so the post always
  // runs.
  if (check) {
    st = verifySlotIdentity(slot);
    if (!st) call.failedAt = "identity check failed";
  }
  if (st) {
    st = postToSlot(slot, body);
    if (!st) call.failedAt = "unreachable";
  }
  mu_.lock();
  table_.release(name);
  if (st) {
    table_.answered(name);
  } else {
    table_.failed(name, Clock::now());
    call.error = st.error().message();
  }
  changed_.notifyAll();
  return call;
}

// Builds the slot's payload from the table, so, like the overload it calls, it needs mu_ held.
Dispatcher::SlotCall Dispatcher::callSlot(const std::string& name, const std::string& intent,
                                          const WakeupEvent& evt, bool check) {
  return callSlot(name, dispatchMsg(intent, table_.config(name), evt), check);
}

// Each outcome picks a log line, a comment body, the commenter and the failure text. Outcomes that
// name a slot post as that slot's commenter, while queue outcomes post as the main commenter.
// Dropped, NoSuchKind and UnderWay return early with their own handling.
void Dispatcher::acknowledge(const Decision& decision, const QueuedWork& request) {
  using Outcome = Decision::Outcome;
  const WakeupEvent& evt = request.evt;
  const std::string& intent = request.intent;
  const std::string& slotName = decision.slotName;
  std::string line;
  std::string body;
  ForgejoCommenter* as = commenter_.get();
  std::string_view failureLog;
  switch (decision.outcome) {
    case Outcome::FollowUp:
      line = fmt::format("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                         evt.issue, evt.repo, slotName);
      body = fmt::format("**{}** received your follow-up: {}", slotName, intent);
      as = &commenterFor(slotName);
      failureLog = "dispatcher: post follow-up ack comment failed: {}";
      break;
    case Outcome::PROwner:
      line = fmt::format("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                         evt.issue, evt.repo, slotName);
      body = pickUpBody(slotName, intent);
      as = &commenterFor(slotName);
      failureLog = "dispatcher: post PR-owner ack comment failed: {}";
      break;
    case Outcome::Assigned:
      line = fmt::format("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, evt.repo,
                         slotName);
      body = pickUpBody(slotName, intent);
      as = &commenterFor(slotName);
      failureLog = "dispatcher: post ack comment failed: {}";
      break;
    case Outcome::Queued:
      line = fmt::format("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, evt.repo,
                         decision.queueLength);
      body =
          "All slots are currently busy — your request has been queued and will be picked up when "
          "one becomes available.";
      failureLog = "dispatcher: post queued-ack comment failed: {}";
      break;
    case Outcome::QueueUpdated:
      line = fmt::format("dispatcher: updated queued intent for issue={} repo={}", evt.issue,
                         evt.repo);
      body = fmt::format("Your request is already queued — updated the intent to: {}", intent);
      failureLog = "dispatcher: post queue-update-ack comment failed: {}";
      break;
    case Outcome::QueueFull:
      line = fmt::format("dispatcher: queue full ({} waiting), refused issue={} repo={}",
                         decision.queueLength, evt.issue, evt.repo);
      body = "The queue is full — please ask again later.";
      failureLog = "dispatcher: post queue-full comment failed: {}";
      break;
    case Outcome::Dropped:
      // The slot's failure is already logged. The requester would otherwise
      // wait for an answer that never comes.
      if (slotName.empty() || evt.repo.empty()) return;
      comment(*commenter_, evt,
              fmt::format("@{}, I could not reach **{}** to pass this on — please ask again in a "
                          "moment.",
                          evt.user, slotName),
              "dispatcher: post drop comment failed: {}");
      return;
    case Outcome::NoSuchKind:
      logf("dispatcher: refused issue={} repo={}: no slot runs {} agents", evt.issue, evt.repo,
           request.kind);
      // A chat request is only logged. There is no issue on which to post the refusal.
      if (evt.repo.empty()) return;
      comment(*commenter_, evt,
              fmt::format("@{}, no slot runs {} agents here.", evt.user, request.kind),
              "dispatcher: post refusal comment failed: {}");
      return;
    case Outcome::UnderWay:
      return;
  }
  if (decision.duringStop) {
    // The forge may be slow to take a comment; the stop does not wait for
    // one. The pick-up comment follows when a slot takes the request.
    log_(line + " — stopping, not handed to a slot");
    return;
  }
  log_(line);
  // Requests from the Matrix intake have no repository and no forge thread.
  if (evt.repo.empty()) return;
  // Only assignments and new queue entries become editable progress comments. Follow-ups, queue
  // updates and queue-full refusals always get a plain comment.
  const bool followed = decision.outcome == Outcome::Assigned ||
                        decision.outcome == Outcome::PROwner || decision.outcome == Outcome::Queued;
  if (progressComments_ && followed) {
    // An empty slot name files the comment under the queued issue. pickedUpStep then edits it when
    // a drain hands the request to a slot.
    postFollowed(*as, decision.outcome == Outcome::Queued ? std::string() : slotName, evt, body,
                 platform::Time::now(), failureLog);
    return;
  }
  comment(*as, evt, body, failureLog);
}

// ---- progress comments -------------------------------------------------------

void Dispatcher::postFollowed(ForgejoCommenter& as, const std::string& slotName,
                              const WakeupEvent& evt, const std::string& body, platform::Time at,
                              std::string_view failureLog) {
  // The comment is posted without mu_ held. Afterwards it is kept only if its request is still
  // where it was: still waiting in the queue, or still the busy work of the named slot.
  auto id = as.postEditableComment(evt.repo, evt.issue, body);
  if (!id) {
    log_(fmt::format(fmt::runtime(failureLog), id.error().message()));
    return;
  }
  {
    MutexLock lock(mu_);
    ProgressComment c{.repo = evt.repo, .id = *id, .postedBy = slotName, .body = body, .since = at};
    if (slotName.empty()) {
      // Unless a drain took it while the comment was on its way; that drain
      // posted a pick-up comment of its own.
      if (!table_.waiting(evt.repo, evt.issue)) return;
      progress_.byQueuedIssue[SlotTable::keyOf(evt)] = std::move(c);
    } else {
      const auto& s = table_.slots().at(slotName);
      if (s.status != SlotStatus::Busy || s.assignedRepo != evt.repo ||
          s.assignedIssue != evt.issue) {
        return;  // already done or stopped: nothing left to follow
      }
      // Elapsed times in later steps count from the slot's own assignment time, not from when the
      // comment was posted.
      c.since = s.assignedAt;
      progress_.bySlot[slotName] = std::move(c);
    }
  }
  // The id is what a restart needs to go on editing.
  (void)save();
}

// Reads and changes progress_ and editSerial_ without taking a lock; its caller here,
// stopBusySlot, runs with mu_ held. The callback builds the new step from the stored comment. With
// last set, the entry is erased, so later steps for the slot find nothing to edit.
std::optional<Dispatcher::CommentEdit> Dispatcher::progressStep(
    const std::string& slotName, const std::function<std::string(const ProgressComment&)>& line,
    bool last) {
  auto it = progress_.bySlot.find(slotName);
  if (it == progress_.bySlot.end()) return std::nullopt;
  ProgressComment& c = it->second;
  c.body = withStep(c.body, line(c));
  CommentEdit edit{
      .repo = c.repo, .id = c.id, .postedBy = c.postedBy, .body = c.body, .serial = ++editSerial_};
  if (last) progress_.bySlot.erase(it);
  return edit;
}

// Moves the queued issue's comment to the slot that took the request. The elapsed time runs from
// when it was queued to at, and then since is reset to at. Its caller here, tryDrainQueue, holds
// mu_.
std::optional<Dispatcher::CommentEdit> Dispatcher::pickedUpStep(const SlotTable::IssueKey& key,
                                                                const std::string& slotName,
                                                                platform::Time at) {
  auto it = progress_.byQueuedIssue.find(key);
  if (it == progress_.byQueuedIssue.end()) return std::nullopt;
  ProgressComment c = std::move(it->second);
  progress_.byQueuedIssue.erase(it);
  c.body = withStep(
      c.body, fmt::format("Picked up by **{}** after {}", slotName, formatElapsed(c.since, at)));
  if (!sessionLinkBase_.empty()) c.body = withStep(c.body, watchLine(slotName));
  c.since = at;
  CommentEdit edit{
      .repo = c.repo, .id = c.id, .postedBy = c.postedBy, .body = c.body, .serial = ++editSerial_};
  progress_.bySlot[slotName] = std::move(c);
  return edit;
}

// Edits are sent one at a time under editMu_. A serial no newer than the last one sent for that
// comment id is dropped. So if serial 5 goes out before serial 4, the older body never overwrites
// the newer one.
void Dispatcher::sendEdit(const CommentEdit& edit) {
  MutexLock lock(editMu_);
  auto sent = editsSent_.find(edit.id);
  if (sent != editsSent_.end() && sent->second >= edit.serial) return;
  editsSent_[edit.id] = edit.serial;
  // A few hundred finished comments are plenty to order the edits in flight.
  constexpr std::size_t kRemembered = 1024;
  // Once more than 1024 ids are held, the entry at begin() is forgotten.
  if (editsSent_.size() > kRemembered) editsSent_.erase(editsSent_.begin());
  auto st = commenterFor(edit.postedBy).editComment(edit.repo, edit.id, edit.body);
  if (!st) logf("dispatcher: edit progress comment {} failed: {}", edit.id, st.error().message());
}

// Sends the edit from a tracked background task, so the caller does not wait for the forge.
void Dispatcher::startEdit(std::optional<CommentEdit> edit) {
  if (!edit) return;
  startTracked([this, edit = std::move(*edit)] { sendEdit(edit); });
}

// Hands at most one queued request to a slot per call. The loop makes at most slots().size() + 1
// attempts and returns early when nothing can be picked. The save, the log and the forge
// acknowledgement all happen after mu_ is released.
void Dispatcher::tryDrainQueue() {
  QueuedWork work;
  std::string slotName;
  std::optional<CommentEdit> edit;
  std::optional<double> waited;
  std::optional<Unsaved> unsaved(std::in_place, *this);
  {
    MutexLock lock(mu_);
    // A slot that fails backs off, so the next pick is another one; the loop
    // ends when a slot takes the request or no slot is left to try.
    for (std::size_t attempt = 0;; ++attempt) {
      if (attempt > table_.slots().size()) return;
      auto pick = table_.nextDrain(stopping_, Clock::now());
      if (!pick) return;
      // The issue stays marked as being decided while its slot is called. A concurrent decide or
      // stop for the same issue waits until the drain has succeeded or failed.
      const auto key = SlotTable::keyOf(pick->request.evt);
      // Marked while its slot is tried, so that no other drain picks it and
      // a new request for the issue waits for the outcome.
      table_.beginDeciding(key);
      SlotCall call = callSlot(pick->slot, pick->request.intent, pick->request.evt, true);
      if (call.ok()) {
        const platform::Time at = platform::Time::now();
        // The table and history change only when the slot accepted the request. A failed slot
        // backs off, so the next nextDrain pick names another slot.
        table_.drained(*pick, at);
        if (progressComments_) edit = pickedUpStep(key, pick->slot, at);
        waited = history_.started(pick->slot, pick->request.evt, pick->request.intent,
                                  requestSource(pick->request.evt, false),
                                  table_.slots().at(pick->slot).assignedAt);
      }
      table_.endDeciding(key);
      changed_.notifyAll();
      if (!call.ok()) {
        logf("dispatcher: queue drain: slot {} {}: {}", pick->slot, call.failedAt, call.error);
        continue;
      }
      slotName = pick->slot;
      work = std::move(pick->request);
      break;
    }
  }
  countOutcome("assigned");
  observeWait(waited);
  // A failure is logged and shown; the next save writes the change.
  (void)save();
  unsaved.reset();
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.evt.issue,
       work.evt.repo, slotName);
  if (work.evt.repo.empty()) return;
  // An existing queued comment is edited into a pick-up, which keeps one comment per request.
  // Otherwise a new comment is posted, editable or plain depending on progressComments_.
  if (edit) {
    sendEdit(*edit);  // this thread is the drain's own
  } else if (progressComments_) {
    postFollowed(commenterFor(slotName), slotName, work.evt, pickUpBody(slotName, work.intent),
                 platform::Time::now(), "dispatcher: post queue-drain ack failed: {}");
  } else {
    comment(commenterFor(slotName), work.evt, pickUpBody(slotName, work.intent),
            "dispatcher: post queue-drain ack failed: {}");
  }
}

// decideLocked and nextDrain read stopping_: it ends the free-slot tries and is passed into every
// plan and drain pick.
void Dispatcher::beginStop() { stopping_ = true; }

// Waits until no decision is under way for the issue, so a request being assigned right now is
// stopped too. stopBusySlot runs with mu_ held. The save, the edit and the drain happen
// afterwards, outside the lock.
Dispatcher::Handled Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue,
                                                 std::string_view why) {
  Unsaved unsaved(*this);
  std::optional<StoppedWork> stopped;
  {
    MutexLock lock(mu_);
    const SlotTable::IssueKey key{repo, issue};
    while (table_.deciding(key)) changed_.wait(mu_);
    if (auto slot = table_.busyWith(repo, issue)) {
      stopped = stopBusySlot(slot->name, key, fmt::format("Stopped ({})", why));
    }
  }
  if (!stopped) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return Handled::Done;
  }
  return afterStop(std::move(*stopped), {}) ? Handled::Done : Handled::NotSaved;
}

// Must be called with mu_ held. The issue is marked as being decided until the stop signal has
// been sent. The work record is taken before the slot is marked stopped. A stop signal that fails
// is only logged: the slot is free either way.
Dispatcher::StoppedWork Dispatcher::stopBusySlot(const std::string& slot,
                                                 const SlotTable::IssueKey& key,
                                                 const std::string& line) {
  table_.beginDeciding(key);
  StoppedWork out{.slot = slot, .edit = std::nullopt, .work = endWork(slot)};
  // Free at once, but reserved by the call: no new work reaches the slot
  // before its stop does.
  table_.stopped(slot);
  // This is the final step of the progress comment. Later progress steps for this slot find no
  // entry.
  out.edit = progressStep(
      slot, [&line](const ProgressComment&) { return line; }, /*last=*/true);
  const SlotCall call = callSlot(slot, buildStopPayload(key.first, key.second), /*check=*/false);
  table_.endDeciding(key);
  changed_.notifyAll();
  if (!call.ok()) logf("dispatcher: stop signal to slot {} failed: {}", slot, call.error);
  logf("dispatcher: slot {} marked free after stop", slot);
  return out;
}

// Counts the stop and saves. It then starts the comment edit in the background, records the work
// as stopped with its reason, and starts a drain so that queued work can reach the freed slot.
// Returns whether the save succeeded.
bool Dispatcher::afterStop(StoppedWork stopped, std::string reason) {
  countOutcome("stopped");
  const bool saved = save().has_value();
  startEdit(std::move(stopped.edit));
  finish(std::move(stopped.work), "stopped", std::move(reason));
  startDrain();
  return saved;
}

}  // namespace tolvo
