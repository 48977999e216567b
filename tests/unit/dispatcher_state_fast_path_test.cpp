// The state file's fast path for a long queue against the general path it
// falls back to: whatever the text, decodeState must give what the parser
// alone gives, the same records, the same dropped lines, the same error.
#include "dispatcher/state_file.hpp"

#include "platform/json.hpp"
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tolvo {
namespace {

using platform::OrderedJson;
using platform::Result;

// Compares an answer to the general path's for the same text.
void expectSameAsTree(const Result<DispatcherState>& got, const std::string& text,
                      const std::string& name) {
  auto want = decodeStateByTree(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << name;
  if (!want) {
    EXPECT_EQ(got.error().message(), want.error().message()) << name;
    return;
  }
  EXPECT_EQ(got->queue, want->queue) << name;
  EXPECT_EQ(got->dropped, want->dropped) << name;
  EXPECT_EQ(got->progress, want->progress) << name;
  EXPECT_EQ(encodeState(*got), encodeState(*want)) << name;
  std::vector<std::string> gotNames;
  std::vector<std::string> wantNames;
  for (const auto& [slotName, s] : got->slots) gotNames.push_back(slotName + "=" + s.config.name);
  for (const auto& [slotName, s] : want->slots) wantNames.push_back(slotName + "=" + s.config.name);
  EXPECT_EQ(gotNames, wantNames) << name;
}

void expectSameAsTree(const std::string& text, const std::string& name) {
  expectSameAsTree(decodeState(text), text, name);
}

// Texts that the file escapes in every way it can: quotes, control
// characters, Go's escapes of <, > and &, line and paragraph separators,
// multi-byte UTF-8, and bytes that are not UTF-8 (written as U+FFFD).
const std::vector<std::string> kTexts = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    std::string("nul \0 \x01 \x1f", 9),
    "\b\f\n\r\t",
    "<b>&amp;</b>",
    "line\xe2\x80\xa8para\xe2\x80\xa9",
    "caf\xc3\xa9 \xf0\x9f\x98\x80",
    "bad \xff byte",
    "/claude go",
};

class StateGenerator {
 public:
  explicit StateGenerator(unsigned seed) : random_(seed) {}

  DispatcherState next() {
    DispatcherState state;
    const int slots = pick(4);
    for (int i = 0; i < slots; ++i) {
      SlotState s;
      s.status = pick(2) == 0 ? SlotStatus::Free : SlotStatus::Busy;
      s.assignedIssue = pick(3) == 0 ? 0 : pick(100000);
      s.assignedRepo = text();
      s.assignedAt = platform::Time::fromUnix(1700000000 + pick(1000), pick(1000000), 60 * pick(3));
      s.openedPR = pick(2) == 0 ? 0 : pick(50);
      state.slots["slot-" + std::to_string(i) + text()] = s;
    }
    const int queued = pick(3) == 0 ? 0 : pick(40);
    for (int i = 0; i < queued; ++i) {
      QueuedWork w;
      w.evt.event = pick(2) == 0 ? "issue_comment" : text();
      w.evt.repo = text();
      w.evt.issue = pick(4) == 0 ? 0 : (pick(2) == 0 ? -1 : 1) * pick(1 << 30);
      w.evt.title = text();
      w.evt.user = text();
      w.evt.comment = text();
      w.evt.branch = pick(4) == 0 ? text() : "";
      w.evt.status = pick(4) == 0 ? text() : "";
      w.evt.matrixRoomID = pick(4) == 0 ? text() : "";
      w.evt.matrixSource = pick(4) == 0;
      w.intent = text();
      if (pick(3) == 0) w.kind = pick(2) == 0 ? "qwen" : text();
      state.queue.push_back(std::move(w));
    }
    if (pick(2) == 0) {
      ProgressComments progress;
      const int n = pick(3);
      for (int i = 0; i < n; ++i) {
        ProgressComment c{.repo = text(),
                          .id = pick(1000),
                          .postedBy = text(),
                          .body = text(),
                          .since = platform::Time::fromUnix(1700000000, pick(1000), 0)};
        progress.bySlot[text()] = c;
        progress.byQueuedIssue[{text(), pick(1000)}] = c;
      }
      state.progress = progress;
    }
    return state;
  }

  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  std::string text() {
    return kTexts[static_cast<std::size_t>(pick(static_cast<int>(kTexts.size())))];
  }

 private:
  std::mt19937 random_;
};

// The same document in other forms than the one the file is written in:
// compact, members in another order with others beside them, other white
// space. What another tool writes must read the same, on either path.
std::vector<std::pair<std::string, std::string>> shapes(const std::string& written) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("as written", written);
  auto tree = platform::parseOrdered(written);
  if (!tree) return out;
  out.emplace_back("compact", platform::dump(*tree));
  OrderedJson reordered = OrderedJson::object();
  reordered["before"] = OrderedJson::parse(R"({"queue": [1, "]"], "x": "\"queue\": ["})");
  for (const char* key : {"progress", "queue", "slots"}) {
    if (tree->contains(key)) reordered[key] = (*tree)[key];
  }
  reordered["after"] = OrderedJson::array({"queue", nullptr, 1.5});
  out.emplace_back("reordered, with other members", platform::dumpIndented(reordered));
  std::string spaced;
  for (const char c : written) {
    // Strings in the file never hold a raw line break: every one is
    // white space between tokens.
    spaced += c == '\n' ? std::string("\r\n\t ") : std::string(1, c);
  }
  out.emplace_back("other white space", spaced);
  return out;
}

