#include "agent/thoughts.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tolvo {
namespace {

TEST(StripANSI, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"only at the end\r", "only at the end"},
      {"a\r\nb\r", "a\nb"},
      {"\x1b[1m{\"type\":1}\x1b[0m", "{\"type\":1}"},
      {"\x1b[?25lvisible", "visible"},              // private marker
      {"\x1b[>4;2mX", "X"},                         // private marker with parameters
      {"\x1b[38;5;196mred", "red"},                 // parameters then final byte
      {"\x1b]0;title\x07rest", "0;title\x07rest"},  // OSC: only ESC and "]" go
      {"\x1b(Bz", "Bz"},                            // any other escape drops two bytes
      {"end\x1b", "end"},                           // lone trailing escape
      {"cut\x1b[12;", "cut"},                       // sequence without its final byte
      {"\x1b[", ""},
      {"\x1b\x1b[0mx", "[0mx"},  // the escape after an escape is the dropped byte
  };
  for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << c.in;
}

TEST(FormatThoughtEvent, RecordsByType) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})",
       R"({"content":[{"text":"hi","type":"text"}],"kind":"assistant"})"},
      {R"({"type":"user","message":{"content":"done"}})", R"({"content":"done","kind":"user"})"},
      {R"({"type":"user","message":{}})", R"({"content":null,"kind":"user"})"},
      {R"({"type":"tool","tool_use_id":"t1","content":"out","is_error":true})",
       R"({"content":"out","is_error":true,"kind":"tool_result","tool_use_id":"t1"})"},
      {R"({"type":"tool"})",
       R"({"content":null,"is_error":false,"kind":"tool_result","tool_use_id":""})"},
      {R"({"type":"result","subtype":"success","result":"ok"})",
       R"({"kind":"result","result":"ok","subtype":"success"})"},
      {R"({"type":"result"})", R"({"kind":"result","result":"","subtype":""})"},
      {R"({"type":"system","subtype":"init","session_id":"s-1","cwd":"/x"})",
       R"({"kind":"init","session_id":"s-1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatThoughtEvent(c.line), c.want) << c.line;
}

// Flat lines are turned into records without a JSON tree: the same bytes,
// escapes, repeated and null members included.
TEST(FormatThoughtEvent, FlatLinesAsTheTreeHasThem) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"type":"result","subtype":"success","result":"a \"q\" \u00e9 \ud83d\ude00 <&> \u0001\n","cost":1,"x":true})",
       "{\"kind\":\"result\",\"result\":\"a \\\"q\\\" \u00e9 \U0001F600 <&> "
       "\\u0001\\n\",\"subtype\":\"success\"}"},
      {R"({"type":"result","result":"first","result":"last","subtype":null})",
       R"({"kind":"result","result":"last","subtype":""})"},
      {R"({"session_id":"s-2","subtype":"init","type":"system"})",
       R"({"kind":"init","session_id":"s-2"})"},
      {R"({"type":"result","result":"ok","message":null})",
       R"({"kind":"result","result":"ok","subtype":""})"},
      {R"({"type":"tool","content":7,"is_error":false,"tool_use_id":"t"})",
       R"({"content":7,"is_error":false,"kind":"tool_result","tool_use_id":"t"})"},
      {R"({"type":"user","message":null})", ""},
      {R"({"type":"result","type":"other"})", ""},
      {R"({"type":"result","subtype":7})", ""},
      {R"({"type":"system","subtype":"init","session_id":["s"]})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatThoughtEvent(c.line), c.want) << c.line;
    // A null message sends the line through the tree, which must agree.
    if (c.line.back() == '}') {
      const std::string viaTree = c.line.substr(0, c.line.size() - 1) + R"(,"message":null})";
      EXPECT_EQ(formatThoughtEvent(viaTree), c.want) << viaTree;
    }
  }
}

TEST(FormatThoughtEvent, NoRecord) {
  const char* lines[] = {
      R"({"type":"assistant"})",  // no message
      R"({"type":"assistant","message":null})",
      R"({"type":"system","subtype":"other"})",
      R"({"type":"System","subtype":"init"})",  // types match exactly
      R"({"type":"stream_event"})",
      R"({})",
      R"({"type":"result","result":5})",  // wrong member type
      R"({"type":"tool","is_error":"yes"})",
      R"({"type":"assistant","message":"text"})",
      R"({"type":"user","message":{"role":1}})",
      R"([1,2])",
      R"({"type":"result")",  // truncated
      "not json",
  };
  for (const char* line : lines) EXPECT_EQ(formatThoughtEvent(line), "") << line;
}

// A viewer that collects what the stream sends, and can leave.
struct Viewer {
  std::mutex mu;
  std::string received;
  std::atomic<bool> gone{false};

  ThoughtsSink sink() {
    return {[this](std::string_view s) {
              std::lock_guard lock(mu);
              received.append(s);
            },
            [] {}, [this] { return gone.load(); }};
  }
  std::string text() {
    std::lock_guard lock(mu);
    return received;
  }
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return testing::eventually([&] { return text().find(needle) != std::string::npos; }, limit);
  }
};

class TailThoughtsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("thoughts-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    viewer_.gone = true;
    if (streamer_.joinable()) streamer_.join();
    std::filesystem::remove(path_);
  }
  void start(ThoughtsTiming timing) {
    streamer_ =
        std::thread([this, timing] { tailThoughts(viewer_.sink(), path_.string(), timing); });
  }
  void append(const std::string& text) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << text;
  }

  std::filesystem::path path_;
  Viewer viewer_;
  std::thread streamer_;
};

