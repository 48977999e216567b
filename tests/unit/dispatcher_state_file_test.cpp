// The state file's streaming writer against the JSON-tree encoding it
// replaced: other tools read the file, so the bytes must not move.
#include "dispatcher/state_file.hpp"

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tolvo {
namespace {

using platform::OrderedJson;

// The encoding as it was written before the streaming writer: the whole
// state as one ordered JSON tree, dumped indented with Go's escaping.
std::string treeEncoding(const DispatcherState& state) {
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, s] : state.slots) slots[name] = persistedSlotJson(s);
  OrderedJson root = OrderedJson::object();
  root["slots"] = std::move(slots);
  if (state.queue.empty()) {
    root["queue"] = nullptr;
  } else {
    OrderedJson queue = OrderedJson::array();
    for (const auto& work : state.queue) queue.push_back(toJson(work));
    root["queue"] = std::move(queue);
  }
  if (state.progress) root["progress"] = toJson(*state.progress);
  return platform::dumpIndented(root, platform::Escaping::Go);
}

// Every kind of text the escaping treats apart: quotes and backslashes,
// each control character form, Go's extra escapes, multi-byte and
// four-byte UTF-8, and bytes that are not UTF-8 at all.
const std::vector<std::string> kNastyTexts = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    std::string("nul \0 and \x01 \x1f \x7f", 17),
    "\b\f\n\r\t",
    "<script>&amp;</script>",
    "line\xe2\x80\xa8para\xe2\x80\xa9",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf0\x90\x8d\x88",
    "bad \xff byte",
    "cut \xe2\x82",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80 half",
    "\xf4\x90\x80\x80 past U+10FFFF",
    std::string(300, 'x'),
};

SlotState slot(SlotStatus status, std::int64_t issue, std::string repo, platform::Time at,
               std::int64_t pr) {
  SlotState s;
  s.status = status;
  s.assignedIssue = issue;
  s.assignedRepo = std::move(repo);
  s.assignedAt = at;
  s.openedPR = pr;
  return s;
}

WakeupEvent everyField(const std::string& text, std::int64_t issue, bool matrixSource) {
  return WakeupEvent{.event = text,
                     .repo = text,
                     .issue = issue,
                     .title = text,
                     .user = text,
                     .comment = text,
                     .branch = text,
                     .status = text,
                     .matrixRoomID = text,
                     .matrixSource = matrixSource};
}

WakeupEvent comment(std::int64_t issue, std::string title, std::string text) {
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "o/r";
  e.issue = issue;
  e.title = std::move(title);
  e.user = text.empty() ? "" : "alice";
  e.comment = std::move(text);
  return e;
}

std::vector<std::pair<std::string, DispatcherState>> stateTable() {
  std::vector<std::pair<std::string, DispatcherState>> table;
  table.emplace_back("nothing at all", DispatcherState{});

  DispatcherState slotsOnly;
  slotsOnly.slots["a"] = SlotState{};
  slotsOnly.slots["b"] = slot(SlotStatus::Busy, 42, "marrick/tolvo",
                              platform::Time::fromUnix(1700000000, 120000000, 3600), 9);
  slotsOnly.slots["c"] = slot(SlotStatus::Free, 0, "", platform::Time(), 3);
  slotsOnly.slots["d"] = slot(SlotStatus::Busy, std::numeric_limits<std::int64_t>::max(), "o/r",
                              platform::Time::fromUnix(0, 1, -34200), -1);
  slotsOnly.slots["e"] = slot(SlotStatus::Busy, std::numeric_limits<std::int64_t>::min(), "",
                              platform::Time::fromUnix(253402300799, 999999999, 0), 0);
  table.emplace_back("slots only, numbers at their limits", slotsOnly);

  DispatcherState queueOnly;
  queueOnly.queue.push_back({comment(1, "", ""), ""});
  queueOnly.queue.push_back({matrixRequestEvent("@bob:x", "!r:x", "hi <there> & you"), "hi"});
  queueOnly.queue.push_back({WakeupEvent{}, "empty event"});
  queueOnly.queue.push_back({everyField("", -7, true), ""});
  table.emplace_back("queue only, members left out when empty", queueOnly);

  DispatcherState nasty;
  int n = 0;
  for (const auto& text : kNastyTexts) {
    ++n;
    nasty.slots[text] =
        slot(n % 2 == 0 ? SlotStatus::Busy : SlotStatus::Free, n, text,
             platform::Time::fromUnix(1700000000 + n, n * 1000, n * 60), n % 3 == 0 ? n : 0);
    nasty.queue.push_back({everyField(text, n, n % 2 == 0), text});
  }
  table.emplace_back("nasty texts in every string", nasty);

  DispatcherState withProgress = nasty;
  ProgressComments progress;
  n = 0;
  for (const auto& text : kNastyTexts) {
    ++n;
    ProgressComment c{.repo = text,
                      .id = n,
                      .postedBy = text,
                      .body = text,
                      .since = platform::Time::fromUnix(1700000000, n, 0)};
    progress.bySlot[text] = c;
    progress.byQueuedIssue[{text, n}] = c;
  }
  withProgress.progress = progress;
  table.emplace_back("with progress comments", withProgress);

  DispatcherState emptyProgress;
  emptyProgress.progress = ProgressComments{};
  table.emplace_back("progress kept but empty, nothing queued", emptyProgress);

  DispatcherState deep;
  deep.slots["s"] = slot(SlotStatus::Busy, 1, "o/r", platform::Time::fromUnix(1, 0, 0), 0);
  for (int i = 0; i < 2000; ++i) {
    deep.queue.push_back(
        {comment(i + 2, "issue " + std::to_string(i), "/claude go " + std::to_string(i)),
         "go " + std::to_string(i)});
  }
  table.emplace_back("a long queue", deep);
  return table;
}

