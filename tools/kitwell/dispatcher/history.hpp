// The dispatcher's history: the requests that finished, newest last, kept
// in memory and in an append-only file of JSON lines beside the state file,
// so that an operator can see what was asked, by whom, and how long it
// waited and took.
#pragma once

#include "common/wakeup_protocol.hpp"
#include "dispatcher/log.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo {

// One request that will not be worked on any further.
struct FinishedRequest {
  std::string requester;   // forge login or Matrix ID; empty when not known (after a restart)
  std::string source;      // "forge", "matrix" or "trigger"
  std::string repo;        // empty for a chat request
  std::int64_t issue = 0;  // 0 for a chat request
  std::string intent;
  std::string slot;           // empty when no slot had it
  platform::Time queuedAt;    // zero when it never waited, or the wait began before a restart
  platform::Time assignedAt;  // zero when no slot took it
  platform::Time finishedAt;
  std::string outcome;  // "done", "stopped", "dropped" or "refused"
  // Why it was stopped, when the dispatcher stopped it on its own (a time
  // limit); empty otherwise.
  std::string reason;

  friend bool operator==(const FinishedRequest&, const FinishedRequest&) = default;
};

// One line of the file (no line feed) and back. Decoding is strict about
// types: a line that is not an object with the members above is an error.
std::string encodeFinished(const FinishedRequest& r);
platform::Result<FinishedRequest> decodeFinished(std::string_view line);
// What GET /history shows of one request: the members of the file, with
// times in RFC 3339 (null when unknown), and the wait and the work in
// seconds (null when unknown).
platform::OrderedJson finishedJson(const FinishedRequest& r);
// Whole seconds between two times, or nothing when either is unknown.
std::optional<std::int64_t> secondsBetween(const platform::Time& from, const platform::Time& to);

// Where a request came from: the chat, a label or assignee trigger, or a
// comment on the forge.
std::string requestSource(const WakeupEvent& evt, bool trigger);

// The history, and what it needs to know of requests that have not finished
// yet (when each began to wait, who asked for each slot's work). Thread-safe.
// Only record() and load() touch the file, under mu_; what is under way has
// a mutex of its own that is never held across I/O, so the dispatcher may
// tell of it while it holds its table.
class History {
 public:
  static constexpr std::size_t kKeep = 500;
  static constexpr std::size_t kRewriteAbove = 1000;

  // An empty path keeps the history in memory only. The file is rewritten
  // down to the last `keep` lines when it holds more than `rewriteAbove`.
  History(std::string path, LogSink log, std::size_t keep = kKeep,
          std::size_t rewriteAbove = kRewriteAbove);

  // Reads the file; lines that cannot be read are left out and logged.
  void load() EXCLUDES(mu_);
  // Keeps one finished request and appends it to the file. A failed write
  // is logged; the request stays in memory.
  void record(FinishedRequest r) EXCLUDES(mu_);
  // Newest first.
  std::vector<FinishedRequest> newestFirst() const EXCLUDES(mu_);

  // The request for the issue began to wait now (not after a restart, so
  // the wait is unknown for a request restored from the state file).
  using IssueKey = std::pair<std::string, std::int64_t>;
  void queued(const IssueKey& key, std::string source, platform::Time at) EXCLUDES(workMu_);
  // A slot took the request; returns the seconds it waited in the queue, if
  // it did and that is known.
  std::optional<double> started(const std::string& slot, const WakeupEvent& evt,
                                const std::string& intent, const std::string& source,
                                platform::Time at) EXCLUDES(workMu_);
  // What is known of the slot's current work, which ends now: the request
  // as `started` was told of it, or only what the caller passes (after a
  // restart). The caller fills in finishedAt and outcome.
  FinishedRequest take(const std::string& slot, FinishedRequest fallback) EXCLUDES(workMu_);

 private:
  platform::Status rewrite() REQUIRES(mu_);

  const std::string path_;
  const LogSink log_;
  const std::size_t keep_;
  const std::size_t rewriteAbove_;

  mutable platform::Mutex mu_;
  std::deque<FinishedRequest> kept_ GUARDED_BY(mu_);  // oldest first, at most keep_
  std::size_t fileLines_ GUARDED_BY(mu_) = 0;
  platform::Mutex workMu_;
  struct Waiting {
    std::string source;
    platform::Time since;
  };
  std::map<IssueKey, Waiting> waiting_ GUARDED_BY(workMu_);
  std::map<std::string, FinishedRequest> working_ GUARDED_BY(workMu_);  // by slot
};

}  // namespace tolvo
