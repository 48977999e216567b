/*
 * Turns finished requests into JSON lines and back, and keeps the history as a bounded deque in
 * memory mirrored by an append-only file. load() replays the file once at start; record() adds one
 * request to memory and appends its line, or rewrites the whole file from memory once the file's
 * line count would pass rewriteAbove_. Separately, queued(), started() and take() follow work
 * under way under workMu_: queued notes when an issue began to wait, started moves that into a
 * record for the slot, and take hands the record back when the slot's work ends, for the caller to
 * finish and record. No method here takes both mutexes.
 */
#include "dispatcher/history.hpp"

#include "platform/files.hpp"
#include "platform/quote.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvo {

using platform::MutexLock;
using platform::OrderedJson;

namespace {

// A zero time is written as an empty string, which readTime turns back into a zero time, so an
// unknown time survives the round trip through the file.
std::string timeText(const platform::Time& t) {
  return t.isZero() ? std::string() : platform::formatRFC3339Nano(t);
}

// For the route's answer an unknown time is JSON null rather than an empty string, and whole
// seconds suffice here, unlike the file's nanosecond text.
OrderedJson timeJson(const platform::Time& t) {
  return t.isZero() ? OrderedJson() : OrderedJson(platform::formatRFC3339(t));
}

// Null when either end is unknown; queued at 10:00:00 and assigned at 10:01:30 gives 90.
OrderedJson secondsJson(const platform::Time& from, const platform::Time& to) {
  auto s = secondsBetween(from, to);
  return s ? OrderedJson(*s) : OrderedJson();
}

// An empty member, as timeText writes for an unknown time, reads as a zero time; any other text
// must parse as RFC 3339, and a parse error is prefixed with the member's name.
platform::Result<platform::Time> readTime(platform::MemberReader& r, std::string_view key) {
  const std::string text = r.string(key);
  if (text.empty()) return platform::Time();
  auto t = platform::parseRFC3339(text);
  if (!t) return platform::failf("{}: {}", key, t.error().message());
  return t;
}

// Each call opens, writes and closes the file; a failure comes back as a Status for record() to
// log.
platform::Status appendLine(const std::string& path, const std::string& line) {
  // The file holds the text of requests: the owner's only, as the state file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::failf("open {}: {}", path, std::strerror(errno));
  // One write per line: with O_APPEND a line is never interleaved with
  // another, and a short write leaves at worst one bad last line, which
  // load() skips.
  const std::string data = line + "\n";
  const ssize_t n = ::write(fd, data.data(), data.size());
  // errno is saved before close(), which may overwrite it.
  const int writeErrno = errno;
  ::close(fd);
  if (n < 0) return platform::failf("write {}: {}", path, std::strerror(writeErrno));
  // A short write is a failure, so record() does not count the line.
  if (static_cast<std::size_t>(n) != data.size()) {
    return platform::failf("write {}: short write", path);
  }
  return {};
}

// The members the file's line and the route's answer share, in that order.
OrderedJson requestMembers(const FinishedRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["requester"] = r.requester;
  j["source"] = r.source;
  j["repo"] = r.repo;
  j["issue"] = r.issue;
  j["intent"] = r.intent;
  j["slot"] = r.slot;
  return j;
}

}  // namespace

