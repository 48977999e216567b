// The dispatcher: the long-running service that hands work requests from
// forge comments and Matrix messages to agent slots, one slot per request,
// keeping a queue while every slot is busy and a state file across restarts.
#pragma once

#include "common/wakeup_protocol.hpp"
#include "forge/forgejo_client.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/metrics.hpp"
#include "platform/netif.hpp"
#include "platform/time.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo {

namespace platform {
class Command;
}

using platform::Result;
using platform::Status;

// The static description of one slot, fixed at start-up.
struct SlotConfig {
  std::string name;
  std::string url;           // base URL of the slot's listener; paths are appended as is
  std::string token;         // the slot's own Forgejo token, empty when none
  std::string matrixRoomID;  // default Matrix reply room, empty when none

  friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

// Turns --slot values (name=URL) into slot configurations, in the order given.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// Fill Token / MatrixRoomID from name=value flags; a name no --slot gave fails.
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
Status applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// Reads name=token lines from a file that only its owner may read ("#"
// starts a comment line, blank lines are skipped) and fills Token like
// --slot-token does. A file readable by group or others is refused, and no
// error ever quotes a line, since the line holds a token.
Status applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path);

// The dispatcher's own base URL as the relay and the agents reach it:
// "http(s)://host[:port]" with no path, query or fragment (one trailing "/"
// is dropped). Anything else is refused.
Result<std::string> checkAdvertiseURL(std::string_view url);

// The dispatcher's own base URL: the advertised one when given (the
// interfaces are then never listed), else "http://<LAN address>:<port>".
using InterfaceLister = std::function<Result<std::vector<platform::NetworkInterface>>()>;
Result<std::string> dispatcherSelfURL(std::string_view advertiseURL, int port,
                                      const InterfaceLister& interfaces);

// Where the forge is asked what a user may do in a repository.
class ForgePermissions {
 public:
  virtual ~ForgePermissions() = default;
  // The user's permission level as the forge names it ("none", "read",
  // "write", "admin", "owner"); a user the forge does not know is "none".
  // An error when the forge could not say.
  virtual Result<std::string> permission(const std::string& repo, const std::string& user) = 0;
};

// ForgePermissions over the Forgejo API, with the client's identity and time
// limit. Its token must belong to an administrator of the repository (or of
// the site): Forgejo refuses everyone else with 403.
class ForgejoPermissions final : public ForgePermissions {
 public:
  explicit ForgejoPermissions(std::shared_ptr<ForgejoClient> forge) : forge_(std::move(forge)) {}
  Result<std::string> permission(const std::string& repo, const std::string& user) override;

 private:
  std::shared_ptr<ForgejoClient> forge_;
};

// Whether a forge user may ask for an agent: write, admin and owner may.
// Answers are kept per (repository, user) for the cache window, so a burst
// of comments costs one question; failures are never kept. Thread-safe.
class WriteAccessGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kCacheWindow{60};

  struct Verdict {
    bool allowed = false;
    std::string permission;  // as the forge named it
  };

  explicit WriteAccessGate(std::shared_ptr<ForgePermissions> forge, Clock clock = {},
                           std::chrono::seconds window = kCacheWindow);
  // An error when the forge could not say; the caller then refuses.
  Result<Verdict> check(const std::string& repo, const std::string& user);

 private:
  struct Cached {
    Verdict verdict;
    std::chrono::steady_clock::time_point at;
  };
  const std::shared_ptr<ForgePermissions> forge_;
  const Clock clock_;
  const std::chrono::seconds window_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Cached> cache_;  // guarded by mu_
};

// What a comment body asks of the dispatcher.
struct ClaudeCommand {
  bool found = false;  // the body holds a "/claude" command at all
  bool stop = false;   // "/claude stop" or "/claude cancel"
  std::string text;    // the request text of a work request; may be empty
};
ClaudeCommand parseClaudeCommand(std::string_view body);
// The request text of a chat message that starts with "!claude" (any case),
// trimmed; nothing when the message is not a request.
std::optional<std::string> parseMatrixClaudeCommand(std::string_view body);

// Whether a slot works on a request. The state file and /slots spell it
// "free" and "busy".
enum class SlotStatus { Free, Busy };
std::string_view toString(SlotStatus status);
// "busy" is Busy; anything else, an empty or unknown text included, is Free,
// so a damaged entry never claims a slot.
SlotStatus slotStatusFromString(std::string_view text);