TEST(DispatcherStateWriter, SameBytesAsTheTreeEncoding) {
  for (const auto& [name, state] : stateTable()) {
    EXPECT_EQ(encodeState(state), treeEncoding(state)) << name;
  }
}

TEST(DispatcherStateWriter, AppendsToWhatTheBufferHolds) {
  // A saver reuses one buffer; what it held before stays in front.
  const DispatcherState state = stateTable()[3].second;
  std::string buffer = "kept";
  StateWriter w(buffer);
  w.slots(state.slots);
  for (const auto& work : state.queue) w.queued(work);
  w.finish();
  EXPECT_EQ(buffer, "kept" + treeEncoding(state));
}

// What the file gives back: text that is not UTF-8 is written as U+FFFD.
DispatcherState asRead(const DispatcherState& state) {
  const auto clean = [](const std::string& text) { return platform::utf8::sanitize(text); };
  DispatcherState out;
  for (const auto& [name, s] : state.slots) {
    SlotState c = s;
    c.assignedRepo = clean(s.assignedRepo);
    out.slots[clean(name)] = c;
  }
  for (const auto& work : state.queue) {
    WakeupEvent e = work.evt;
    for (std::string* text : {&e.event, &e.repo, &e.title, &e.user, &e.comment, &e.branch,
                              &e.status, &e.matrixRoomID}) {
      *text = clean(*text);
    }
    out.queue.push_back({e, clean(work.intent)});
  }
  if (state.progress) {
    ProgressComments p;
    const auto cleanComment = [&](ProgressComment c) {
      c.repo = clean(c.repo);
      c.postedBy = clean(c.postedBy);
      c.body = clean(c.body);
      return c;
    };
    for (const auto& [name, c] : state.progress->bySlot) p.bySlot[clean(name)] = cleanComment(c);
    for (const auto& [key, c] : state.progress->byQueuedIssue) {
      p.byQueuedIssue[{clean(key.first), key.second}] = cleanComment(c);
    }
    out.progress = p;
  }
  return out;
}

TEST(DispatcherStateWriter, EveryFieldSurvivesARoundTrip) {
  for (const auto& [name, state] : stateTable()) {
    auto back = decodeState(encodeState(state));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_THAT(back->dropped, ::testing::IsEmpty()) << name;
    const DispatcherState want = asRead(state);
    EXPECT_EQ(back->queue, want.queue) << name;
    EXPECT_EQ(back->progress, want.progress) << name;
    ASSERT_EQ(back->slots.size(), want.slots.size()) << name;
    for (const auto& [slotName, s] : want.slots) {
      ASSERT_TRUE(back->slots.contains(slotName)) << name << " " << slotName;
      const SlotState& b = back->slots.at(slotName);
      EXPECT_EQ(b.status, s.status) << name << " " << slotName;
      EXPECT_EQ(b.assignedIssue, s.assignedIssue) << name << " " << slotName;
      EXPECT_EQ(b.assignedRepo, s.assignedRepo) << name << " " << slotName;
      EXPECT_EQ(b.assignedAt, s.assignedAt) << name << " " << slotName;
      EXPECT_EQ(b.openedPR, s.openedPR) << name << " " << slotName;
    }
  }
}

}  // namespace
}  // namespace tolvo