// duration_cast truncates toward zero, so 90.7 seconds gives 90; a `to` earlier than `from` gives
// a negative count.
std::optional<std::int64_t> secondsBetween(const platform::Time& from, const platform::Time& to) {
  if (from.isZero() || to.isZero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(to.since(from)).count();
}

std::string requestSource(const WakeupEvent& evt, bool trigger) {
  // A chat message is "matrix" whatever the trigger flag says; otherwise the flag chooses between
  // "trigger" and "forge".
  if (evt.event == kEventMatrixMessage) return "matrix";
  return trigger ? "trigger" : "forge";
}

// The shared members first, then the three times, the outcome, and the reason only when it is not
// empty.
std::string encodeFinished(const FinishedRequest& r) {
  OrderedJson j = requestMembers(r);
  j["queued_at"] = timeText(r.queuedAt);
  j["assigned_at"] = timeText(r.assignedAt);
  j["finished_at"] = timeText(r.finishedAt);
  j["outcome"] = r.outcome;
  if (!r.reason.empty()) j["reason"] = r.reason;
  return platform::dump(j);
}

// Every member is read before the reader's error is checked once; the three times are checked
// after that, so a type error in another member is reported ahead of a bad time.
platform::Result<FinishedRequest> decodeFinished(std::string_view line) {
  auto doc = platform::parse(line);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return platform::fail("not a JSON object");
  platform::MemberReader r(*doc);
  FinishedRequest out;
  out.requester = r.string("requester");
  out.source = r.string("source");
  out.repo = r.string("repo");
  out.issue = r.integer("issue");
  out.intent = r.string("intent");
  out.slot = r.string("slot");
  auto queuedAt = readTime(r, "queued_at");
  auto assignedAt = readTime(r, "assigned_at");
  auto finishedAt = readTime(r, "finished_at");
  out.outcome = r.string("outcome");
  out.reason = r.string("reason");
  if (!r.ok()) return std::unexpected(r.error());
  // The first bad time in the order queued, assigned, finished is the one reported.
  for (const auto* t : {&queuedAt, &assignedAt, &finishedAt}) {
    if (!*t) return std::unexpected(t->error());
  }
  // Every other member may be empty, but a line without an outcome is refused.
  if (out.outcome.empty()) return platform::fail("outcome is required");
  out.queuedAt = *queuedAt;
  out.assignedAt = *assignedAt;
  out.finishedAt = *finishedAt;
  return out;
}

// Outcome and reason come before the times here, unlike the file. The wait runs from queued to
// assigned and the work from assigned to finished; assigned 10:01:30 and finished 10:11:30 gives
// work_seconds 600.
OrderedJson finishedJson(const FinishedRequest& r) {
  OrderedJson j = requestMembers(r);
  j["outcome"] = r.outcome;
  if (!r.reason.empty()) j["reason"] = r.reason;
  j["queued_at"] = timeJson(r.queuedAt);
  j["assigned_at"] = timeJson(r.assignedAt);
  j["finished_at"] = timeJson(r.finishedAt);
  j["wait_seconds"] = secondsJson(r.queuedAt, r.assignedAt);
  j["work_seconds"] = secondsJson(r.assignedAt, r.finishedAt);
  return j;
}

// rewriteAbove_ is raised to at least keep, so a rewrite, which leaves at most keep_ lines, brings
// the file to or below the threshold; keep 500 with rewriteAbove 100 becomes 500.
History::History(std::string path, LogSink log, std::size_t keep, std::size_t rewriteAbove)
    : path_(std::move(path)),
      log_(std::move(log)),
      keep_(keep),
      rewriteAbove_(std::max(rewriteAbove, keep)) {}

// With no path or no file the history starts empty; a read error is logged and the history also
// starts empty.
void History::load() {
  if (path_.empty()) return;
  auto text = platform::readFileIfExists(path_);
  if (!text) {
    log_(fmt::format("dispatcher: history: {}", text.error().message()));
    return;
  }
  // The outer result holds the read error; the inner optional is empty when the file does not
  // exist.
  if (!*text) return;
  MutexLock lock(mu_);
  std::string_view rest = **text;
  std::size_t lineNo = 0;
  std::size_t skipped = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line with no line feed takes the rest whole: "a\nb" yields "a", then "b".
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++lineNo;
    // Blank and unreadable lines are counted too, since they take room in the file and count
    // toward the rewrite threshold.
    ++fileLines_;
    if (line.empty()) continue;
    auto r = decodeFinished(line);
    if (!r) {
      // Only the first few: a damaged file should not flood the log.
      if (++skipped <= 5) {
        log_(fmt::format("dispatcher: history: {} line {} skipped: {}", platform::quote(path_),
                         lineNo, r.error().message()));
      }
      continue;
    }
    kept_.push_back(std::move(*r));
    // Only the newest keep_ readable lines stay in memory.
    if (kept_.size() > keep_) kept_.pop_front();
  }
  // The total is logged once, since lines after the fifth were not logged one by one.
  if (skipped > 5) {
    log_(fmt::format("dispatcher: history: {} lines of {} skipped in all", skipped,
                     platform::quote(path_)));
  }
}