// The run-time record of one slot.
struct SlotState {
  SlotConfig config;
  SlotStatus status = SlotStatus::Free;
  std::int64_t assignedIssue = 0;  // 0 for a chat request and on a free slot
  std::string assignedRepo;        // empty for a chat request and on a free slot
  platform::Time assignedAt;       // when the current (or, after a stop, the last) work began
  std::int64_t openedPR = 0;       // the pull request this slot opened, 0 when none
};

// The state file's encoding and decoding; pure, so tests can pin the format.
struct DispatcherState {
  std::map<std::string, SlotState> slots;  // only the persisted fields are used
  std::vector<QueuedWork> queue;
};
std::string encodeState(const DispatcherState& state);
Result<DispatcherState> decodeState(std::string_view text);

// Logs one line; the dispatcher's lines carry their "dispatcher: " prefix.
using LogSink = std::function<void(std::string_view line)>;
// Writes lines to standard error led by the local date and time.
LogSink stderrLogSink();

// The dispatcher: a fixed table of slots and a queue of waiting requests.
//
// Invariants, all under mu_ (which guards every SlotState field but config,
// the queue and drainCursor_):
// - A Busy slot holds the request it works on: assignedRepo and assignedIssue
//   name it (both empty/0 for a chat request) and assignedAt is set. A Free
//   slot has assignedRepo empty and assignedIssue 0.
// - A Busy slot is handed nothing but follow-ups on the request it works on:
//   a request for an issue that a slot works on goes to that slot.
// - An issue is in the queue at most once: a second request for a queued
//   issue replaces the waiting one in place.
// - The queue is oldest first; only a successful delivery removes its head.
// - openedPR may be set on a Free slot: a later request on that pull request
//   goes to the slot that opened it. Assigning a slot clears it only when the
//   request came through it.
// - drainCursor_ counts drains; successive drains start at successive free
//   slots, so one unreachable free slot cannot stall the queue.
// saveMu_ is always taken before mu_, never the other way round.
class Dispatcher {
 public:
  // Collaborators; tests put fakes in their place.
  struct Deps {
    std::shared_ptr<platform::HttpClient> slotClient;  // 5-second limit per request
    LogSink log;
    // When set, forge comments are obeyed only from users with write access.
    std::shared_ptr<WriteAccessGate> writeAccess = nullptr;
  };

  Dispatcher(std::string selfURL, std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile, Deps deps);
  // Waits for the drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Persistence; failures are logged, never returned.
  void save();
  void load();

  // The HTTP routes, exact paths.
  std::vector<std::pair<std::string, platform::HttpRoute>> router();

