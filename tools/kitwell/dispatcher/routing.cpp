// Event routing: which slot gets a request, the queue, stops, and the
// acknowledgement comments on the forge.
#include "dispatcher/dispatcher.hpp"

#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;

namespace {

// Comments by these logins are never requests: the forge's own automation
// would otherwise echo its way into work.
const std::set<std::string, std::less<>> kIgnoredCommenters = {"forgejo-actions"};

char lowerASCII(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

std::string orNoInstructions(std::string_view text) {
  return text.empty() ? std::string(kNoSpecificInstructions) : std::string(text);
}

std::string pickedUpText(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

bool sameWork(const SlotState& s, const WakeupEvent& evt) {
  return s.assignedRepo == evt.repo && s.assignedIssue == evt.issue;
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view body) {
  constexpr std::string_view kWord = "/claude";
  // Case folding stays ASCII so that the offset found in the folded text is
  // the offset in the body itself.
  auto it = std::search(body.begin(), body.end(), kWord.begin(), kWord.end(),
                        [](char x, char y) { return lowerASCII(x) == y; });
  if (it == body.end()) return {};
  auto rest =
      platform::trimSpace(body.substr(static_cast<size_t>(it - body.begin()) + kWord.size()));
  rest = platform::trimSpace(rest.substr(0, rest.find('\n')));
  if (equalFoldASCII(rest, "stop") || equalFoldASCII(rest, "cancel")) {
    return {.found = true, .stop = true, .text = {}};
  }
  return {.found = true, .stop = false, .text = std::string(rest)};
}

std::optional<std::string> parseMatrixClaudeCommand(std::string_view body) {
  constexpr std::string_view kWord = "!claude";
  auto text = platform::trimSpace(body);
  if (text.size() < kWord.size() || !equalFoldASCII(text.substr(0, kWord.size()), kWord)) {
    return std::nullopt;
  }
  return std::string(platform::trimSpace(text.substr(kWord.size())));
}

// ---- entry points ----------------------------------------------------------

HttpAnswer Dispatcher::handleWakeup(const HttpServerRequest& req) {
  if (req.method != "POST") return HttpAnswer::text(405, "method not allowed");
  auto evt = decodeWakeupEvent(req.body);
  if (!evt) return HttpAnswer::text(400, "invalid JSON");
  handleEvent(*evt);
  return HttpAnswer::empty(200);
}

void Dispatcher::handleEvent(const WakeupEvent& evt) {
  if (evt.event == kEventIssueComment) {
    handleIssueComment(evt);
  } else if (evt.event == kEventMatrixMessage) {
    handleMatrixMessage(evt);
  } else if (evt.event == kEventPullRequestClosed) {
    handlePullRequestClosed(evt);
  } else if (evt.event == kEventActionRun) {
    logf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.repo,
         evt.branch, evt.status);
  } else {
    logf("dispatcher: ignoring event type {}", platform::quote(evt.event));
  }
}

void Dispatcher::handleIssueComment(const WakeupEvent& evt) {
  if (kIgnoredCommenters.contains(evt.user)) {
    logf("dispatcher: ignoring issue_comment from bot user {}", platform::quote(evt.user));
    return;
  }
  auto cmd = parseClaudeCommand(evt.comment);
  if (!cmd.found) return;
  // Stops too: stopping someone else's agent is as much a request as starting one.
  if (!mayAsk(evt)) return;
  if (cmd.stop) {
    stopSlotForIssue(evt.repo, evt.issue);
    comment(*commenter_, evt, "Stopping work on this issue.",
            "dispatcher: post stop-ack comment failed: {}");
    return;
  }
  dispatchIssue(orNoInstructions(cmd.text), evt);
}

void Dispatcher::handleMatrixMessage(const WakeupEvent& evt) {
  std::string intent = orNoInstructions(platform::trimSpace(evt.comment));
  logf("dispatcher: matrix_message room={} user={} intent={}", evt.matrixRoomID, evt.user,
       platform::quote(intent));
  dispatchIssue(intent, evt);
}

void Dispatcher::handlePullRequestClosed(const WakeupEvent& evt) {
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue, evt.status,
       evt.repo);
  stopSlotForIssue(evt.repo, evt.issue);
}

// ---- slot calls ------------------------------------------------------------

Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) {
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

std::string Dispatcher::dispatchMsg(const std::string& intent, const SlotConfig& slot,
                                    const WakeupEvent& evt) const {
  return buildDispatchPayload(evt, DispatchParams{.intent = intent,
                                                  .dispatcherURL = selfURL_,
                                                  .slotToken = slot.token,
                                                  .slotMatrixRoom = slot.matrixRoomID,
                                                  .matrixBotToken = matrixBotToken_});
}

ForgejoCommenter& Dispatcher::commenterFor(const std::string& slotName) {
  // slotCommenters_ is fixed after construction, so no lock is needed.
  auto it = slotCommenters_.find(slotName);
  return it != slotCommenters_.end() ? *it->second : *commenter_;
}

void Dispatcher::comment(ForgejoCommenter& commenter, const WakeupEvent& evt,
                         const std::string& body, std::string_view failureLog) {
  auto st = commenter.postComment(evt.repo, evt.issue, body);
  if (!st) log_(fmt::format(fmt::runtime(failureLog), st.error().message()));
}

// ---- assignment ------------------------------------------------------------

void Dispatcher::markBusy(SlotState& slot, const WakeupEvent& evt) {
  slot.status = SlotStatus::Busy;
  slot.assignedIssue = evt.issue;
  slot.assignedRepo = evt.repo;
  slot.assignedAt = platform::Time::now();
}

void Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& evt) {
  std::optional<Unsaved> unsaved(std::in_place, *this);
  Decision decision = decide(intent, evt);
  using Outcome = Decision::Outcome;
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
      break;
  }
  if (decision.outcome == Decision::Outcome::Dropped) return;
  save();
  unsaved.reset();  // a stop need not wait for the forge
  acknowledge(decision, intent, evt);
}

