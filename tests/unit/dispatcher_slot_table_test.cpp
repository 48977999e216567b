// The slot table as a state machine: sequences of events and the slots and
// queue they leave, with no sockets and no clock.
#include "dispatcher/slot_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

namespace tolvo {
namespace {

using namespace std::chrono_literals;

// Drives a table the way the dispatcher does when the slot calls to the
// slots in `down` fail and every other one succeeds, and writes what
// happened into a trace. The clock is the step's number.
class Driver {
 public:
  // Slots not named in `kinds` run the default kind.
  explicit Driver(std::vector<std::string> names, std::map<std::string, std::string> kinds = {})
      : table_(configs(names, kinds)) {}

  // Exposes the table itself so tests can restore state or record pull requests without going
  // through the trace.
  SlotTable& table() { return table_; }
  // Names of slots whose calls fail; every slot not listed answers.
  std::set<std::string> down;
  // Passed to plan and nextDrain as the service-stopping flag; while it is true nothing is offered
  // to a slot.
  bool stopping = false;

  // Builds an issue_comment event on repository "o/r" and lets the table plan where it goes.
  void request(std::int64_t issue, const std::string& intent,
               const std::string& kind = std::string(kDefaultAgentKind)) {
    handle(event(issue), intent, kind);
  }
  // A chat event has no repository issue, so every chat request shares one key, and it always uses
  // the default kind.
  void chat(const std::string& intent) {
    handle(matrixRequestEvent("@u:x", "!r:x", intent), intent, std::string(kDefaultAgentKind));
  }
  // markFree returns false for a name the table does not hold, which the trace records as
  // "unknown".
  void free(const std::string& slot) {
    note(table_.markFree(slot) ? "free " + slot : "unknown " + slot);
  }
  void openedPR(const std::string& slot, std::int64_t pr) {
    note(table_.recordOpenedPR(slot, pr) ? slot + " opened #" + std::to_string(pr)
                                         : "unknown " + slot);
  }
  // Only a slot busy with this "o/r" issue is stopped; if none is found, that is traced and
  // nothing changes.
  void stop(std::int64_t issue) {
    auto slot = table_.busyWith("o/r", issue);
    if (!slot) return note("stop #" + std::to_string(issue) + ": none");
    table_.stopped(slot->name);
    note("stop #" + std::to_string(issue) + " frees " + slot->name);
  }
  // A zero instant is passed, so back-off times play no part. A pick for a down slot is neither
  // drained nor marked failed, so the work stays queued for the next drain.
  void drain() {
    auto pick = table_.nextDrain(stopping, SlotTable::Instant{});
    if (!pick) return note("drain: nothing");
    if (down.contains(pick->slot)) return note("drain " + pick->slot + " fails");
    table_.drained(*pick, stepTime());
    note("drain #" + std::to_string(pick->request.evt.issue) + " to " + pick->slot);
  }

  std::string trace() const { return trace_; }
  // "name=busy o/r#1@3 pr#9" per slot, in name order.
  std::string slots() const {
    std::string out;
    for (const auto& [name, s] : table_.slots()) {
      out += (out.empty() ? "" : " ") + name + "=";
      out += s.status == SlotStatus::Busy
                 ? "busy " + s.assignedRepo + "#" + std::to_string(s.assignedIssue)
                 : "free";
      if (!s.assignedAt.isZero()) out += "@" + std::to_string(s.assignedAt.unixSeconds());
      if (s.openedPR != 0) out += " pr#" + std::to_string(s.openedPR);
      auto intent = table_.intents().find(name);
      if (s.status == SlotStatus::Busy && intent != table_.intents().end()) {
        out += " \"" + intent->second + "\"";
      }
    }
    return out;
  }
  // "#3:three #4:four(qwen)", oldest first; a kind other than the default
  // in brackets.
  std::string queue() const {
    std::string out;
    for (const auto& w : table_.queue()) {
      out += (out.empty() ? "#" : " #") + std::to_string(w.evt.issue) + ":" + w.intent;
      if (w.kind != kDefaultAgentKind) out += "(" + w.kind + ")";
    }
    return out;
  }

  // Only the event kind, repository and issue are set; the user and the rest keep their defaults.
  static WakeupEvent event(std::int64_t issue) {
    WakeupEvent e;
    e.event = "issue_comment";
    e.repo = "o/r";
    e.issue = issue;
    return e;
  }