  platform::HttpAnswer handleWakeup(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleSlotFree(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleSlotOpenedPR(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleSlots(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleQueue(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleBroadcast(const platform::HttpServerRequest& req);
  // The status page, its JSON and the metrics.
  platform::HttpAnswer handleStatusPage(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleStatus(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleMetrics(const platform::HttpServerRequest& req);

  // What the status page names: the repository served and the forge's base
  // URL for its links. Before serving.
  void setPageInfo(std::string repo, std::string forgeURL);
  // Counts each answered request by route and status; give it to the server.
  std::function<void(std::string_view route, int status)> requestObserver();

  // Event handling.
  void handleEvent(const WakeupEvent& evt);
  void handleIssueComment(const WakeupEvent& evt);
  void handleMatrixMessage(const WakeupEvent& evt);
  void handlePullRequestClosed(const WakeupEvent& evt);
  void dispatchIssue(const std::string& intent, const WakeupEvent& evt);
  // Hands the oldest waiting request to one free slot. It holds mu through
  // the identity check and delivery, so no other request can be given to
  // that slot meanwhile, and /slots and /queue wait for the outcome rather
  // than show a half-made assignment: the slot reads "free" until the
  // delivery succeeded, and a failed drain leaves the request at the head.
  void tryDrainQueue();
  void stopSlotForIssue(const std::string& repo, std::int64_t issue);

  // Runs tryDrainQueue in a thread of its own that nobody waits for.
  void startDrain();
  // Waits until no drain started by startDrain runs, or the timeout passes;
  // true when none runs. For orderly shutdown and tests.
  bool waitForDrains(std::chrono::milliseconds timeout);

  // From now on no slot is tried: a request that has not yet reached a slot
  // is queued (and saved) instead, and drains hand nothing out, so a stop
  // waits at most for the slot call already in flight. Nothing is lost: the
  // queue is in the state file for the next start.
  void beginStop();
  // Waits until every change under way (a request being decided, a drain, a
  // stop, a freed slot) is in the state file, or the timeout passes; true
  // when none is left. Acknowledgement comments are not waited for.
  bool waitForSaves(std::chrono::milliseconds timeout);

  // Snapshots, taken under mu.
  std::map<std::string, SlotState> slotsSnapshot();
  std::vector<QueuedWork> queueSnapshot();

 private:
  Status verifySlotIdentity(const SlotConfig& slot);
  Status postToSlot(const SlotConfig& slot, const std::string& body);
  std::string dispatchMsg(const std::string& intent, const SlotConfig& slot,
                          const WakeupEvent& evt) const;
  // What dispatchIssue decided for one request.
  struct Decision {
    enum class Outcome { FollowUp, PROwner, Assigned, Queued, QueueUpdated, Dropped };
    Outcome outcome = Outcome::Dropped;
    std::string slotName;         // the slot that took it, if any
    std::size_t queueLength = 0;  // after a new request joined the queue
    bool duringStop = false;      // queued without trying slots
  };
  // Chooses a slot (delivering to it) or the queue; holds mu_ throughout.
  Decision decide(const std::string& intent, const WakeupEvent& evt);
  // Logs the decision and answers on the issue under the right identity.
  void acknowledge(const Decision& decision, const std::string& intent, const WakeupEvent& evt);
  // With a write-access gate: whether the comment's author may ask; a refusal
  // is logged and, when the forge gave an answer, told on the issue.
  bool mayAsk(const WakeupEvent& evt);
  // Marks a slot busy with a request. Caller holds mu_.
  static void markBusy(SlotState& slot, const WakeupEvent& evt);

  ForgejoCommenter& commenterFor(const std::string& slotName);
  void comment(ForgejoCommenter& commenter, const WakeupEvent& evt, const std::string& body,
               std::string_view failureLog);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log_(fmt::format(format, std::forward<Args>(args)...));
  }

  void registerMetrics();
  void countOutcome(std::string_view outcome);
  void countSlotFailure(const SlotConfig& slot, std::string_view call);

  const std::string selfURL_;
  const std::string matrixBotToken_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  const std::shared_ptr<platform::HttpClient> client_;
  std::string keepAsideStateFile();

  const std::string stateFile_;
  const LogSink log_;
  const std::shared_ptr<WriteAccessGate> writeAccess_;

  // Always taken before mu_; makes state-file writes one at a time.
  std::mutex saveMu_;

  // Guards every SlotState field but config, the queue and drainCursor_; see
  // the invariants above.
  std::mutex mu_;
  std::map<std::string, SlotState> slots_;  // the set of names never changes
  std::deque<QueuedWork> queue_;            // oldest first
  std::size_t drainCursor_ = 0;
  std::atomic<bool> stopping_{false};

  // The request each busy slot works on, for the status page only (the
  // state file does not keep it). Guarded by mu_.
  std::map<std::string, std::string> intents_;
  std::string pageRepo_;
  std::string pageForgeURL_;
  platform::MetricsRegistry metrics_;

  std::mutex drainsMu_;
  std::condition_variable drainsDone_;
  int drainsRunning_ = 0;  // guarded by drainsMu_

  // Counts a change from its start until it is saved, for waitForSaves.
  class Unsaved {
   public:
    explicit Unsaved(Dispatcher& d);
    ~Unsaved();
    Unsaved(const Unsaved&) = delete;
    Unsaved& operator=(const Unsaved&) = delete;

   private:
    Dispatcher& d_;
  };
  std::mutex unsavedMu_;
  std::condition_variable allSaved_;
  int unsaved_ = 0;  // guarded by unsavedMu_
};

// `dispatcher broadcast`: POSTs {"event","message"} to the local dispatcher's
// /broadcast and prints its trimmed answer.
Status runDispatcherBroadcast(int port, std::string_view event, std::string_view message,
                              std::ostream& out);

// Attaches the dispatcher group and its commands to the root.
void registerDispatcherCommands(platform::Command& root);

}  // namespace tolvo
