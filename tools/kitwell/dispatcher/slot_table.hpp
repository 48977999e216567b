// The slot table and the queue of waiting requests, with the rules that
// decide which slot a request goes to. It does no I/O and keeps no clock (the
// caller passes the time in), so every rule can be tried without a socket.
//
// The caller makes the network calls between the steps: it asks for a plan,
// tries the slots the plan names, and tells the table what succeeded
// (assign, followedUp, enqueue, drained, stopped). Not thread-safe: the
// caller serialises every call.
#pragma once

#include "common/wakeup_protocol.hpp"
#include "dispatcher/kept_text.hpp"
#include "dispatcher/slot_flags.hpp"
#include "platform/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvo {

// Whether a slot works on a request. The state file and /slots spell it
// "free" and "busy".
enum class SlotStatus { Free, Busy };
std::string_view toString(SlotStatus status);
// "busy" is Busy; anything else, an empty or unknown text included, is Free,
// so a damaged entry never claims a slot.
SlotStatus slotStatusFromString(std::string_view text);

// The run-time record of one slot.
struct SlotState {
  SlotConfig config;
  SlotStatus status = SlotStatus::Free;
  std::int64_t assignedIssue = 0;  // 0 for a chat request and on a free slot
  std::string assignedRepo;        // empty for a chat request and on a free slot
  platform::Time assignedAt;       // when the current (or, after a stop, the last) work began
  std::int64_t openedPR = 0;       // the pull request this slot opened, 0 when none
};

// A fixed set of slots, by name, and the queue.
//
// Invariants:
// - A Busy slot holds the request it works on: assignedRepo and assignedIssue
//   name it (both empty/0 for a chat request) and assignedAt is set. A Free
//   slot has assignedRepo empty and assignedIssue 0.
// - A Busy slot is handed nothing but follow-ups on the request it works on:
//   a request for an issue that a slot works on goes to that slot.
// - An issue is in the queue at most once: a second request for a queued
//   issue replaces the waiting one in place (even when a slot is free for
//   it, since its kind may differ: a drain then hands it out).
// - The queue is oldest first; only a successful delivery removes its head.
// - openedPR may be set on a Free slot: a later request on that pull request
//   goes to the slot that opened it. Assigning a slot clears it only when the
//   request came through it.
// - Each slot runs one kind of agent, and each request asks for one. A new
//   request is offered only slots of its kind, and a drain hands a waiting
//   request only to a slot of its kind: a request waits for its own kind
//   while slots of other kinds take the requests behind it. Follow-ups and
//   pull-request owners are found whatever the kind.
// - Successive drains start at successive free slots, so one unreachable
//   free slot cannot stall the queue.
// - A slot being checked or delivered to is reserved: no plan or drain
//   offers it to another request until it is released.
// - A slot whose check or delivery failed backs off: no plan or drain offers
//   it until its back-off ends (5 s after the first failure, doubling to
//   5 minutes), or until it answers again.
// - An issue is decided by one caller at a time: a caller marks it before
//   its network calls and clears it after; drains skip a marked issue.
class SlotTable {
 public:
  // A name given twice keeps the later configuration.
  explicit SlotTable(const std::vector<SlotConfig>& slots);

  // What to try for a new request.
  struct Plan {
    enum class Step {
      FollowUp,  // deliver to `slot`, busy with this very request; on failure drop it
      PROwner,   // check and deliver to `slot`, which opened this pull request; on failure drop it
      TryFree,   // check and deliver to the `candidates` in turn; if none takes it, enqueue it
      Queue,     // enqueue it without trying a slot
    };
    Step step = Step::Queue;
    std::string slot;
    std::vector<std::string> candidates;  // free slots, in name order
  };
  // While the service stops no slot is tried: every request is queued. A
  // follow-up or pull-request owner is named even when reserved or backing
  // off (the caller decides); candidates are only those available at `now`.
  // Back-offs run on a steady clock: a change of the wall clock neither
  // ends nor lengthens them.
  using Instant = std::chrono::steady_clock::time_point;
  Plan plan(const WakeupEvent& request, bool stopping, Instant now,
            std::string_view kind = kDefaultAgentKind) const;
  // Whether any slot runs agents of the kind.
  bool runsKind(std::string_view kind) const;

  // Free, not reserved, not backing off at `now`.
  bool available(const std::string& slot, Instant now) const;
  void reserve(const std::string& slot);
  void release(const std::string& slot);
  bool reserved(const std::string& slot) const { return reserved_.contains(slot); }

  // The slot's check or delivery failed at `now`: it backs off, longer each time.
  void failed(const std::string& slot, Instant now);
  // The slot answered: its back-off ends.
  void answered(const std::string& slot);
  struct Backoff {
    int failures = 0;
    Instant since;  // the first failure in this run of failures
    Instant until;
  };
  static constexpr std::chrono::seconds kFirstBackoff{5};
  static constexpr std::chrono::seconds kLongestBackoff{300};
  bool backingOff(const std::string& slot, Instant now) const;
  const std::map<std::string, Backoff>& backoffs() const { return backoffs_; }