 private:
  static std::vector<SlotConfig> configs(const std::vector<std::string>& names,
                                         const std::map<std::string, std::string>& kinds) {
    std::vector<SlotConfig> out;
    for (const auto& n : names) {
      out.push_back({n, "http://" + n, "", ""});
      if (auto kind = kinds.find(n); kind != kinds.end()) out.back().kind = kind->second;
    }
    return out;
  }
  // Every traced outcome advances the step, so stepTime gives an assignment the number of notes so
  // far plus one: the first assignment is at 1, and a drain after four notes is at 5.
  void note(const std::string& what) {
    ++step_;
    trace_ += (trace_.empty() ? "" : "; ") + what;
  }

  // Mirrors the dispatcher. A follow-up or pull-request owner is offered to exactly one slot and
  // dropped if that slot fails. Free candidates are tried in plan order, and the first that
  // answers takes the work. Work that no slot takes is queued.
  void handle(const WakeupEvent& evt, const std::string& intent, const std::string& kind) {
    using Step = SlotTable::Plan::Step;
    const QueuedWork work{evt, intent, kind};
    const auto plan = table_.plan(evt, stopping, SlotTable::Instant{}, kind);
    switch (plan.step) {
      case Step::FollowUp:
        if (down.contains(plan.slot)) return note("follow-up " + plan.slot + " fails, dropped");
        table_.followedUp(plan.slot, intent);
        return note("follow-up " + plan.slot);
      case Step::PROwner:
        if (down.contains(plan.slot)) return note("pr-owner " + plan.slot + " fails, dropped");
        table_.assign(plan.slot, work, stepTime(), SlotTable::Via::PullRequest);
        return note("pr-owner " + plan.slot);
      case Step::TryFree: {
        // The comma is left out only before the first candidate, which relies on candidate names
        // being distinct.
        std::string tried = "try ";
        for (const auto& name : plan.candidates)
          tried += (name == plan.candidates[0] ? "" : ",") + name;
        for (const auto& name : plan.candidates) {
          if (down.contains(name)) continue;
          table_.assign(name, work, stepTime());
          return note(tried + " -> " + name);
        }
        // Every candidate was down, so the work waits, and what was tried is still traced.
        return enqueue(tried + " -> ", work);
      }
      case Step::Queue:
        return enqueue("", work);
    }
  }
  // Enqueueing an issue already waiting replaces that entry where it stands; otherwise the note
  // gives the queue length after the append.
  void enqueue(const std::string& prefix, const QueuedWork& work) {
    auto q = table_.enqueue(work);
    note(prefix + (q.replaced ? "updated in place" : "queued " + std::to_string(q.length)));
  }
  // Uses step_ + 1 so that no assignment lands at time zero, which the slot text would hide.
  platform::Time stepTime() const { return platform::Time::fromUnix(step_ + 1, 0); }