Dispatcher::Decision Dispatcher::decide(const std::string& intent, const WakeupEvent& evt) {
  using Outcome = Decision::Outcome;
  Decision decision;
  // Held through the identity checks and deliveries, so requests are decided
  // one at a time and no slot can be handed two at once.
  std::lock_guard lock(mu_);
  SlotState* follow = nullptr;
  SlotState* owner = nullptr;
  for (auto& [name, s] : slots_) {
    if (s.status == SlotStatus::Busy && sameWork(s, evt)) {
      follow = &s;
      break;
    }
  }
  if (follow == nullptr && evt.issue != 0) {
    for (auto& [name, s] : slots_) {
      if (s.status == SlotStatus::Free && s.openedPR == evt.issue) {
        owner = &s;
        break;
      }
    }
  }
  if (stopping_) {
    follow = nullptr;
    owner = nullptr;
  }
  if (follow != nullptr) {
    decision.slotName = follow->config.name;
    if (auto st = postToSlot(follow->config, dispatchMsg(intent, follow->config, evt)); !st) {
      logf("dispatcher: sticky slot {} unreachable: {}", decision.slotName, st.error().message());
    } else {
      decision.outcome = Outcome::FollowUp;
      intents_[decision.slotName] = intent;
    }
    return decision;
  }
  if (owner != nullptr) {
    decision.slotName = owner->config.name;
    if (auto st = verifySlotIdentity(owner->config); !st) {
      logf("dispatcher: PR-owner slot {} identity check failed: {}", decision.slotName,
           st.error().message());
    } else if (auto st2 = postToSlot(owner->config, dispatchMsg(intent, owner->config, evt));
               !st2) {
      logf("dispatcher: PR-owner slot {} unreachable: {}", decision.slotName,
           st2.error().message());
    } else {
      markBusy(*owner, evt);
      intents_[decision.slotName] = intent;
      owner->openedPR = 0;
      decision.outcome = Outcome::PROwner;
    }
    return decision;
  }
  for (auto& [name, s] : slots_) {
    if (stopping_) break;
    if (s.status != SlotStatus::Free) continue;
    if (auto st = verifySlotIdentity(s.config); !st) {
      logf("dispatcher: slot {} identity check failed: {}", name, st.error().message());
      continue;
    }
    if (auto st = postToSlot(s.config, dispatchMsg(intent, s.config, evt)); !st) {
      logf("dispatcher: slot {} unreachable: {}", name, st.error().message());
      continue;
    }
    markBusy(s, evt);
    intents_[name] = intent;
    decision.slotName = name;
    decision.outcome = Outcome::Assigned;
    return decision;
  }
  auto waiting = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedWork& w) {
    return w.evt.repo == evt.repo && w.evt.issue == evt.issue;
  });
  if (waiting != queue_.end()) {
    *waiting = QueuedWork{evt, intent};
    decision.outcome = Outcome::QueueUpdated;
  } else {
    queue_.push_back(QueuedWork{evt, intent});
    decision.queueLength = queue_.size();
    decision.outcome = Outcome::Queued;
  }
  decision.duringStop = stopping_;
  return decision;
}

