// The slot table's rules; see the invariants in the header.
#include "dispatcher/slot_table.hpp"

#include <algorithm>
#include <utility>

namespace tolvo {

std::string_view toString(SlotStatus status) {
  return status == SlotStatus::Busy ? "busy" : "free";
}

SlotStatus slotStatusFromString(std::string_view text) {
  return text == "busy" ? SlotStatus::Busy : SlotStatus::Free;
}

// slots_ is keyed by name, so a repeated name overwrites the earlier state, and every walk over
// the table runs in name order.
SlotTable::SlotTable(const std::vector<SlotConfig>& slots) {
  for (const auto& cfg : slots) {
    SlotState s;
    s.config = cfg;
    slots_[cfg.name] = std::move(s);
  }
}

SlotTable::Plan SlotTable::plan(const WakeupEvent& request, bool stopping, Instant now,
                                std::string_view kind) const {
  using Step = Plan::Step;
  // A default Plan has step Queue, so each {} returned tells the caller to enqueue.
  if (stopping) return {};
  for (const auto& [name, s] : slots_) {
    if (s.status == SlotStatus::Busy && s.assignedRepo == request.repo &&
        s.assignedIssue == request.issue) {
      return {.step = Step::FollowUp, .slot = name, .candidates = {}};
    }
  }
  // openedPR 0 means none, so without this test an issue-0 chat request would match every free
  // slot that opened no pull request.
  if (request.issue != 0) {
    for (const auto& [name, s] : slots_) {
      if (s.status == SlotStatus::Free && s.openedPR == request.issue) {
        return {.step = Step::PROwner, .slot = name, .candidates = {}};
      }
    }
  }
  // Joins the waiting request in place: the issue would otherwise be both
  // waiting and worked on.
  if (waiting(request.repo, request.issue)) return {};
  Plan plan{.step = Step::TryFree, .slot = {}, .candidates = {}};
  for (const auto& [name, s] : slots_) {
    if (s.config.kind == kind && available(name, s, now)) plan.candidates.push_back(name);
  }
  if (plan.candidates.empty()) plan.step = Step::Queue;
  return plan;
}

bool SlotTable::runsKind(std::string_view kind) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto& slot) { return slot.second.config.kind == kind; });
}

void SlotTable::followedUp(const std::string& slot, const std::string& intent) {
  intents_[slot] = intent;
}

void SlotTable::assign(const std::string& slot, const QueuedWork& request, platform::Time at,
                       Via via) {
  auto& s = slots_.at(slot);
  s.status = SlotStatus::Busy;
  s.assignedIssue = request.evt.issue;
  s.assignedRepo = request.evt.repo;
  s.assignedAt = at;
  if (via == Via::PullRequest) s.openedPR = 0;
  intents_[slot] = request.intent;
}

std::deque<SlotTable::QueueEntry>::const_iterator SlotTable::findWaiting(std::string_view repo,
                                                                         std::int64_t issue) const {
  // The oldest entry of the issue, should a restored file hold it twice.
  auto found = queue_.end();
  // The index is keyed by issue number alone, and one number may wait in several repositories.
  // Each seq is found by binary search, which works because seq rises along queue_, and the
  // entry's repo decides. Candidates newer than the one already found are skipped.
  auto [first, last] = waitingByIssue_.equal_range(issue);
  for (auto candidate = first; candidate != last; ++candidate) {
    const std::uint64_t seq = candidate->second;
    if (found != queue_.end() && found->seq < seq) continue;
    auto at = std::lower_bound(queue_.begin(), queue_.end(), seq,
                               [](const QueueEntry& e, std::uint64_t s) { return e.seq < s; });
    if (at != queue_.end() && at->seq == seq && at->work().evt.repo == repo) found = at;
  }
  return found;
}

std::deque<SlotTable::QueueEntry>::iterator SlotTable::findWaiting(std::string_view repo,
                                                                   std::int64_t issue) {
  auto found = std::as_const(*this).findWaiting(repo, issue);
  return queue_.begin() + (found - queue_.cbegin());
}

void SlotTable::retire(KeptText& text) {
  // With no holder the text stays put and is freed by the caller's overwrite or erase.
  if (holdingTexts_ && !text.empty()) retired_.push_back(std::move(text));
}

void SlotTable::releaseTexts() {
  holdingTexts_ = false;
  retired_.clear();
}

void SlotTable::push(QueuedWork work) {
  const std::uint64_t seq = nextSeq_++;
  waitingByIssue_.emplace(work.evt.issue, seq);
  queue_.push_back(QueueEntry{
      .request = std::make_unique<QueuedWork>(std::move(work)), .encoded = {}, .seq = seq});
}

SlotTable::Enqueued SlotTable::enqueue(const QueuedWork& request) {
  auto it = findWaiting(request.evt.repo, request.evt.issue);
  if (it != queue_.end()) {
    retire(it->encoded);
    // Replacing in place keeps the entry's position and seq, so its index pair stays valid. The
    // kept text described the old request and is dropped.
    it->encoded = KeptText();
    *it->request = request;
    return {.replaced = true, .length = queue_.size()};
  }
  push(request);
  return {.replaced = false, .length = queue_.size()};
}

