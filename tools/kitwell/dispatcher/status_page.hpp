// The dispatcher's status page: a self-contained HTML view of the slots and
// the queue that reads as a snapshot without JavaScript and refreshes itself
// from the page's own JSON route when scripts run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvo {

struct StatusView {
  struct Slot {
    std::string name;
    bool busy = false;
    std::string repo;        // empty for a chat request
    std::int64_t issue = 0;  // 0 for a chat request
    std::string intent;      // empty when not known (e.g. after a restart)
    std::string since;       // RFC 3339, empty on a free slot
    std::int64_t openedPR = 0;
    // Set while its last calls failed: how many in a row, and when it is
    // tried again (RFC 3339; may be past while a check is under way).
    int failedCalls = 0;
    std::string unreachableUntil;
    std::string kind;  // of agent it runs
  };
  struct Waiting {
    std::string repo;
    std::int64_t issue = 0;
    std::string user;
    std::string intent;
    std::string kind;  // of agent it waits for
  };
  // A request that ended; durations as spanText words them, empty when
  // not known.
  struct Finished {
    std::string repo;
    std::int64_t issue = 0;
    std::string user;
    std::string intent;
    std::string slot;
    std::string outcome;
    std::string reason;      // empty unless the dispatcher stopped it on its own
    std::string finishedAt;  // RFC 3339
    std::string waited;
    std::string worked;
  };
  std::string repo;      // the repository the dispatcher serves
  std::string forgeURL;  // base URL for links to issues and pull requests
  // Whether the page tells the kinds of agent apart (a column of the slots,
  // a note on each waiting request); the JSON has "kind" members only then.
  bool showKinds = false;
  std::vector<Slot> slots;
  std::vector<Waiting> queue;
  std::vector<Finished> history;  // newest first
  // RFC 3339 of the first of the failed state-file writes since the last
  // good one; empty while writes succeed.
  std::string savesFailingSince;
};

// The path the page's script polls.
inline constexpr const char* kStatusPagePollPath = "/status";

// The most recent finished requests the page shows; /history has them all.
inline constexpr std::size_t kStatusPageHistory = 50;

// A duration for people: "45s", "3m 12s", "2h 5m", "3d 4h".
std::string spanText(std::int64_t seconds);

std::string renderStatusPage(const StatusView& view);
// The same view as compact JSON, for the page's script.
std::string statusViewJson(const StatusView& view);

}  // namespace tolvo