TEST_F(TailThoughtsTest, WaitsForLogThenReplaysHistoryAndFollows) {
  std::atomic<int> reads{0};
  start({.waitMillis = 50, .pollMillis = 20, .keepAliveMillis = 60000, .afterRead = [&reads] {
           reads.fetch_add(1);
         }});
  ASSERT_TRUE(viewer_.waitFor(": waiting for session\n\n: waiting for session\n\n"));
  EXPECT_EQ(viewer_.text().find(": connected"), std::string::npos);

  append(
      "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"abc\"}\n"
      "plain text line\n"
      "[1,2]\n"
      "{\"type\":\"result\"\n"
      "\x1b[1m{\"type\":\"result\",\"result\":\"bold\"}\x1b[0m\r\n");
  ASSERT_TRUE(viewer_.waitFor("bold"));
  std::string got = viewer_.text();
  std::string tail = got.substr(got.find(": connected\n\n"));
  EXPECT_EQ(tail,
            ": connected\n\n"
            "data: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n"
            "data: {\"kind\":\"result\",\"result\":\"bold\",\"subtype\":\"\"}\n\n");

  // A line written in two pieces is handled once, when its line feed
  // arrives: two read passes over the first piece send nothing, and two
  // passes after the whole line send it exactly once.
  auto passesAfter = [&reads](int start, int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reads.load() < start + count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return reads.load() >= start + count;
  };
  append("{\"type\":\"result\",\"res");
  ASSERT_TRUE(passesAfter(reads.load(), 2));
  EXPECT_EQ(viewer_.text(), got);
  append("ult\":\"split\"}\n");
  ASSERT_TRUE(viewer_.waitFor("split"));
  ASSERT_TRUE(passesAfter(reads.load(), 2));
  got = viewer_.text();
  EXPECT_EQ(got.substr(got.find("data: {\"kind\":\"result\",\"result\":\"bold\"")),
            "data: {\"kind\":\"result\",\"result\":\"bold\",\"subtype\":\"\"}\n\n"
            "data: {\"kind\":\"result\",\"result\":\"split\",\"subtype\":\"\"}\n\n");
}

TEST_F(TailThoughtsTest, KeepAliveAndPromptEnd) {
  append("");
  start({.waitMillis = 50, .pollMillis = 20, .keepAliveMillis = 100});
  ASSERT_TRUE(viewer_.waitFor(": connected\n\n: \n\n: \n\n"));
  auto before = std::chrono::steady_clock::now();
  viewer_.gone = true;
  streamer_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
}

// With the timers far off, only the file watch can bring the log's
// appearance and its new lines to the viewer this quickly.
TEST_F(TailThoughtsTest, FileWatchWakesTheStreamWithoutWaitingForTimers) {
  start({.waitMillis = 60000, .pollMillis = 60000, .keepAliveMillis = 60000});
  ASSERT_TRUE(viewer_.waitFor(": waiting for session\n\n"));
  append("{\"type\":\"result\",\"result\":\"first\"}\n");
  ASSERT_TRUE(viewer_.waitFor("first", std::chrono::seconds(1))) << viewer_.text();
  for (int i = 0; i < 3; ++i) {
    std::string word = "line" + std::to_string(i);
    append("{\"type\":\"result\",\"result\":\"" + word + "\"}\n");
    ASSERT_TRUE(viewer_.waitFor(word, std::chrono::seconds(1))) << viewer_.text();
  }
  EXPECT_EQ(viewer_.text().find(": waiting for session\n\n: waiting"), std::string::npos);
}

// The log is read in pieces of a fixed size, and a piece that comes back
// short ends the pass. A history many pieces long, with lines that straddle
// the pieces' ends and one line longer than a piece, must still arrive
// whole and in order in the first pass: the timers are far off, so nothing
// else would read the rest.
TEST_F(TailThoughtsTest, HistoryLongerThanOneReadArrivesWholeInTheFirstPass) {
  std::string history, expected = ": connected\n\n";
  for (int i = 0; i < 400; ++i) {
    const std::string result =
        i == 250 ? std::string(10000, 'x') : "r" + std::to_string(i) + std::string(i % 97, '.');
    history += R"({"type":"result","subtype":"success","result":")" + result + "\"}\n";
    expected += R"(data: {"kind":"result","result":")" + result +
                R"(","subtype":"success"})"
                "\n\n";
  }
  ASSERT_GT(history.size(), 6u * 4096);
  append(history);
  start({.waitMillis = 60000, .pollMillis = 60000, .keepAliveMillis = 60000});
  ASSERT_TRUE(viewer_.waitFor("r399")) << viewer_.text().size();
  EXPECT_EQ(viewer_.text(), expected);

  append("{\"type\":\"result\",\"result\":\"after\"}\n");
  ASSERT_TRUE(viewer_.waitFor("after", std::chrono::seconds(1)));
  EXPECT_EQ(viewer_.text(),
            expected + "data: {\"kind\":\"result\",\"result\":\"after\",\"subtype\":\"\"}\n\n");
}

// Without the watch the poll still delivers, as where inotify is missing.
TEST_F(TailThoughtsTest, PollAloneStillFollowsTheLog) {
  append("");
  start({.waitMillis = 50, .pollMillis = 20, .keepAliveMillis = 60000, .useFileWatch = false});
  ASSERT_TRUE(viewer_.waitFor(": connected\n\n"));
  append("{\"type\":\"result\",\"result\":\"polled\"}\n");
  EXPECT_TRUE(viewer_.waitFor("polled"));
}

}  // namespace
}  // namespace tolvo
