// The state file's streaming writer against the JSON-tree encoding it
// replaced: other tools read the file, so the bytes must not move.
#include "dispatcher/state_file.hpp"

#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace tolvo {
namespace {

using platform::Json;
using platform::MemberReader;
using platform::OrderedJson;
using platform::Result;

// The encoding as it was written before the streaming writer: the whole
// state as one ordered JSON tree, dumped indented with Go's escaping.
std::string treeEncoding(const DispatcherState& state) {
  // Builds the whole state as one ordered tree; because the object keeps insertion order, the keys
  // come out as slots, queue, progress, and the streaming writer must produce them in that same
  // order.
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, s] : state.slots) slots[name] = persistedSlotJson(s);
  OrderedJson root = OrderedJson::object();
  root["slots"] = std::move(slots);
  // An empty queue is written as null, not as an empty array, so the writer must emit null for a
  // state with nothing queued.
  if (state.queue.empty()) {
    root["queue"] = nullptr;
  } else {
    OrderedJson queue = OrderedJson::array();
    for (const auto& work : state.queue) queue.push_back(toJson(work));
    root["queue"] = std::move(queue);
  }
  // The member depends only on whether the optional holds a value: an empty ProgressComments still
  // writes a progress member, which the table's "progress kept but empty" entry checks.
  if (state.progress) root["progress"] = toJson(*state.progress);
  // Go escaping is what the file has always used, so quotes, control characters, <, >, & and the
  // line and paragraph separators must come out escaped exactly as dumpIndented escapes them.
  return platform::dumpIndented(root, platform::Escaping::Go);
}

// The decoding as it was before records were taken from the parser one by
// one: the whole document as a tree, then read.
Result<DispatcherState> treeDecoding(std::string_view text) {
  // A parse failure returns the parser's own error unchanged; the reader test compares these
  // messages as text.
  auto doc = platform::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // A JSON null document reads as an empty state; any other non-object, such as "[]" or "7", fails
  // with a message naming its type.
  if (!doc->is_object() && !doc->is_null()) {
    return platform::fail("cannot decode " + std::string(doc->type_name()) + " into state");
  }
  DispatcherState state;
  MemberReader root(*doc);
  // All three members are read before the reader's error is checked once, so a wrong type on any
  // of them, for example {"slots":[]}, fails the whole document rather than being dropped.
  const Json* slots = root.object("slots");
  const Json* queue = root.array("queue");
  const Json* progress = root.object("progress");
  if (!root.ok()) return std::unexpected(root.error());
  // Progress is decoded before slots and queue, so its drops are pushed first; the reader test
  // compares the dropped lists in order, so the new decoder must keep this order.
  if (progress != nullptr) {
    auto comments = progressFromJson(*progress, state.dropped);
    if (!comments) return std::unexpected(comments.error());
    state.progress = std::move(*comments);
  }
  if (slots != nullptr) {
    for (const auto& [name, value] : slots->items()) {
      const std::string where = "slot " + platform::quote(name);
      // A slot that is neither an object nor null is dropped with a note and the rest go on; a
      // null slot reads as a default slot.
      if (!value.is_object() && !value.is_null()) {
        state.dropped.push_back(where + ": not an object");
        continue;
      }
      SlotState s;
      MemberReader r(value);
      s.status = slotStatusFromString(r.string("status"));
      s.assignedIssue = r.integer("assigned_issue");
      s.assignedRepo = r.string("assigned_repo");
      std::string at = r.string("assigned_at");
      s.openedPR = r.integer("opened_pr");
      // A member of the wrong type drops just this slot, with the reader's message after the
      // quoted slot name.
      if (!r.ok()) {
        state.dropped.push_back(where + ": " + r.error().message());
        continue;
      }
      // An empty assigned_at leaves the default time; only a non-empty one is parsed, and a bad
      // one drops the slot.
      if (!at.empty()) {
        auto t = platform::parseRFC3339(at);
        if (!t) {
          state.dropped.push_back(where + ": " + t.error().message());
          continue;
        }
        s.assignedAt = *t;
      }
      // The slot's config name is taken from its key in the file, which the fast-path test
      // compares as name=config.name pairs.
      s.config.name = name;
      state.slots[name] = std::move(s);
    }
  }
  if (queue != nullptr) {
    // The index is incremented before decoding, so items are numbered from one: a bad third item
    // is reported as "queued item 3: ...", and items that fail do not shift later numbers.
    std::size_t index = 0;
    for (const auto& item : *queue) {
      ++index;
      auto work = queuedWorkFromJson(item);
      if (!work) {
        state.dropped.push_back(fmt::format("queued item {}: {}", index, work.error().message()));
        continue;
      }
      state.queue.push_back(std::move(*work));
    }
  }
  return state;
}