TEST(DispatcherStateFastPath, GeneratedFilesReadAsTheParserReadsThem) {
  StateGenerator generate(7);
  for (int round = 0; round < 200; ++round) {
    const DispatcherState state = generate.next();
    for (const auto& [shape, text] : shapes(encodeState(state))) {
      const std::string name = "round " + std::to_string(round) + ", " + shape;
      expectSameAsTree(text, name);
      // Every form with a queue is read by the fast path itself, so the
      // comparison above is of the two paths and not of one with itself.
      if (!state.queue.empty()) {
        auto fast = decodeStateFastPath(text);
        ASSERT_TRUE(fast.has_value()) << name;
        expectSameAsTree(std::move(*fast), text, name + ", fast path");
      }
    }
  }
}

// Every byte deleted, and each of a few bytes that matter to a JSON reader
// put in and put over every byte, of small files in two forms.
TEST(DispatcherStateFastPath, BrokenFilesGiveTheParsersErrorsAndDrops) {
  DispatcherState state;
  state.slots["a"].status = SlotStatus::Busy;
  state.slots["a"].assignedIssue = 4;
  QueuedWork first;
  first.evt.event = "issue_comment";
  first.evt.repo = "o/r";
  first.evt.issue = 12;
  first.evt.title = "t<";
  first.evt.user = "u";
  first.evt.comment = "c\n";
  first.intent = "go";
  first.kind = "qwen";
  state.queue.push_back(first);
  QueuedWork second;
  second.evt.event = "e";
  second.evt.matrixSource = true;
  state.queue.push_back(second);
  state.progress = ProgressComments{};
  state.progress->byQueuedIssue[{"o/r", 12}].repo = "o/r";
  state.progress->byQueuedIssue[{"o/r", 12}].id = 3;
  const std::string written = encodeState(state);
  const std::vector<std::string> documents = {written, platform::dump(*platform::parse(written))};
  const std::string bytes = std::string("{}[]\":,\\ n1-.e\xff", 15) + std::string(1, '\0');
  for (const auto& document : documents) {
    for (std::size_t at = 0; at <= document.size(); ++at) {
      if (at < document.size()) {
        std::string deleted = document;
        deleted.erase(at, 1);
        expectSameAsTree(deleted, "byte " + std::to_string(at) + " deleted");
      }
      for (const char b : bytes) {
        std::string inserted = document;
        inserted.insert(at, 1, b);
        expectSameAsTree(inserted, "inserted at " + std::to_string(at) + ": " + std::string(1, b));
        if (at < document.size()) {
          std::string replaced = document;
          replaced[at] = b;
          expectSameAsTree(replaced,
                           "replaced at " + std::to_string(at) + ": " + std::string(1, b));
        }
      }
    }
  }
}