  SlotTable table_;
  std::int64_t step_ = 0;
  std::string trace_;
};

// One scenario: the events to apply, and the trace, slot text and queue text expected after them.
struct Sequence {
  const char* name;
  std::function<void(Driver&)> events;
  const char* trace;
  const char* slots;
  const char* queue;
};

TEST(SlotTable, Sequences) {
  const Sequence cases[] = {
      {"free slots are tried in name order; the first that answers takes it",
       [](Driver& d) {
         // Slot a is down, so b, the next in name order, takes the request at step 1.
         d.down = {"a"};
         d.request(1, "one");
       },
       "try a,b -> b", "a=free b=busy o/r#1@1 \"one\"", ""},
      {"a request for the issue a slot works on goes to that slot only",
       [](Driver& d) {
         d.request(1, "one");
         d.request(2, "two");
         // Issue 1 is on a, so the request follows up there and its text replaces "one".
         d.request(1, "more");
       },
       "try a,b -> a; try b -> b; follow-up a", "a=busy o/r#1@1 \"more\" b=busy o/r#2@2 \"two\"",
       ""},
      {"a failed follow-up is dropped, never queued",
       [](Driver& d) {
         d.request(1, "one");
         d.down = {"a"};
         // The follow-up targets a alone; its failure neither queues the request nor offers it to
         // the free slot b.
         d.request(1, "more");
       },
       "try a,b -> a; follow-up a fails, dropped", "a=busy o/r#1@1 \"one\" b=free", ""},
      {"the slot that opened a pull request gets its requests and forgets it",
       [](Driver& d) {
         // A free slot can own a pull request; a request on issue 12 then goes to b ahead of any
         // free-slot search.
         d.openedPR("b", 12);
         d.request(12, "review");
         // Freeing b drops its pull request, so the final text shows no "pr#12".
         d.free("b");
       },
       "b opened #12; pr-owner b; free b", "a=free b=free", ""},
      {"a pull-request owner that fails drops the request and keeps its pull request",
       [](Driver& d) {
         d.openedPR("b", 12);
         d.down = {"b"};
         d.request(12, "review");
       },
       "b opened #12; pr-owner b fails, dropped", "a=free b=free pr#12", ""},
      {"an ordinary assignment keeps the slot's pull request; a free slot too",
       [](Driver& d) {
         d.openedPR("a", 12);
         // Issue 7 is ordinary work, so a keeps pr#12 through the assignment and after being
         // freed.
         d.request(7, "seven");
         d.free("a");
       },
       "a opened #12; try a,b -> a; free a", "a=free pr#12 b=free", ""},
      {"all busy: queued oldest first, a second request replaces in place",
       [](Driver& d) {
         d.request(1, "one");
         d.request(2, "two");
         d.request(3, "three");
         d.request(4, "four");
         // Issue 3 is already waiting, so its text changes while its place ahead of issue 4 stays.
         d.request(3, "three, better");
       },
       "try a,b -> a; try b -> b; queued 1; queued 2; updated in place",
       "a=busy o/r#1@1 \"one\" b=busy o/r#2@2 \"two\"", "#3:three, better #4:four"},
      {"every free slot down: the request waits",
       [](Driver& d) {
         d.down = {"a", "b"};
         d.request(1, "one");
       },
       "try a,b -> queued 1", "a=free b=free", "#1:one"},
      {"a drain hands the head to a free slot; successive drains start at successive free slots",
       [](Driver& d) {
         // The successful drains come after four and after six traced notes, hence the start times
         // 5 and 7.
         d.down = {"a", "b"};
         d.request(1, "one");
         d.request(2, "two");
         d.drain();  // a
         d.drain();  // b
         d.down = {"b"};
         d.drain();  // a
         d.drain();  // only b is free
         d.down = {};
         d.drain();  // b answers now
       },
       "try a,b -> queued 1; try a,b -> queued 2; drain a fails; drain b fails; "
       "drain #1 to a; drain b fails; drain #2 to b",
       "a=busy o/r#1@5 \"one\" b=busy o/r#2@7 \"two\"", ""},
      {"a drain with nothing waiting, no free slot, or during a stop hands nothing out",
       [](Driver& d) {
         // The first drain meets an empty queue, the second no free slot, and the third a free
         // slot but the stopping flag set.
         d.drain();
         d.request(1, "one");
         d.request(2, "two");
         d.request(3, "three");
         d.drain();
         d.free("a");
         d.stopping = true;
         d.drain();
       },
       "drain: nothing; try a,b -> a; try b -> b; queued 1; drain: nothing; free a; drain: nothing",
       "a=free b=busy o/r#2@3 \"two\"", "#3:three"},
      {"while the service stops nothing is tried, follow-ups and pull requests included",
       [](Driver& d) {
         d.openedPR("b", 12);
         d.request(1, "one");
         // From here even issue 1, busy on a, and issue 12, owned by b, are queued instead of
         // planned to their slots.
         d.stopping = true;
         d.request(1, "more");
         d.request(12, "review");
         d.request(5, "five");
       },
       "b opened #12; try a,b -> a; queued 1; queued 2; queued 3",
       "a=busy o/r#1@2 \"one\" b=free pr#12", "#1:more #12:review #5:five"},
      {"a stop frees the slot busy with the issue and forgets its pull request, not its start",
       [](Driver& d) {
         // The stop frees a and drops pr#9 but keeps its start time, shown as "@2"; the second
         // stop finds no slot busy with issue 42.
         d.openedPR("a", 9);
         d.request(42, "fix");
         d.stop(42);
         d.stop(42);
         // "ghost" is not a slot, so markFree reports it as unknown.
         d.free("ghost");
       },
       "a opened #9; try a,b -> a; stop #42 frees a; stop #42: none; unknown ghost",
       "a=free@2 b=free", ""},
      {"chat requests carry no issue: the next one follows up on the busy chat slot",
       [](Driver& d) {
         // A chat event has repository "" and issue 0, shown as "#0"; the second chat matches the
         // busy chat slot and follows up there.
         d.chat("hello");
         d.chat("again");
         d.request(3, "three");
       },
       "try a,b -> a; follow-up a; try b -> b", "a=busy #0@1 \"again\" b=busy o/r#3@3 \"three\"",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names are given out of order; the table keeps and tries them in name order.
    Driver d({"b", "a"});
    c.events(d);
    EXPECT_EQ(d.trace(), c.trace);
    EXPECT_EQ(d.slots(), c.slots);
    EXPECT_EQ(d.queue(), c.queue);
  }
}

TEST(SlotTable, RestoredStateTakesFollowUpsAndDrainsBehindWhatWaits) {
  Driver d({"a", "b"});
  SlotState saved;
  saved.status = SlotStatus::Busy;
  saved.assignedIssue = 4;
  saved.assignedRepo = "o/r";
  saved.assignedAt = platform::Time::fromUnix(100, 0);
  // A restored busy slot carries no request text, so its intent appears only after the follow-up
  // below.
  d.table().restoreBusy("a", saved);
  ASSERT_TRUE(d.table().recordOpenedPR("b", 12));
  // A second restore appends behind what already waits rather than replacing it.
  d.table().restoreQueue({{Driver::event(8), "eight"}});
  d.table().restoreQueue({{Driver::event(9), "nine"}});
  // No request text is known for a restored slot.
  EXPECT_EQ(d.slots(), "a=busy o/r#4@100 b=free pr#12");
  EXPECT_EQ(d.queue(), "#8:eight #9:nine");

  // Issue 4 matches restored slot a and follows up there; issue 7 then takes free b at step 2, and
  // b keeps its pull request.
  d.request(4, "more");
  d.request(7, "seven");
  // Both slots are busy, so the drain finds no slot.
  d.drain();
  EXPECT_EQ(d.trace(), "follow-up a; try b -> b; drain: nothing");
  EXPECT_EQ(d.slots(), "a=busy o/r#4@100 \"more\" b=busy o/r#7@2 pr#12 \"seven\"");
  EXPECT_EQ(d.queue(), "#8:eight #9:nine");

  // Once a is free, the head, issue 8, goes to it at step 5, after four traced notes.
  d.free("a");
  d.drain();
  EXPECT_EQ(d.queue(), "#9:nine");
  EXPECT_EQ(d.slots(), "a=busy o/r#8@5 \"eight\" b=busy o/r#7@2 pr#12 \"seven\"");
}

// Slots c and d run the default kind, q runs qwen.
TEST(SlotTable, KindsSequences) {
  const Sequence cases[] = {
      {"a new request is offered only the free slots of its kind",
       [](Driver& d) {
         // The qwen request is offered only q, and default-kind requests c and d in name order;
         // issue 3 waits because q is busy.
         d.request(1, "one", "qwen");
         d.request(2, "two");
         d.request(3, "three", "qwen");
       },
       "try q -> q; try c,d -> c; queued 1", "c=busy o/r#2@2 \"two\" d=free q=busy o/r#1@1 \"one\"",
       "#3:three(qwen)"},
      {"a waiting qwen request is passed over by a freed claude slot, which takes the claude "
       "request behind it; the qwen slot then takes it",
       [](Driver& d) {
         d.request(1, "q1", "qwen");
         d.request(2, "q2", "qwen");
         d.request(3, "c3");
         d.request(4, "c4");
         d.request(5, "c5");
         d.request(6, "q6", "qwen");
         // The queue now holds q2, c5 and q6. The freed c skips the qwen head and takes c5, and
         // the next drain finds no free slot. The freed q then takes q2, the first qwen entry.
         d.free("c");
         d.drain();
         d.drain();
         d.free("q");
         d.drain();
       },
       "try q -> q; queued 1; try c,d -> c; try d -> d; queued 2; queued 3; free c; "
       "drain #5 to c; drain: nothing; free q; drain #2 to q",
       "c=busy o/r#5@8 \"c5\" d=busy o/r#4@4 \"c4\" q=busy o/r#2@11 \"q2\"", "#6:q6(qwen)"},
      {"a follow-up goes to the slot on the issue whatever its word; so does a request on the "
       "pull request a slot opened",
       [](Driver& d) {
         d.request(1, "one", "qwen");
         // Issue 1 is on q, so the default-kind request follows up there regardless of kind; pull
         // request 12 goes to its owner c even though the request asks for qwen.
         d.request(1, "more");
         d.openedPR("c", 12);
         d.request(12, "review", "qwen");
       },
       "try q -> q; follow-up q; c opened #12; pr-owner c",
       "c=busy o/r#12@4 \"review\" d=free q=busy o/r#1@1 \"more\"", ""},
      {"a second request for a waiting issue replaces it, kind and all, rather than take a "
       "slot of its own beside it",
       [](Driver& d) {
         d.request(1, "q1", "qwen");
         d.request(2, "q2", "qwen");
         // The default-kind request replaces the waiting qwen one, so the drain hands it to c, a
         // default-kind slot.
         d.request(2, "c2 instead");
         d.drain();
       },
       "try q -> q; queued 1; updated in place; drain #2 to c",
       "c=busy o/r#2@4 \"c2 instead\" d=free q=busy o/r#1@1 \"q1\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot q runs qwen; c and d run the default kind.
    Driver d({"q", "d", "c"}, {{"q", "qwen"}});
    c.events(d);
    EXPECT_EQ(d.trace(), c.trace);
    EXPECT_EQ(d.slots(), c.slots);
    EXPECT_EQ(d.queue(), c.queue);
  }
  // runsKind is true when at least one configured slot has that kind.
  Driver d({"c", "q"}, {{"q", "qwen"}});
  EXPECT_TRUE(d.table().runsKind("claude"));
  EXPECT_TRUE(d.table().runsKind("qwen"));
  EXPECT_FALSE(d.table().runsKind("gemini"));
}

TEST(SlotTable, ALaterDuplicateNameKeepsItsConfiguration) {
  // Both configs name "a"; only one slot results, and it carries the second one's fields.
  SlotTable t({{"a", "http://first", "t1", ""}, {"a", "http://second", "", "!r:x"}});
  EXPECT_EQ(t.slots().size(), 1u);
  EXPECT_EQ(t.config("a"), (SlotConfig{"a", "http://second", "", "!r:x"}));
  EXPECT_FALSE(t.contains("b"));
}

// Slots in another caller's hands, slots that failed, and issues being
// decided: what plans and drains may offer while the dispatcher's lock is
// not held through the slot calls.
TEST(SlotTableAvailability, ReservedAndBackingOffSlotsAreNotOffered) {
  SlotTable table({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}});
  // One hour past the zero instant, so back-off windows are measured from a nonzero start.
  const SlotTable::Instant t0{std::chrono::hours(1)};
  auto candidates = [&](SlotTable::Instant at) {
    return table.plan(Driver::event(1), false, at).candidates;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(candidates(t0), (Names{"a", "b"}));
  // A reserved slot is held by another caller and left out of the candidates; with both reserved,
  // the plan falls back to queueing.
  table.reserve("a");
  EXPECT_EQ(candidates(t0), Names{"b"});
  table.reserve("b");
  EXPECT_EQ(table.plan(Driver::event(1), false, t0).step, SlotTable::Plan::Step::Queue);
  table.release("a");
  table.release("b");

  // 5 s, then twice as long after each further failure, up to 5 minutes.
  const std::chrono::seconds expected[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  // Each failure is recorded at t0, so after the nth one the slot is skipped until t0 plus 5 s
  // doubled n-1 times, capped at 300 s. The seventh failure would give 320 s and gives 300 s. The
  // slot is offered again from exactly that instant.
  for (std::chrono::seconds wait : expected) {
    table.failed("a", t0);
    EXPECT_EQ(candidates(t0 + wait - 1ms), Names{"b"}) << wait.count();
    EXPECT_EQ(candidates(t0 + wait), (Names{"a", "b"})) << wait.count();
  }
  // since is t0, when all eight failures were recorded.
  EXPECT_EQ(table.backoffs().at("a").failures, 8);
  EXPECT_EQ(table.backoffs().at("a").since, t0);
  // One answer clears the slot's back-off entry entirely.
  table.answered("a");
  EXPECT_TRUE(table.backoffs().empty());
  EXPECT_EQ(candidates(t0), (Names{"a", "b"}));

  // A follow-up is still named while its slot is reserved or backing off:
  // the caller decides what to do.
  table.assign("a", QueuedWork{Driver::event(1), "x"}, platform::Time::fromUnix(1, 0));
  table.reserve("a");
  table.failed("a", t0);
  auto plan = table.plan(Driver::event(1), false, t0);
  EXPECT_EQ(plan.step, SlotTable::Plan::Step::FollowUp);
  EXPECT_EQ(plan.slot, "a");
}

TEST(SlotTableAvailability, DrainsSkipIssuesBeingDecidedAndTakeTheRightItem) {
  SlotTable table({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}});
  table.assign("a", QueuedWork{Driver::event(1), "one"}, platform::Time::fromUnix(1, 0));
  table.assign("b", QueuedWork{Driver::event(2), "two"}, platform::Time::fromUnix(1, 0));
  table.enqueue({Driver::event(3), "three"});
  table.enqueue({Driver::event(4), "four"});
  // Both slots were busy and now only a is free, so exactly one slot can take a drain.
  table.markFree("a");
  // Issue 3, the queue head, is marked as being decided, so the drain passes over it and takes
  // issue 4 behind it.
  table.beginDeciding(SlotTable::keyOf(Driver::event(3)));
  auto pick = table.nextDrain(false, SlotTable::Instant{});
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->request.evt.issue, 4);
  // Draining removes issue 4 from the middle and leaves issue 3 waiting and still marked.
  table.drained(*pick, platform::Time::fromUnix(2, 0));
  ASSERT_EQ(table.queue().size(), 1u);
  EXPECT_EQ(table.queue()[0].evt.issue, 3);
  EXPECT_EQ(table.slots().at("a").assignedIssue, 4);
  EXPECT_TRUE(table.deciding(SlotTable::keyOf(Driver::event(3))));
  // With the mark lifted, the queue still holds issue 3, but a is busy again, so the next drain
  // has no slot.
  table.endDeciding(SlotTable::keyOf(Driver::event(3)));
  // Nothing free now.
  EXPECT_FALSE(table.nextDrain(false, SlotTable::Instant{}));
}

// The queue's lookups by issue against the plain walk along the queue they
// replace: the same issue number in other repositories, chat requests, a
// restored file that holds an issue twice, updates, drains from the middle.
TEST(SlotTableQueue, LookupsAgreeWithAWalkAlongTheQueue) {
  // The empty repository stands for chat requests, whose issue the event helper below forces to 0.
  const std::vector<std::string> repos = {"o/r", "o/s", ""};
  struct Model {
    std::vector<QueuedWork> queue;
    std::vector<QueuedWork>::iterator find(const std::string& repo, std::int64_t issue) {
      return std::find_if(queue.begin(), queue.end(), [&](const QueuedWork& w) {
        return w.evt.repo == repo && w.evt.issue == issue;
      });
    }
  };
  // A fixed seed makes every round's events the same on each run.
  std::mt19937 random(7);
  // Returns a uniform index in 0 to n-1.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SlotTable table({{"a", "http://a", "", ""}});
    Model model;
    const auto event = [&](std::size_t r, std::int64_t issue) {
      WakeupEvent e = Driver::event(repos[r].empty() ? 0 : issue);
      e.repo = repos[r];
      return e;
    };
    // Half the rounds start from a restored queue with duplicates in it.
    if (round % 2 == 1) {
      std::vector<QueuedWork> restored;
      // Six entries drawn from three repositories and issues 0 to 3 make repeated keys likely.
      for (int i = 0; i < 6; ++i) {
        restored.push_back(
            {event(pick(3), static_cast<std::int64_t>(pick(4))), "restored " + std::to_string(i)});
      }
      table.restoreQueue(restored);
      // The model starts from the same list, duplicates included.
      model.queue = restored;
    }
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(step);
      const WakeupEvent e = event(pick(3), static_cast<std::int64_t>(pick(6)));
      // Two draws in three enqueue and one in three drains; a quarter of the enqueued work is of
      // kind qwen.
      if (pick(3) != 0) {
        const QueuedWork work{e, "step " + std::to_string(step), pick(4) == 0 ? "qwen" : "claude"};
        // The model finds the first entry with the key, so the table must replace that same entry,
        // and report replaced exactly when one exists.
        const auto found = model.find(e.repo, e.issue);
        const auto got = table.enqueue(work);
        EXPECT_EQ(got.replaced, found != model.queue.end());
        if (found != model.queue.end()) {
          *found = work;
        } else {
          model.queue.push_back(work);
        }
        EXPECT_EQ(got.length, model.queue.size());
      } else {
        // A drain of the issue, wherever it waits: its key marked as being
        // decided keeps every other entry out of the pick.
        if (model.find(e.repo, e.issue) == model.queue.end()) continue;
        // The pick is built directly rather than taken from nextDrain, so entries leave from any
        // position, not just the head.
        const SlotTable::DrainPick drain{.slot = "a", .request = {e, "", "claude"}};
        table.drained(drain, platform::Time::fromUnix(step, 0));
        // Frees a so the next drain can use it again.
        table.markFree("a");
        // Erases the first entry with the key, so when a key is held twice the table must remove
        // the same one.
        model.queue.erase(model.find(e.repo, e.issue));
      }
      // Compares the whole queue, order, texts and kinds included, after every step.
      ASSERT_EQ(table.queue(), model.queue);
      for (std::size_t r = 0; r < repos.size(); ++r) {
        for (std::int64_t issue = 0; issue < 6; ++issue) {
          // Covers absent keys too, for every repository and issues 0 to 5.
          EXPECT_EQ(table.waiting(repos[r], issue),
                    model.find(repos[r], issue) != model.queue.end())
              << repos[r] << "#" << issue;
        }
      }
    }
  }
}

// A save writes the kept record texts after letting go of the lock: what
// leaves the queue or is replaced meanwhile must stay readable until the
// save releases the texts. New records of the same size are made in between,
// so that freed memory would be handed out again and overwritten.
TEST(SlotTableQueue, HeldTextsOutliveChangesUntilReleased) {
  SlotTable table({{"a", "http://a", "", ""}});
  // Every text is the issue number plus 200 fill characters, so texts made later for the same
  // issues have the same size.
  const auto record = [](std::int64_t issue, char fill) {
    return std::to_string(issue) + std::string(200, fill);
  };
  for (std::int64_t issue = 1; issue <= 40; ++issue) {
    table.enqueue({Driver::event(issue), "go"});
  }
  for (const auto& entry : table.queued()) {
    // The text is assigned through a const reference, so it is set in place on the queue's own
    // entries.
    entry.encoded = KeptText(record(entry.work().evt.issue, 'a'));
  }
  // Each pair keeps a view into the stored text and a copy to compare against later.
  std::vector<std::pair<std::string_view, std::string>> seen;
  for (const auto& entry : table.queued()) {
    seen.emplace_back(entry.encoded.view(), std::string(entry.encoded.view()));
  }
  // From here, texts of entries that are replaced or leave the queue must stay readable until
  // releaseTexts.
  table.holdTexts();
  // Each pass replaces one entry, drains the next issue from wherever it waits, and gives any
  // entry left without text a new one of the same size.
  for (std::int64_t issue = 1; issue <= 40; issue += 3) {
    table.enqueue({Driver::event(issue), "again"});  // replaced in place
    table.drained({.slot = "a", .request = {Driver::event(issue + 1), ""}},
                  platform::Time::fromUnix(issue, 0));  // leaves from anywhere
    table.markFree("a");
    for (const auto& entry : table.queued()) {
      if (entry.encoded.empty()) entry.encoded = KeptText(record(entry.work().evt.issue, 'z'));
    }
  }
  // Drains the current head as well, so removal from the front is covered too.
  table.drained({.slot = "a", .request = {table.queue().front().evt, ""}},
                platform::Time::fromUnix(99, 0));  // the head
  // Every view taken before the hold still reads its original text.
  for (const auto& [view, text] : seen) EXPECT_EQ(view, text);
  table.releaseTexts();
  // The queue's own texts are untouched by the release.
  for (const auto& entry : table.queued()) {
    // Each remaining entry's text still begins with its own issue number, whether it holds an 'a'
    // text or a later 'z' one.
    EXPECT_EQ(entry.encoded.view().substr(0, std::to_string(entry.work().evt.issue).size()),
              std::to_string(entry.work().evt.issue));
  }
}

}  // namespace
}  // namespace tolvo