std::optional<SlotTable::DrainPick> SlotTable::nextDrain(bool stopping, Instant now) {
  if (queue_.empty() || stopping) return std::nullopt;
  std::map<std::string_view, std::vector<const std::string*>> freeByKind;
  for (const auto& [name, s] : slots_) {
    if (available(name, s, now)) freeByKind[s.config.kind].push_back(&name);
  }
  for (const auto& waiting : queue_) {
    if (deciding(keyOf(waiting.work().evt))) continue;
    auto free = freeByKind.find(waiting.work().kind);
    if (free == freeByKind.end()) continue;
    // The cursor is shared by all kinds and advances on every pick. With free slots a and b of one
    // kind and the cursor at 0, successive calls pick a, then b, then a.
    const std::string& slot = *free->second[drainCursor_++ % free->second.size()];
    return DrainPick{.slot = slot, .request = waiting.work()};
  }
  return std::nullopt;
}

void SlotTable::drained(const DrainPick& pick, platform::Time at) {
  // The queue may have changed during delivery, so the entry is found again. If it is found, its
  // current request is assigned, which is a replacement if enqueue updated it meanwhile.
  auto it = findWaiting(pick.request.evt.repo, pick.request.evt.issue);
  if (it == queue_.end()) {
    assign(pick.slot, pick.request, at);
    return;
  }
  auto [first, last] = waitingByIssue_.equal_range(it->work().evt.issue);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == it->seq) {
      waitingByIssue_.erase(entry);
      break;
    }
  }
  // Erasing moves the entries behind it, their texts' characters stay put.
  retire(it->encoded);
  QueuedWork request = std::move(*it->request);
  queue_.erase(it);
  assign(pick.slot, request, at);
}

bool SlotTable::available(const std::string& slot, Instant now) const {
  auto it = slots_.find(slot);
  return it != slots_.end() && available(slot, it->second, now);
}

bool SlotTable::available(const std::string& slot, const SlotState& state, Instant now) const {
  return state.status == SlotStatus::Free && !reserved(slot) && !backingOff(slot, now);
}

void SlotTable::reserve(const std::string& slot) { reserved_.insert(slot); }
void SlotTable::release(const std::string& slot) { reserved_.erase(slot); }

void SlotTable::failed(const std::string& slot, Instant now) {
  Backoff& b = backoffs_[slot];
  if (b.failures == 0) b.since = now;
  ++b.failures;
  std::chrono::seconds wait = kFirstBackoff;
  // Waits run 5, 10, 20, 40, 80 and 160 s, and the seventh failure gives 320, capped at 300. The
  // loop stops at the cap, so long runs of failures cost no more steps.
  for (int i = 1; i < b.failures && wait < kLongestBackoff; ++i) wait *= 2;
  b.until = now + std::min(wait, kLongestBackoff);
}

void SlotTable::answered(const std::string& slot) { backoffs_.erase(slot); }

bool SlotTable::backingOff(const std::string& slot, Instant now) const {
  auto it = backoffs_.find(slot);
  // The test is strict, so at `until` itself the slot is offered again.
  return it != backoffs_.end() && now < it->second.until;
}

bool SlotTable::markFree(const std::string& slot) {
  auto it = slots_.find(slot);
  if (it == slots_.end()) return false;
  auto& s = it->second;
  // Unlike stopped, this keeps openedPR and resets assignedAt; the slot's intents_ entry stays.
  s.status = SlotStatus::Free;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedAt = platform::Time();
  return true;
}

bool SlotTable::recordOpenedPR(const std::string& slot, std::int64_t pr) {
  auto it = slots_.find(slot);
  if (it == slots_.end()) return false;
  it->second.openedPR = pr;
  return true;
}

std::optional<SlotConfig> SlotTable::busyWith(std::string_view repo, std::int64_t issue) const {
  for (const auto& [name, s] : slots_) {
    if (s.status == SlotStatus::Busy && s.assignedRepo == repo && s.assignedIssue == issue) {
      return s.config;
    }
  }
  return std::nullopt;
}

bool SlotTable::waiting(std::string_view repo, std::int64_t issue) const {
  return findWaiting(repo, issue) != queue_.end();
}

void SlotTable::stopped(const std::string& slot) {
  auto& s = slots_.at(slot);
  s.status = SlotStatus::Free;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.openedPR = 0;
}

void SlotTable::restoreBusy(const std::string& slot, const SlotState& saved) {
  // Only the assignment is copied; openedPR and intents_ keep what the table holds.
  auto& s = slots_.at(slot);
  s.status = SlotStatus::Busy;
  s.assignedIssue = saved.assignedIssue;
  s.assignedRepo = saved.assignedRepo;
  s.assignedAt = saved.assignedAt;
}

void SlotTable::restoreQueue(std::vector<QueuedWork> queue) {
  // Saved requests get fresh seqs behind those already waiting. An issue both waiting and saved is
  // not merged, and findWaiting returns the older entry.
  for (auto& work : queue) push(std::move(work));
}

std::vector<QueuedWork> SlotTable::queue() const {
  std::vector<QueuedWork> out;
  out.reserve(queue_.size());
  for (const auto& e : queue_) out.push_back(e.work());
  return out;
}

}  // namespace tolvo