void History::record(FinishedRequest r) {
  MutexLock lock(mu_);
  // The line is encoded before r is moved into the deque, and memory is updated before any file
  // work, so a failed write still leaves the request in memory.
  const std::string line = encodeFinished(r);
  kept_.push_back(std::move(r));
  if (kept_.size() > keep_) kept_.pop_front();
  if (path_.empty()) return;
  // Rather than append, the file is rebuilt from kept_, which already holds r; with the defaults,
  // record number 1001 rewrites the file down to the last 500.
  if (fileLines_ + 1 > rewriteAbove_) {
    if (auto st = rewrite(); !st) {
      log_(fmt::format("dispatcher: history: rewrite failed: {}", st.error().message()));
    }
    return;
  }
  if (auto st = appendLine(path_, line); !st) {
    log_(fmt::format("dispatcher: history: {}", st.error().message()));
    // A failed append leaves fileLines_ unchanged.
    return;
  }
  ++fileLines_;
}

// Writes the kept requests oldest first through writeFileAtomic. On failure fileLines_ stays above
// the threshold, so the next record() tries the rewrite again.
platform::Status History::rewrite() {
  std::string text;
  for (const auto& r : kept_) text += encodeFinished(r) + "\n";
  if (auto st = platform::writeFileAtomic(path_, text); !st) return st;
  fileLines_ = kept_.size();
  return {};
}

std::vector<FinishedRequest> History::newestFirst() const {
  MutexLock lock(mu_);
  // A reversed copy, so the caller can use it after the lock is released.
  return {kept_.rbegin(), kept_.rend()};
}

void History::queued(const IssueKey& key, std::string source, platform::Time at) {
  MutexLock lock(workMu_);
  // An update of a waiting request keeps when it began to wait.
  waiting_.try_emplace(key, Waiting{std::move(source), at});
}

std::optional<double> History::started(const std::string& slot, const WakeupEvent& evt,
                                       const std::string& intent, const std::string& source,
                                       platform::Time at) {
  // The record starts with the event's requester and the caller's source and no queue time; when
  // the issue is waiting, its source and wait start replace those, and its entry is removed. Any
  // earlier record for the slot is overwritten.
  MutexLock lock(workMu_);
  FinishedRequest r{.requester = evt.user,
                    .source = source,
                    .repo = evt.repo,
                    .issue = evt.issue,
                    .intent = intent,
                    .slot = slot,
                    .queuedAt = {},
                    .assignedAt = at,
                    .finishedAt = {},
                    .outcome = {},
                    .reason = {}};
  std::optional<double> waited;
  if (auto it = waiting_.find({evt.repo, evt.issue}); it != waiting_.end()) {
    r.source = it->second.source;
    r.queuedAt = it->second.since;
    // Fractional seconds: waiting since 10:00:00.0 and taken at 10:00:02.5 gives 2.5.
    waited = std::chrono::duration<double>(at.since(r.queuedAt)).count();
    waiting_.erase(it);
  }
  working_[slot] = std::move(r);
  return waited;
}

FinishedRequest History::take(const std::string& slot, FinishedRequest fallback) {
  MutexLock lock(workMu_);
  auto it = working_.find(slot);
  // With no record for the slot, as after a restart, the caller's fallback is returned as it
  // stands.
  if (it == working_.end()) return fallback;
  FinishedRequest r = std::move(it->second);
  working_.erase(it);
  // A follow-up may have changed what the slot works on; the caller knows
  // the latest. When it does not (after a restart), the first is kept.
  if (!fallback.intent.empty()) r.intent = fallback.intent;
  // The record is used only when it is for the caller's repo and issue; otherwise the fallback is
  // returned whole.
  if (r.repo != fallback.repo || r.issue != fallback.issue) return fallback;
  return r;
}

}  // namespace tolvo
