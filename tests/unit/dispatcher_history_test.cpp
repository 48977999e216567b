/*
 * Checks the record kept for each finished request and the History that stores it. A record
 * encodes to one JSON line and decodes back. It renders as JSON with derived wait and work
 * seconds, and it is appended to a file that is cut back to the newest few lines once it grows
 * past a bound. History also follows a request from queued to started to taken, so the finished
 * record carries its first queue time and source. The helpers build one fixed record whose times
 * use different offsets, so each derived duration is checked across time zones.
 */
#include "dispatcher/history.hpp"
#include "dispatcher/status_page.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

namespace tolvo {
namespace {

using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so it only suits the well-formed literals passed here.
platform::Time at(const char* text) { return *platform::parseRFC3339(text); }

// In UTC the three times are 08:58:00.25, 09:00:00 and 09:24:05, giving a wait of 119.75 s and
// 1445 s of work; the intent holds a quote and a newline so the encoding has to escape them.
FinishedRequest sample(std::int64_t issue) {
  return FinishedRequest{.requester = "ana",
                         .source = "forge",
                         .repo = "marrick/tolvo",
                         .issue = issue,
                         .intent = "fix \"it\"\nplease",
                         .slot = "a",
                         .queuedAt = at("2026-12-01T09:58:00.25+01:00"),
                         .assignedAt = at("2026-12-01T10:00:00+01:00"),
                         .finishedAt = at("2026-12-01T09:24:05Z"),
                         .outcome = "done",
                         .reason = {}};
}

// A file that cannot be opened reads as zero lines, since the loop never runs.
std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(DispatcherHistory, LineRoundTripsAndDecodingIsStrict) {
  FinishedRequest full = sample(7);
  // A chat request refused before it reached a slot: empty repo and slot, issue 0 and no queue or
  // assignment time, which must still round-trip.
  FinishedRequest bare{.requester = "@bo:example.org",
                       .source = "matrix",
                       .repo = "",
                       .issue = 0,
                       .intent = "x",
                       .slot = "",
                       .queuedAt = {},
                       .assignedAt = {},
                       .finishedAt = at("2026-12-01T10:00:00Z"),
                       .outcome = "refused",
                       .reason = {}};
  FinishedRequest limited = sample(9);
  limited.outcome = "stopped";
  limited.reason = "Stopped: time limit 4h0m0s reached";
  for (const auto& r : {full, bare, limited}) {
    const std::string line = encodeFinished(r);
    // Records are stored one per line, so the newline in the intent must come out escaped.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = decodeFinished(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
    // Offsets are kept, so the file reads back as written.
    EXPECT_EQ(encodeFinished(*back), line);
  }

  // Each must be refused: an empty line, a JSON value that is not an object, an issue given as a
  // string, a time that is not RFC 3339, an object without an outcome, and text after the object.
  const char* bad[] = {
      "",
      "[1]",
      R"({"outcome":"done","issue":"7"})",
      R"({"outcome":"done","finished_at":"yesterday"})",
      R"({"issue":7})",
      R"({"outcome":"done"} trailing)",
  };
  for (const char* line : bad) EXPECT_FALSE(decodeFinished(line)) << line;
}

TEST(DispatcherHistory, JsonShowsTimesAndDurationsOrNullWhenUnknown) {
  // Dumping and parsing again checks the JSON as it would be written, not just the in-memory
  // value.
  auto j = platform::parse(platform::dump(finishedJson(sample(7))));
  ASSERT_TRUE(j);
  // The input's own offset is kept and the quarter second is dropped.
  EXPECT_EQ((*j)["queued_at"], "2026-12-01T09:58:00+01:00");
  EXPECT_EQ((*j)["finished_at"], "2026-12-01T09:24:05Z");
  EXPECT_EQ((*j)["wait_seconds"], 119);  // 1 min 59.75 s, whole seconds
  // From 09:00:00Z to 09:24:05Z.
  EXPECT_EQ((*j)["work_seconds"], 24 * 60 + 5);
  // Only a request the dispatcher stopped on its own says why.
  EXPECT_FALSE(j->contains("reason"));
  // The outcome stays "done" here: the reason field shows up because the reason is set.
  FinishedRequest limited = sample(9);
  limited.reason = "Stopped: no activity for 30m0s";
  j = platform::parse(platform::dump(finishedJson(limited)));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["reason"], "Stopped: no activity for 30m0s");

  // With no queue or assignment time both durations are null, work included, even though the
  // finish time is known.
  FinishedRequest untaken = sample(8);
  untaken.queuedAt = {};
  untaken.assignedAt = {};
  j = platform::parse(platform::dump(finishedJson(untaken)));
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["queued_at"].is_null());
  EXPECT_TRUE((*j)["assigned_at"].is_null());
  EXPECT_TRUE((*j)["wait_seconds"].is_null());
  EXPECT_TRUE((*j)["work_seconds"].is_null());
}