// Every kind of text the escaping treats apart: quotes and backslashes,
// each control character form, Go's extra escapes, multi-byte and
// four-byte UTF-8, and bytes that are not UTF-8 at all.
const std::vector<std::string> kNastyTexts = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    std::string("nul \0 and \x01 \x1f \x7f", 15),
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

// Builds a slot from its five persisted fields in one call.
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

// Puts the same text into every string field of an event, so each escape case reaches every member
// the writer emits.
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

// The user is set only when there is a comment, so an empty comment gives an event whose user
// member is left out as well.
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

// Tests index this table by position: 2 is queue only, 3 is the nasty texts without progress, 4
// adds progress; reordering the entries changes what those tests cover.
std::vector<std::pair<std::string, DispatcherState>> stateTable() {
  std::vector<std::pair<std::string, DispatcherState>> table;
  table.emplace_back("nothing at all", DispatcherState{});

  DispatcherState slotsOnly;
  slotsOnly.slots["a"] = SlotState{};
  slotsOnly.slots["b"] = slot(SlotStatus::Busy, 42, "marrick/tolvo",
                              platform::Time::fromUnix(1700000000, 120000000, 3600), 9);
  slotsOnly.slots["c"] = slot(SlotStatus::Free, 0, "", platform::Time(), 3);
  // The issue numbers sit at the int64 limits and the offset is negative and not a whole number of
  // hours, to check number and time formatting at their edges.
  slotsOnly.slots["d"] = slot(SlotStatus::Busy, std::numeric_limits<std::int64_t>::max(), "o/r",
                              platform::Time::fromUnix(0, 1, -34200), -1);
  slotsOnly.slots["e"] = slot(SlotStatus::Busy, std::numeric_limits<std::int64_t>::min(), "",
                              platform::Time::fromUnix(253402300799, 999999999, 0), 0);
  table.emplace_back("slots only, numbers at their limits", slotsOnly);

  DispatcherState queueOnly;
  // Entries are braced as {event, intent, kind}; only the entry with "qwen" sets a kind.
  queueOnly.queue.push_back({comment(1, "", ""), ""});
  queueOnly.queue.push_back({matrixRequestEvent("@bob:x", "!r:x", "hi <there> & you"), "hi"});
  queueOnly.queue.push_back({WakeupEvent{}, "empty event"});
  queueOnly.queue.push_back({everyField("", -7, true), ""});
  queueOnly.queue.push_back({comment(8, "t", "/qwen go"), "go", "qwen"});
  table.emplace_back("queue only, members left out when empty", queueOnly);

  DispatcherState nasty;
  int n = 0;
  for (const auto& text : kNastyTexts) {
    ++n;
    // Each nasty text is also a slot key, so map keys need the same escaping as values; n varies
    // the status, time, zone and pull request so the slots differ.
    nasty.slots[text] =
        slot(n % 2 == 0 ? SlotStatus::Busy : SlotStatus::Free, n, text,
             platform::Time::fromUnix(1700000000 + n, n * 1000, n * 60), n % 3 == 0 ? n : 0);
    nasty.queue.push_back({everyField(text, n, n % 2 == 0), text});
  }
  table.emplace_back("nasty texts in every string", nasty);

  // A copy of the nasty state, so its progress comments share the nasty slot names and texts.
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
    // The queued-issue map is keyed by text and number together, so its keys carry the nasty texts
    // too.
    progress.byQueuedIssue[{text, n}] = c;
  }
  withProgress.progress = progress;
  table.emplace_back("with progress comments", withProgress);

  DispatcherState emptyProgress;
  emptyProgress.progress = ProgressComments{};
  table.emplace_back("progress kept but empty, nothing queued", emptyProgress);

  DispatcherState deep;
  deep.slots["s"] = slot(SlotStatus::Busy, 1, "o/r", platform::Time::fromUnix(1, 0, 0), 0);
  // Two thousand queued items give a document long enough to exercise the queue on a large file.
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
  // finish closes the document; the buffer holds the full encoding only after it.
  w.finish();
  EXPECT_EQ(buffer, "kept" + treeEncoding(state));
}

