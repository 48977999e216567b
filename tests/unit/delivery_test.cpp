/*
 * Tests how wakeup bodies become stream-json user messages, how a list of pending bodies is
 * rendered as one JSON array, and how PendingQueue keeps or drops bodies by time, count and bytes.
 * contentOf checks the frame around a message and hands back its content for comparison. pendingOf
 * builds PendingEvent values the way the queue records them, pairing each body with whether
 * readWakeupEnvelope parsed it, and bodiesOf reduces drained events back to their bodies.
 * PendingQueueTest gives the queue a clock that reads now_ on every call, so assigning now_
 * between enqueue and drain calls moves time for the queue.
 */
#include "agent/delivery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/wakeup_protocol.hpp"
#include "platform/json.hpp"

namespace tolvo {
namespace {

using namespace std::chrono_literals;

// The content text of a stream-json user message, checking its frame.
std::string contentOf(const std::string& line) {
  // The exact prefix pins the member order and the compact form, with no blanks between tokens.
  const std::string head = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":";
  EXPECT_EQ(line.substr(0, head.size()), head);
  // The line closes the message object, then the outer object, then ends in a single newline.
  EXPECT_EQ(line.substr(line.size() - 3), "}}\n");
  // The only newline allowed is the last byte, so any newline in the content must arrive escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  return nlohmann::json::parse(line).at("message").at("content").get<std::string>();
}

// Pairs each body with readWakeupEnvelope(body).parsed, the same flag the queue keeps for each
// event.
std::vector<PendingEvent> pendingOf(const std::vector<std::string>& bodies) {
  std::vector<PendingEvent> events;
  for (const auto& body : bodies) events.push_back({body, readWakeupEnvelope(body).parsed});
  return events;
}

std::vector<std::string> bodiesOf(const std::vector<PendingEvent>& events) {
  std::vector<std::string> bodies;
  for (const auto& e : events) bodies.push_back(e.body);
  return bodies;
}

// Dispatch takes intent and ignores comment, so a dispatch with no intent prints an empty text. A
// room id is appended on its own line when present. The branch is printed quoted, with quote,
// backslash, newline and control bytes escaped while é is kept. An unknown event prints its raw
// body with its spacing unchanged, and a body that is not an object gives an empty event name.
TEST(FormatStreamJSONMessage, TextPerEventType) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"event":"dispatch","intent":"fix the parser","comment":"ignored"})",
       "[Dispatch] fix the parser"},
      {R"({"event":"dispatch","comment":"only comment","matrix_room_id":"!r:x"})",
       "[Dispatch] \nMatrix room: !r:x"},
      {R"({"event":"action_run","title":"Build","branch":"main","status":"failure","run_url":"https://f/run/1"})",
       "[CI notification] Build on branch \"main\": failure\nhttps://f/run/1"},
      {R"({"event":"action_run","title":"T","branch":"fe\"at\\x\n","status":"success"})",
       "[CI notification] T on branch \"fe\\\"at\\\\x\\n\": success"},
      {R"({"event":"action_run","title":"T","branch":"\u0001é","status":"s"})",
       "[CI notification] T on branch \"\\x01é\": s"},
      {R"({"event":"issue_comment","user":"ana","comment":"/claude go"})",
       "[Issue comment from ana]\n/claude go"},
      {R"({"event":"matrix_message","user":"@u:x","comment":"hi","matrix_room_id":"!r:x"})",
       "[Matrix message from @u:x]\nhi\nMatrix room: !r:x"},
      {R"({"event":"matrix_message","user":"@u:x","comment":"hi"})",
       "[Matrix message from @u:x]\nhi"},
      {R"({"event":"pull_request_closed","status":"merged","title":"Fix it"})",
       "[PR merged] Fix it"},
      {R"({"event":"stop","issue":4,  "repo":"o/r"})",
       "[Wakeup event: stop]\n{\"event\":\"stop\",\"issue\":4,  \"repo\":\"o/r\"}"},
      {"not json at all", "[Wakeup event: ]\nnot json at all"},
      {R"(["dispatch"])", "[Wakeup event: ]\n[\"dispatch\"]"},
      // A member of the wrong type stays empty; the others are still read.
      {R"({"event":"issue_comment","user":7,"comment":"c"})", "[Issue comment from ]\nc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contentOf(formatStreamJSONMessage(readWakeupEnvelope(c.body))), c.want) << c.body;
}