void Dispatcher::acknowledge(const Decision& decision, const std::string& intent,
                             const WakeupEvent& evt) {
  using Outcome = Decision::Outcome;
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
      body = pickedUpText(slotName, intent);
      as = &commenterFor(slotName);
      failureLog = "dispatcher: post PR-owner ack comment failed: {}";
      break;
    case Outcome::Assigned:
      line = fmt::format("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, evt.repo,
                         slotName);
      body = pickedUpText(slotName, intent);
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
    case Outcome::Dropped:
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
  if (!evt.repo.empty()) comment(*as, evt, body, failureLog);
}

void Dispatcher::tryDrainQueue() {
  QueuedWork work;
  std::string slotName;
  std::optional<Unsaved> unsaved(std::in_place, *this);
  {
    // Unlike a bare hand-off, the drain keeps mu_ through its identity check
    // and delivery: the chosen slot stays free in the table until delivery
    // succeeds, and holding the lock is what keeps dispatchIssue (or another
    // drain) from giving it other work meanwhile. A failed drain therefore
    // never removed the request, so it is still at the head of the queue.
    std::lock_guard lock(mu_);
    if (queue_.empty() || stopping_) return;
    std::vector<SlotState*> free;
    for (auto& [name, s] : slots_) {
      if (s.status == SlotStatus::Free) free.push_back(&s);
    }
    if (free.empty()) return;
    // Successive drains start at successive free slots, so one free slot
    // that is down cannot be the only one ever tried.
    SlotState& slot = *free[drainCursor_++ % free.size()];
    slotName = slot.config.name;
    work = queue_.front();
    if (auto st = verifySlotIdentity(slot.config); !st) {
      logf("dispatcher: queue drain: slot {} identity check failed: {}", slotName,
           st.error().message());
      return;
    }
    if (auto st = postToSlot(slot.config, dispatchMsg(work.intent, slot.config, work.evt)); !st) {
      logf("dispatcher: queue drain: slot {} unreachable: {}", slotName, st.error().message());
      return;
    }
    queue_.pop_front();
    markBusy(slot, work.evt);
    intents_[slotName] = work.intent;
  }
  countOutcome("assigned");
  save();
  unsaved.reset();
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.evt.issue,
       work.evt.repo, slotName);
  if (!work.evt.repo.empty()) {
    comment(commenterFor(slotName), work.evt, pickedUpText(slotName, work.intent),
            "dispatcher: post queue-drain ack failed: {}");
  }
}

void Dispatcher::beginStop() { stopping_ = true; }

void Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  const std::string payload = buildStopPayload(repo, issue);
  Unsaved unsaved(*this);
  bool freed = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : slots_) {
      if (s.status != SlotStatus::Busy || s.assignedRepo != repo || s.assignedIssue != issue)
        continue;
      if (auto st = postToSlot(s.config, payload); !st) {
        logf("dispatcher: stop signal to slot {} failed: {}", name, st.error().message());
      }
      s.status = SlotStatus::Free;
      s.assignedIssue = 0;
      s.assignedRepo.clear();
      s.openedPR = 0;
      logf("dispatcher: slot {} marked free after stop", name);
      freed = true;
      break;
    }
  }
  if (!freed) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return;
  }
  countOutcome("stopped");
  save();
  startDrain();
}

}  // namespace tolvo