TEST(DispatcherHistory, FileIsBoundedRewrittenAndReadBackSkippingBadLines) {
  testing::TempDir dir{"tolvo-history"};
  const std::string path = dir.file("state.json.history");
  std::vector<std::string> log;
  auto sink = [&](std::string_view line) { log.emplace_back(line); };
  {
    // Lines are appended until one more would make the file longer than 5, then it is rewritten
    // with the newest 3; memory holds at most 3 throughout.
    History h(path, sink, /*keep=*/3, /*rewriteAbove=*/5);
    for (int i = 1; i <= 5; ++i) h.record(sample(i));
    EXPECT_EQ(lineCount(path), 5u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the text of requests
    h.record(sample(6));                  // the sixth line would pass the bound
    // After the rewrite the file holds issues 4, 5 and 6, and the next record is appended again,
    // giving 4 lines.
    EXPECT_EQ(lineCount(path), 3u);
    h.record(sample(7));
    EXPECT_EQ(lineCount(path), 4u);
    // Only the newest 3 of the 7 recorded are kept in memory, issue 7 first.
    auto newest = h.newestFirst();
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].issue, 7);
    EXPECT_EQ(newest[2].issue, 5);
  }
  {
    // The first History is out of scope here, so this append follows its last write.
    std::ofstream out(path, std::ios::app);
    out << "{\"outcome\":\n";  // a line cut short
  }
  // The file now holds issues 4 to 7 and a broken fifth line; loading keeps the newest 3 good ones
  // and reports the bad line once through the sink.
  History again(path, sink, 3, 5);
  again.load();
  auto restored = again.newestFirst();
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0], sample(7));
  EXPECT_EQ(restored[2].issue, 5);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("line 5 skipped"));
  // The bad line counts towards the bound: one more passes it.
  again.record(sample(8));
  // Five lines are on disk, so the sixth triggers the rewrite down to the newest 3.
  EXPECT_EQ(lineCount(path), 3u);

  // Without a path nothing is written, but the history is kept.
  History memory("", sink, 3, 5);
  memory.load();
  memory.record(sample(1));
  EXPECT_EQ(memory.newestFirst().size(), 1u);
}

TEST(DispatcherHistory, WorkInProgressIsMatchedToItsSlotAndIssue) {
  // No path and no bounds are given, so only the in-memory tracking is used.
  History h("", [](std::string_view) {});
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = "marrick/tolvo";
  evt.issue = 12;
  evt.user = "ana";
  const platform::Time queued = at("2026-12-01T10:00:00Z");
  const platform::Time assigned = at("2026-12-01T10:03:12.5Z");
  // Both calls key the request by repository and issue.
  h.queued({"marrick/tolvo", 12}, "trigger", queued);
  h.queued({"marrick/tolvo", 12}, "forge", assigned);  // an update keeps the first wait
  // The wait runs from the first queued time: 10:03:12.5 minus 10:00:00 is 192.5 s.
  auto waited = h.started("a", evt, "bump it", "forge", assigned);
  ASSERT_TRUE(waited);
  EXPECT_DOUBLE_EQ(*waited, 192.5);
  // Handed out again later (after a stop): no queue wait this time.
  FinishedRequest fallback;
  fallback.repo = "marrick/tolvo";
  fallback.issue = 12;
  fallback.intent = "and the notes";
  // The requester comes from the event's user, the source and queue time from the first queued
  // call, the assignment time from started, and the intent from the caller's fallback.
  FinishedRequest r = h.take("a", fallback);
  EXPECT_EQ(r.requester, "ana");
  EXPECT_EQ(r.source, "trigger");
  EXPECT_EQ(r.queuedAt, queued);
  EXPECT_EQ(r.assignedAt, assigned);
  EXPECT_EQ(r.intent, "and the notes");  // the latest follow-up
  // The queue time was already reported by the first start, so this one returns no wait.
  EXPECT_FALSE(h.started("a", evt, "again", "forge", assigned));

  // What the slot holds now is not what it was told of (a restart in
  // between): only the caller's knowledge counts.
  FinishedRequest other;
  other.repo = "marrick/tolvo";
  other.issue = 99;
  other.slot = "a";
  // The caller speaks of issue 99 while slot a was last told of issue 12, so the caller's record
  // comes back unchanged.
  EXPECT_EQ(h.take("a", other), other);
  // Nothing known at all.
  EXPECT_EQ(h.take("b", other), other);
}

TEST(DispatcherHistory, SpansReadAsPeopleSayThem) {
  // Negative spans read as 0s. Below a minute only seconds show, below an hour minutes and
  // seconds, below a day hours and minutes, and beyond that days and hours. The smaller unit is
  // truncated: 7530 s is 2 h 5 m 30 s and reads "2h 5m".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-3, "0s"},         {0, "0s"},        {59, "59s"},       {60, "1m 0s"},
      {192, "3m 12s"},    {1445, "24m 5s"}, {3600, "1h 0m"},   {7530, "2h 5m"},
      {86399, "23h 59m"}, {86400, "1d 0h"}, {273600, "3d 4h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(spanText(seconds), text) << seconds;
}

}  // namespace
}  // namespace tolvo