  // One decision at a time per issue (repo "" and issue 0: the chat).
  using IssueKey = std::pair<std::string, std::int64_t>;
  static IssueKey keyOf(const WakeupEvent& evt) { return {evt.repo, evt.issue}; }
  bool deciding(const IssueKey& key) const { return deciding_.contains(key); }
  void beginDeciding(const IssueKey& key) { deciding_.insert(key); }
  void endDeciding(const IssueKey& key) { deciding_.erase(key); }

  // The slot busy with the request took a follow-up; the status page shows it.
  void followedUp(const std::string& slot, const std::string& intent);
  // The free slot took the request. Through its pull request, its openedPR
  // is cleared; otherwise kept.
  enum class Via { FreeSlot, PullRequest };
  void assign(const std::string& slot, const QueuedWork& request, platform::Time at,
              Via via = Via::FreeSlot);

  struct Enqueued {
    bool replaced = false;  // the issue was waiting already and was updated in place
    std::size_t length = 0;
  };
  Enqueued enqueue(const QueuedWork& request);

  // The oldest waiting request that nobody is deciding and that a slot of
  // its kind is available for, and that slot; nothing when there is none or
  // the service stops. Each call moves the cursor on, whether the delivery
  // then succeeds or not.
  struct DrainPick {
    std::string slot;
    QueuedWork request;
  };
  std::optional<DrainPick> nextDrain(bool stopping, Instant now);
  // The picked slot took the picked request (still queued: its issue was
  // marked as being decided meanwhile).
  void drained(const DrainPick& pick, platform::Time at);

  // The slot said it is done. False for a name the table does not know.
  bool markFree(const std::string& slot);
  // The slot opened a pull request. False for a name the table does not know.
  bool recordOpenedPR(const std::string& slot, std::int64_t pr);

  // The slot busy with the issue, if any, to send it the stop.
  std::optional<SlotConfig> busyWith(std::string_view repo, std::int64_t issue) const;
  // Whether a request for the issue waits in the queue.
  bool waiting(std::string_view repo, std::int64_t issue) const;
  // The stop was sent (or failed to arrive): the slot is free and forgets
  // its pull request; assignedAt keeps when the stopped work began.
  void stopped(const std::string& slot);

  // Restoring a saved state: a busy slot whose listener still answers, and
  // the saved queue behind whatever is waiting.
  void restoreBusy(const std::string& slot, const SlotState& saved);
  void restoreQueue(std::vector<QueuedWork> queue);

  bool contains(const std::string& slot) const { return slots_.contains(slot); }
  const SlotConfig& config(const std::string& slot) const { return slots_.at(slot).config; }
  const std::map<std::string, SlotState>& slots() const { return slots_; }
  std::vector<QueuedWork> queue() const;
  // One waiting request and, once a writer has made it, its record as the
  // state file holds it: a save copies the text instead of encoding the
  // request again. A changed request loses its text.
  struct QueueEntry {
    // Held apart, so that the queue itself is small and contiguous: a save
    // walks all of it for the texts.
    std::unique_ptr<QueuedWork> request;
    mutable KeptText encoded;
    std::uint64_t seq = 0;  // the order of joining: rises along the queue

    const QueuedWork& work() const { return *request; }
  };
  // Oldest first, without a copy: for a writer that holds the caller's lock.
  const std::deque<QueueEntry>& queued() const { return queue_; }
  // A writer that goes on with the kept texts after letting go of the
  // caller's lock holds them: until it releases them, the text of a request
  // that leaves the queue or is replaced is kept aside rather than freed.
  // One holder at a time.
  void holdTexts() { holdingTexts_ = true; }
  void releaseTexts();
  std::size_t queueLength() const { return queue_.size(); }
  // The request text each busy slot works on, as far as known (a slot
  // restored from the state file has none).
  const std::map<std::string, std::string>& intents() const { return intents_; }

 private:
  std::map<std::string, SlotState> slots_;  // the set of names never changes
  // The waiting entry of the issue, found through the index rather than a
  // walk along the queue (each new request asks more than once, and a long
  // queue's records lie far apart in memory).
  // available() for a slot already found: a walk over the table asks it of
  // every slot, and looking each one up again costs more than the rest.
  bool available(const std::string& slot, const SlotState& state, Instant now) const;
  std::deque<QueueEntry>::iterator findWaiting(std::string_view repo, std::int64_t issue);
  std::deque<QueueEntry>::const_iterator findWaiting(std::string_view repo,
                                                     std::int64_t issue) const;
  void push(QueuedWork work);

  std::deque<QueueEntry> queue_;  // oldest first
  // Each waiting entry's seq under its issue number; the entry tells the
  // repository. A number, not the repository's text, keeps it small.
  std::unordered_multimap<std::int64_t, std::uint64_t> waitingByIssue_;
  std::uint64_t nextSeq_ = 0;
  // Texts of entries that changed or left while a writer holds them.
  void retire(KeptText& text);
  bool holdingTexts_ = false;
  std::vector<KeptText> retired_;
  std::size_t drainCursor_ = 0;
  std::map<std::string, std::string> intents_;
  std::set<std::string, std::less<>> reserved_;
  std::map<std::string, Backoff> backoffs_;
  std::set<IssueKey> deciding_;
};

}  // namespace tolvo
