/*
 * Checks two wakeup helpers. wakeupLine turns a notification body into one output line.
 * wakeupConfig merges parsed command-line options with an optional detected slot, and returns
 * either a WakeupConfig or an error. Config cases build WakeupOptions and pass std::nullopt or a
 * SlotInfo as the detection result. Each *Given field records whether a flag was typed, which is
 * what lets a flag holding its default value still beat detection.
 */
#include "agent/wakeup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace tolvo {
namespace {

using namespace std::chrono_literals;

// Control bytes become spaces one for one, tab and every byte of a multi-byte
// character excepted; what a line shows is never rewritten by what it holds.
TEST(WakeupLine, EveryControlButTabIsASpace) {
  using namespace std::string_literals;
  // Each case pairs a raw body with the whole expected line: the "WAKEUP " prefix, the cleaned
  // body, and one newline. An empty body therefore still yields "WAKEUP \n".
  struct Case {
    std::string body;
    std::string want;
  };
  // CR LF becomes two spaces, not one, and DEL (0x7f) counts as a control byte. The NUL case needs
  // a std::string literal, because a plain literal would end at the NUL. Bytes at or above 0x80
  // pass through unchanged, even a lone one.
  const Case cases[] = {
      {"", "WAKEUP \n"},
      {"{\"a\":\t1}", "WAKEUP {\"a\":\t1}\n"},
      {"one\ntwo\r\nthree", "WAKEUP one two  three\n"},
      {"\x1b[2J\x1b]0;title\x07", "WAKEUP  [2J ]0;title \n"},
      {"nul\0here"s, "WAKEUP nul here\n"},
      {"\x01\x08\x0b\x0c\x1f\x7f", "WAKEUP       \n"},
      {" ~", "WAKEUP  ~\n"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "WAKEUP caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n"},
      {"next\xc2\x85line \x9b", "WAKEUP next\xc2\x85line \x9b\n"},
  };
  // PrintToString prints the body with its control bytes escaped, so a failing case can be told
  // apart in the output.
  for (const Case& c : cases) {
    EXPECT_EQ(wakeupLine(c.body), c.want) << ::testing::PrintToString(c.body);
  }
}

// Setting all alone meets wakeupConfig's demand for a target, so tests can vary other fields
// without choosing an issue or branch.
WakeupOptions allOptions() {
  WakeupOptions o;
  o.all = true;
  return o;
}

TEST(WakeupConfig, NeedsAnIssueABranchOrAll) {
  WakeupOptions none;
  auto refused = wakeupConfig(none, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "one of --issue, --branch, or --all is required");

  WakeupOptions issue;
  issue.issue = 7;
  WakeupOptions branch;
  branch.branch = "feat/x";
  // Any one of the three is enough by itself; issue and branch are each tried without all.
  for (const WakeupOptions& o : {issue, branch, allOptions()}) {
    EXPECT_TRUE(wakeupConfig(o, std::nullopt));
  }
}

// A flag given on the command line wins even with its default value; the
// environment's slot fills only what was left open, and the log follows the
// slot unless it was named.
TEST(WakeupConfig, SlotPortAndLogFromFlagsElseFromTheEnvironment) {
  struct Case {
    const char* what;
    std::optional<std::string> slot;     // --slot
    std::optional<int> port;             // --port
    std::optional<std::string> logFile;  // --log-file
    std::optional<SlotInfo> detected;
    std::string wantSlot;
    int wantPort;
    std::string wantLog;
  };
  const SlotInfo three{"tolvo-slot-3", 19003};
  // Traced: with three detected and nothing typed, the result is slot tolvo-slot-3, port 19003 and
  // log /tmp/wakeup-tolvo-slot-3.log. With an empty slot typed, the slot stays empty and no log
  // path is derived, as when nothing is detected.
  const Case cases[] = {
      {"nothing given, nothing detected", {}, {}, {}, {}, "", 19999, ""},
      {"detected", {}, {}, {}, three, "tolvo-slot-3", 19003, "/tmp/wakeup-tolvo-slot-3.log"},
      {"slot given", "mine", {}, {}, three, "mine", 19003, "/tmp/wakeup-mine.log"},
      {"port given as its default",
       {},
       19999,
       {},
       three,
       "tolvo-slot-3",
       19999,
       "/tmp/wakeup-tolvo-slot-3.log"},
      {"both given", "mine", 4000, {}, three, "mine", 4000, "/tmp/wakeup-mine.log"},
      {"log named", {}, {}, "/var/log/w.log", three, "tolvo-slot-3", 19003, "/var/log/w.log"},
      {"log named empty", {}, {}, "", three, "tolvo-slot-3", 19003, ""},
      {"empty slot given", "", {}, {}, three, "", 19003, ""},
  };
  for (const Case& c : cases) {
    WakeupOptions o = allOptions();
    o.slotGiven = c.slot.has_value();
    o.slot = c.slot.value_or("");
    o.portGiven = c.port.has_value();
    // An untyped port still holds 19999, so portGiven, not the number, decides whether detection
    // may replace it.
    o.port = c.port.value_or(19999);
    o.logFileGiven = c.logFile.has_value();
    o.logFile = c.logFile.value_or("");
    auto config = wakeupConfig(o, c.detected);
    ASSERT_TRUE(config) << c.what;
    EXPECT_EQ(config->slot, c.wantSlot) << c.what;
    EXPECT_EQ(config->port, c.wantPort) << c.what;
    EXPECT_EQ(config->logPath, c.wantLog) << c.what;
  }
}

TEST(WakeupConfig, CarriesTheRestAndReadsTheFilters) {
  WakeupOptions o;
  o.relay = "http://relay";
  o.repo = "o/r";
  o.issue = 12;
  o.branch = "main";
  o.url = "http://127.0.0.1:5/wakeup";
  o.events = " action_run ,dispatch,";
  // Events are split on commas, trimmed, and empty pieces dropped, giving {action_run, dispatch}.
  // A lone comma yields an engaged but empty set, unlike an empty flag, which sets no filter.
  o.workflows = ",";
  o.allowSenders = {"@a:x", "@b:x"};
  o.onDispatch = "run it";
  o.eventPipe = "/tmp/pipe";
  o.relayRefresh = 3s;
  o.logMaxSize = "64KiB";
  auto config = wakeupConfig(o, std::nullopt);
  ASSERT_TRUE(config);
  const WakeupConfig want{.relay = "http://relay",
                          .repo = "o/r",
                          .issue = 12,
                          .branch = "main",
                          .slot = "",
                          .port = 19999,
                          .logPath = "",
                          .logMaxBytes = 64 * 1024,
                          .url = "http://127.0.0.1:5/wakeup",
                          .events = std::set<std::string>{"action_run", "dispatch"},
                          .workflows = std::set<std::string>{},
                          .allowSenders = {"@a:x", "@b:x"},
                          .onDispatch = "run it",
                          .eventPipe = "/tmp/pipe",
                          .relayRefresh = 3s};
  EXPECT_EQ(*config, want);

  // An empty flag sets no filter at all, which is not announced.
  auto unfiltered = wakeupConfig(allOptions(), std::nullopt);
  ASSERT_TRUE(unfiltered);
  EXPECT_FALSE(unfiltered->events);
  EXPECT_FALSE(unfiltered->workflows);
  // With logMaxSize at its default, the limit is 64 << 20 = 67108864 bytes.
  EXPECT_EQ(unfiltered->logMaxBytes, 64u << 20);
}

TEST(WakeupConfig, RefusesALogSizeItCannotRead) {
  WakeupOptions o = allOptions();
  // An unknown unit makes the whole wakeupConfig call fail rather than fall back to the default
  // size.
  o.logMaxSize = "64 megs";
  auto refused = wakeupConfig(o, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--log-max-size: invalid size \"64 megs\": want a byte count or a number with a unit "
            "(KiB, MiB, GiB, KB, MB, GB), such as 64MiB");
}

}  // namespace
}  // namespace tolvo