// Records the fast path must leave to the parser, because the parser reads
// them otherwise than a plain record (a later member replaces an earlier, a
// record is dropped, the document is an error) and records it may take.
TEST(DispatcherStateFastPath, TakesOnlyWhatItReadsAsTheParserDoes) {
  enum class Path { Fast, Parser };
  struct Case {
    std::string text;
    Path path;
  };
  const std::vector<Case> cases = {
      {R"({"queue":[]})", Path::Fast},
      {R"({"queue":[{}]})", Path::Fast},
      {R"({"queue":[{"evt":null,"intent":null,"kind":null}]})", Path::Fast},
      {R"({"queue":[{"evt":{"issue":1},"kind":""}]})", Path::Fast},
      {R"({"queue":[{"evt":{"issue":-0}}]})", Path::Fast},
      {R"({"queue":[{"evt":{},"intent":"\u003cb\u003e \"q\" \\ \n \ud83d\ude00"}]})", Path::Fast},
      {R"({"queue" : [ { "evt" : { "issue" : 1 } , "intent" : "a" } ] , "slots" : { } })",
       Path::Fast},
      {R"({"slots":{"a":{"assigned_issue":"1"},"b":{}},"queue":[{"evt":{"issue":1}}]})",
       Path::Fast},
      {R"({"x":"\"queue\": [","queue":[{"intent":"q"}],"y":[{"queue":[1]}]})", Path::Fast},
      {R"({"x":{"queue":[{"intent":"inner"}]},"queue":[{"intent":"outer"}]})", Path::Fast},
      {R"({"queue":[{"evt":{"issue":1}}],"queue":[{"evt":{"issue":2}}]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1}}],"queue":null})", Path::Parser},
      {R"({"qu\u0065ue":[{"evt":{"issue":1}}]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1},"evt":{"issue":2}}]})", Path::Parser},
      {R"({"queue":[{"intent":"a","intent":"b"}]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":"1"}}]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1.5}}]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":99999999999999999999}}]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1,"x":{"y":1}}}]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1},"extra":1}]})", Path::Parser},
      {R"({"queue":[{"ev\u0074":{"issue":1}}]})", Path::Parser},
      {R"({"queue":[null]})", Path::Parser},
      {R"({"queue":[{"evt":"x"}]})", Path::Parser},
      {R"({"queue":[{"evt":""}]})", Path::Parser},
      {R"({"queue":[{"intent":5}]})", Path::Parser},
      {R"({"queue":[{"intent":"a\x"}]})", Path::Parser},
      {"{\"queue\":[{\"intent\":\"tab\there\"}]}", Path::Parser},
      {"{\"queue\":[{\"intent\":\"bad \xff\"}]}", Path::Parser},
      {"{\"queue\":[{\"evt\":{\"user\":\"bad \xff\"}}]}", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1}},]})", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1}}])", Path::Parser},
      {R"({"queue":[{"evt":{"issue":1}}]} x)", Path::Parser},
      {R"({"slots":[],"queue":[{"evt":{"issue":1}}]})", Path::Parser},
      {R"({"slots":{"a":{}} "queue":[{"evt":{"issue":1}}]})", Path::Parser},
      {R"([{"queue":[]}])", Path::Parser},
  };
  for (const auto& c : cases) {
    expectSameAsTree(c.text, c.text);
    auto fast = decodeStateFastPath(c.text);
    EXPECT_EQ(fast.has_value(), c.path == Path::Fast) << c.text;
    if (fast) expectSameAsTree(std::move(*fast), c.text, c.text + ", fast path");
  }
}

}  // namespace
}  // namespace tolvo