// An empty list gives "[]\n". Parsed bodies are re-serialized compactly, so blanks and the newline
// inside the first body vanish. A body that does not parse goes in as a JSON string.
TEST(PendingJSON, KeepsArrayValid) {
  EXPECT_EQ(pendingJSON({}), "[]\n");
  EXPECT_EQ(pendingJSON(pendingOf({"{ \"a\" : 1 ,\n \"b\": \"x y\" }", "not json", "[1, 2]"})),
            "[{\"a\":1,\"b\":\"x y\"},\"not json\",[1,2]]\n");
  // Strings with escaped quotes and blanks keep their bytes.
  EXPECT_EQ(pendingJSON(pendingOf({R"({"s":"a \" b \\"})"})), "[{\"s\":\"a \\\" b \\\\\"}]\n");
  // Truncated JSON and stray bytes still give an array that parses, with one element per body.
  auto parsed = nlohmann::json::parse(pendingJSON(pendingOf({"{\"x\":", "\xff\xfe"})));
  EXPECT_EQ(parsed.size(), 2u);
}

// The listener's reading is more lenient than the answer may be, in both
// directions: invalid UTF-8 inside a string parses (read as U+FFFD) yet is
// no JSON to a strict reader, and nesting past the parser's depth limit does
// not parse yet is JSON all the same.
TEST(PendingJSON, JudgesBodiesAsAStrictReaderWould) {
  const std::string badUTF8 = "{\"a\":\"x\xffy\"}";
  ASSERT_TRUE(readWakeupEnvelope(badUTF8).parsed);
  // Although parsed is true here, the body is embedded as a quoted string, not as raw JSON.
  const std::string answer = pendingJSON(pendingOf({badUTF8}));
  EXPECT_EQ(answer, "[" + platform::quoteJSON(badUTF8) + "]\n");
  EXPECT_TRUE(nlohmann::json::accept(answer));

  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  ASSERT_FALSE(readWakeupEnvelope(deep).parsed);
  // Although parsed is false here, the body is embedded unquoted, because it is valid JSON.
  EXPECT_EQ(pendingJSON(pendingOf({deep})), "[" + deep + "]\n");
}

class PendingQueueTest : public ::testing::Test {
 protected:
  PendingQueue::TimePoint t0_{std::chrono::hours(1)};
  PendingQueue::TimePoint now_ = t0_;
  // Quiet period 10 minutes, at most 5 events kept; the lambda reads now_ at each call.
  PendingQueue queue_{10min, [this] { return now_; }, 5};

  void enqueue(std::string_view body) { queue_.enqueue(readWakeupEnvelope(body)); }
  std::vector<std::string> drainBodies() { return bodiesOf(queue_.drain()); }
};

// The first drain at t0_ starts the quiet period. Bodies enqueued up to and including t0_+10min
// are dropped, and from one nanosecond later they are kept. The second drain at t0_+11min starts a
// new quiet period, so a body one second later is dropped again.
TEST_F(PendingQueueTest, QuietPeriodAfterDrain) {
  EXPECT_TRUE(queue_.drain().empty());
  now_ = t0_ + 5min;
  enqueue("five minutes");
  now_ = t0_ + 10min;
  enqueue("exactly ten");
  now_ = t0_ + 10min + 1ns;
  enqueue("one nanosecond later");
  now_ = t0_ + 11min;
  enqueue("eleven");
  EXPECT_EQ(drainBodies(), (std::vector<std::string>{"one nanosecond later", "eleven"}));
  now_ += 1s;
  enqueue("right after the second drain");
  EXPECT_TRUE(queue_.drain().empty());
}

TEST_F(PendingQueueTest, KeepsEverythingBeforeFirstDrainUpToLimit) {
  for (int i = 0; i < 8; ++i) enqueue(std::to_string(i));
  EXPECT_EQ(drainBodies(), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
}

// Drain hands back each body with its parse flag, in enqueue order.
TEST_F(PendingQueueTest, KeepsWhetherEachBodyParsed) {
  enqueue(R"({"event":"x"})");
  enqueue("{not json");
  EXPECT_EQ(queue_.drain(),
            (std::vector<PendingEvent>{{R"({"event":"x"})", true}, {"{not json", false}}));
}

TEST(PendingQueue, BytesBeyondTheLimitDropTheOldest) {
  // The clock never moves and 100 events is far above the four used, so only the 10-byte limit
  // acts. aaaa, bbbb and cc total 10 and fit; dddd makes 14, and dropping aaaa brings it back to
  // 10.
  PendingQueue queue(
      10min, [] { return PendingQueue::TimePoint{}; }, 100, 10);
  for (std::string body : {"aaaa", "bbbb", "cc", "dddd"}) queue.enqueue(readWakeupEnvelope(body));
  EXPECT_EQ(bodiesOf(queue.drain()), (std::vector<std::string>{"bbbb", "cc", "dddd"}));

  PendingQueue big(
      10min, [] { return PendingQueue::TimePoint{}; }, 100, 10);
  // small (5) plus 12 bytes makes 17; dropping small leaves 12, which is still over 10 but is the
  // only body left.
  big.enqueue(readWakeupEnvelope("small"));
  big.enqueue(readWakeupEnvelope(std::string(12, 'x')));  // above the whole limit: kept, alone
  big.enqueue(readWakeupEnvelope("tail"));                // pushes the oversized one out
  EXPECT_EQ(bodiesOf(big.drain()), (std::vector<std::string>{"tail"}));
}

}  // namespace
}  // namespace tolvo