// What the file gives back: text that is not UTF-8 is written as U+FFFD.
DispatcherState asRead(const DispatcherState& state) {
  // Only the texts the file carries are sanitized; numbers, times, ids and kind are copied
  // unchanged.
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
    out.queue.push_back({e, clean(work.intent), work.kind});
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

// A saver keeps the slots' texts from one save to the next: each change of
// a persisted field must reach the file.
TEST(DispatcherStateWriter, KeptSlotTextsFollowEveryChange) {
  // One cache is shared by every call to write, the way a saver keeps it between saves, while each
  // write starts a fresh output string.
  SlotRecordCache cache;
  const auto write = [&cache](const DispatcherState& state) {
    std::string out;
    StateWriter w(out);
    w.slots(state.slots, &cache);
    for (const auto& work : state.queue) w.queued(work);
    if (state.progress) w.progress(*state.progress);
    w.finish();
    return out;
  };
  DispatcherState state;
  state.slots["a"] = SlotState{};
  state.slots["b"] =
      slot(SlotStatus::Busy, 4, "o/r", platform::Time::fromUnix(1700000000, 5, 0), 0);
  // The first write fills the cache; later writes are where a stale kept text would show.
  EXPECT_EQ(write(state), treeEncoding(state));
  const std::vector<std::pair<const char*, std::function<void(SlotState&)>>> changes = {
      {"status", [](SlotState& s) { s.status = SlotStatus::Free; }},
      {"issue", [](SlotState& s) { s.assignedIssue = 5; }},
      {"repo", [](SlotState& s) { s.assignedRepo = "o/s"; }},
      {"time, a nanosecond later",
       [](SlotState& s) { s.assignedAt = platform::Time::fromUnix(1700000000, 6, 0); }},
      {"time, same instant in another zone",
       [](SlotState& s) { s.assignedAt = platform::Time::fromUnix(1700000000, 6, 3600); }},
      {"pull request", [](SlotState& s) { s.openedPR = 12; }},
      {"back to free", [](SlotState& s) { s = SlotState{}; }},
  };
  // The changes accumulate on slot b, and each is checked against the tree encoding, so a cache
  // that missed any field, even a nanosecond of the time or only its zone, would write old bytes.
  for (const auto& [what, change] : changes) {
    change(state.slots["b"]);
    EXPECT_EQ(write(state), treeEncoding(state)) << what;
  }
  // Running the whole table through the same cache reuses slot names such as "a" and "b" with
  // other contents from one state to the next.
  for (const auto& [name, table] : stateTable()) {
    EXPECT_EQ(write(table), treeEncoding(table)) << name;
  }
}

// A saver writes the queue's kept record texts as pieces, one object reused
// from save to save while the queue changes under it: every save must be
// the bytes of the tree encoding of the state at that moment.
TEST(DispatcherStateWriter, PiecesWithKeptRecordsFollowEveryChange) {
  // Each queued item carries its own kept text, which persists across saves for as long as the
  // entry stays in the vector.
  struct Entry {
    QueuedWork work;
    KeptText kept;
  };
  StatePieces pieces;
  SlotRecordCache slotTexts;
  const auto save = [&](const DispatcherState& state, std::vector<Entry>& queue) {
    // The pieces object is cleared and refilled on each save, and the file's bytes are the pieces
    // joined in order.
    pieces.clear();
    pieces.slots(state.slots, &slotTexts);
    for (auto& entry : queue) pieces.queued(entry.work, entry.kept);
    if (state.progress) pieces.progress(*state.progress);
    pieces.finish();
    std::string joined;
    for (std::string_view piece : pieces.pieces()) joined += piece;
    return joined;
  };
  const auto stateOf = [](DispatcherState state, const std::vector<Entry>& queue) {
    state.queue.clear();
    for (const auto& entry : queue) state.queue.push_back(entry.work);
    return state;
  };
  for (const auto& [name, table] : stateTable()) {
    std::vector<Entry> queue;
    for (const auto& work : table.queue) queue.push_back({work, {}});
    // The first save fills the kept texts; the second must give the same bytes when written from
    // them.
    EXPECT_EQ(save(table, queue), treeEncoding(table)) << name;
    EXPECT_EQ(save(table, queue), treeEncoding(table)) << name << ", from the kept texts";
  }

  // The queue-only state, whose five items the changes below act on.
  DispatcherState state = stateTable()[2].second;  // queue only
  std::vector<Entry> queue;
  for (const auto& work : state.queue) queue.push_back({work, {}});
  // Changes apply one after another to the same vector; an entry that is replaced or added gets a
  // fresh, empty kept text, while surviving entries keep theirs.
  const std::vector<std::pair<const char*, std::function<void(std::vector<Entry>&)>>> changes = {
      {"a request joins",
       [](auto& q) {
         q.push_back({{comment(40, "t", "c"), "forty"}, {}});
       }},
      {"one waiting is updated in place",
       [](auto& q) {
         q[1] = Entry{{comment(41, "t2", "c2"), "forty-one"}, {}};
       }},
      {"the head leaves", [](auto& q) { q.erase(q.begin()); }},
      {"one in the middle leaves", [](auto& q) { q.erase(q.begin() + 1); }},
      {"all but one leave", [](auto& q) { q.erase(q.begin(), q.end() - 1); }},
      {"the last leaves", [](auto& q) { q.clear(); }},
      {"a first one joins again",
       [](auto& q) {
         q.push_back({{comment(2, "", ""), "two"}, {}});
       }},
  };
  for (const auto& [what, change] : changes) {
    change(queue);
    // Each state is copied, given the current queue, and saved with the same entries, so kept
    // texts also cross between a state without progress and one with it.
    for (DispatcherState s : {state, stateTable()[4].second}) {  // without and with progress
      s = stateOf(s, queue);
      EXPECT_EQ(save(s, queue), treeEncoding(s)) << what;
    }
  }
}

TEST(DispatcherStateWriter, EveryFieldSurvivesARoundTrip) {
  for (const auto& [name, state] : stateTable()) {
    // Every table state is written and read back, and no record may be dropped on the way.
    auto back = decodeState(encodeState(state));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_THAT(back->dropped, ::testing::IsEmpty()) << name;
    // Compared against the sanitized copy, since bytes that are not UTF-8 come back as U+FFFD.
    const DispatcherState want = asRead(state);
    EXPECT_EQ(back->queue, want.queue) << name;
    EXPECT_EQ(back->progress, want.progress) << name;
    // Slots are compared field by field on the persisted fields only, leaving out the config that
    // the reader fills from the key.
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

TEST(DispatcherStateReader, SameStateAndErrorsAsTheTreeDecoding) {
  std::vector<std::pair<std::string, std::string>> documents;
  for (const auto& [name, state] : stateTable()) documents.emplace_back(name, encodeState(state));
  // Odd documents cover wrong types, repeated queue members, queue members nested under other
  // keys, drops inside a valid queue, trailing text, and nesting twenty thousand levels deep.
  const std::vector<std::string> odd = {
      "",
      "{",
      "[]",
      "null",
      "7",
      R"({"slots":[]})",
      R"({"queue":{}})",
      R"({"queue":{"a":{"evt":{}}}})",
      R"({"queue":"x"})",
      R"({"queue":null})",
      R"({"queue":[]})",
      R"({"queue":[null,5,"x",[1],{"evt":5},{"evt":{"issue":"x"}},{"evt":{"issue":1},"intent":"ok"}]})",
      R"({"queue":[{"evt":{"issue":1}}],"queue":[{"evt":{"issue":2}}]})",
      R"({"queue":[{"evt":{"issue":1}}],"queue":null})",
      R"({"queue":[{"evt":{"issue":1}}],"queue":{}})",
      R"({"queue":[{"evt":{"issue":1}}, {"evt":{"issue":2}}})",
      R"({"queue":[{"evt":{"issue":1}}]} trailing)",
      R"({"x":{"queue":[1]},"queue":[{"evt":{"issue":3},"intent":"q"}],"y":[[{"queue":1}]]})",
      R"({"slots":{"a":{"assigned_issue":"1"},"b":{"status":"busy"}},"queue":[{"evt":1}]})",
      R"({"progress":{"slots":[]},"queue":[{"evt":1}]})",
      R"({"progress":{"slots":{"a":5}},"queue":[{"evt":1}],"slots":{"b":7}})",
      "{\"queue\":[{\"evt\":{\"user\":\"bad \xff byte\"},\"intent\":\"\xc0\"}]}",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  // Names are cut to 80 bytes so a failure on the forty-thousand-byte nested document stays
  // readable.
  for (const auto& text : odd) documents.emplace_back(text.substr(0, 80), text);

  for (const auto& [name, text] : documents) {
    auto got = decodeState(text);
    auto want = treeDecoding(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << name;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << name;
      continue;
    }
    EXPECT_EQ(got->queue, want->queue) << name;
    EXPECT_EQ(got->dropped, want->dropped) << name;
    EXPECT_EQ(got->progress, want->progress) << name;
    // Slots are compared through encodeState, since only their persisted fields reach the file.
    EXPECT_EQ(encodeState(*got), encodeState(*want)) << name;
  }
}

// A save gathers short pieces into runs of its own before writing them and
// writes a long piece as it is: the file must hold every piece, in order,
// whatever the mix, and a save after a large one must not keep its bytes.
TEST(DispatcherStateFileSave, PiecesOfEverySizeReachTheFileInOrder) {
  // The directory name holds the process id, so separate runs of the test use separate
  // directories.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tolvo-state-pieces-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  // The second argument is a callable taking a string_view; here it does nothing.
  StateFile file(path, [](std::string_view) {});
  const auto text = [](char c, std::size_t n) { return std::string(n, c); };
  // At 300 KiB this piece is larger than one gathered run.
  const std::string longer = text('L', 300 * 1024);  // past one gathered run
  std::vector<std::string> many;
  // Three thousand pieces of 97 bytes, 291,000 bytes in all, fill more than one run of short
  // pieces.
  for (int i = 0; i < 3000; ++i) many.push_back(text(static_cast<char>('a' + i % 26), 97));
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"one short piece", {"{}"}},
      {"many short pieces past one run", many},
      {"a long piece between short ones", {"head", longer, "tail"}},
      {"a long piece first and last", {longer, "x", longer}},
      {"empty pieces among them", {"", "a", "", "b", ""}},
      {"short again after long ones", {"{\"slots\": {}}"}},
  };
  for (const auto& [what, pieces] : cases) {
    std::vector<std::string_view> views(pieces.begin(), pieces.end());
    std::string expected;
    for (const auto& p : pieces) expected += p;
    {
      // savePieces is called with the file's save lock held.
      platform::MutexLock lock(file.saveLock());
      ASSERT_TRUE(file.savePieces(views)) << what;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // Sizes are compared first, and the contents with a plain boolean, so a mismatch does not
    // print strings of hundreds of kilobytes; the last case, short after long ones, fails here if
    // a larger save's bytes stay behind.
    EXPECT_EQ(onDisk.size(), expected.size()) << what;
    EXPECT_TRUE(onDisk == expected) << what;
  }
  // Removes the per-process directory and the state file in it.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvo
