// The dispatcher: the long-running service that hands work requests from
// forge comments and Matrix messages to agent slots, one slot per request,
// keeping a queue while every slot is busy and a state file across restarts.
//
// The parts: slot_flags (the command line's slots), claude_command (what a
// message asks), access (who may ask), slot_table (which slot gets what),
// state_file (the file kept across restarts). This class wires them to the
// network: the HTTP routes, the calls to the slots' listeners and the
// acknowledgement comments on the forge.
#pragma once

#include "common/wakeup_protocol.hpp"
#include "dispatcher/access.hpp"
#include "dispatcher/claude_command.hpp"
#include "dispatcher/forgejo_webhook.hpp"
#include "dispatcher/history.hpp"
#include "dispatcher/log.hpp"
#include "dispatcher/progress.hpp"
#include "dispatcher/slot_flags.hpp"
#include "dispatcher/slot_table.hpp"
#include "dispatcher/state_file.hpp"
#include "dispatcher/status_page.hpp"
#include "forge/forgejo_client.hpp"
#include "platform/duration.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/metrics.hpp"
#include "platform/mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo {

namespace platform {
class Command;
}

// Where an event came from, which decides what its claims are worth.
enum class EventOrigin {
  Relay,          // POST /wakeup: whoever reached the port (and knew the key, if one is set)
  SignedWebhook,  // POST /forgejo/webhook with a good signature: the forge itself
  MatrixSync,     // the dispatcher's own Matrix sync loop
};

// The dispatcher: a SlotTable and the calls that carry out its plans.
//
// mu_ guards the table. A request is decided under it from the plan through
// the identity checks and deliveries, so requests are decided one at a time
// and no slot can be handed two at once. The state file's save lock is
// always taken before mu_, never the other way round.
class Dispatcher {
 public:
  // Makes the commenter that speaks for a slot with its own forge token.
  using SlotCommenterFactory =
      std::function<std::shared_ptr<ForgejoCommenter>(const std::string& token)>;

  // Collaborators; tests put fakes in their place.
  struct Deps {
    std::shared_ptr<platform::HttpClient> slotClient;  // 5-second limit per request
    LogSink log;
    // When set, forge comments are obeyed only from users with write access.
    std::shared_ptr<WriteAccessGate> writeAccess = nullptr;
    // When set, a slot with a token of its own acknowledges under its own
    // identity; otherwise every comment is the dispatcher's.
    SlotCommenterFactory slotCommenter = nullptr;
    // The repositories served, owner/name; an event for any other is
    // ignored before anything is asked of the forge.
    std::vector<std::string> repos{};
    // Matrix IDs whose requests are obeyed, wherever they arrive; empty:
    // every sender in the sync loop's rooms.
    std::vector<std::string> matrixAllowSenders{};
    // When not empty, /wakeup is answered only with ?key=<it>.
    std::string wakeupKey{};
    // When set, /forgejo/webhook takes the forge's signed deliveries, and
    // forge events posted to /wakeup are ignored (the relay would otherwise
    // hand over each one a second time, unsigned).
    std::shared_ptr<ForgejoWebhook> webhook = nullptr;
    // With writeAccess: asked whether a pull request is closed before a
    // relayed "closed" stops the slot working on it. With webhook: asked for
    // a submitted review's comments; without it a review is read as a
    // comment of its summary.
    std::shared_ptr<ForgePullRequests> pulls = nullptr;
    // Requests that may wait; a new one beyond it is refused.
    std::size_t maxQueue = kDefaultMaxQueue;
    // Whether each request's acknowledgement is edited as the request moves
    // (picked up, pull request opened, done, stopped) rather than left as
    // first posted.
    bool progressComments = false;
    // When set ("https://host/path", no trailing "/"), a pick-up comment
    // links to <it>/<slot>/, the slot's session page behind the operator's
    // proxy.
    std::string sessionLinkBase{};
    // When not zero, a slot busy for longer than this since its work began
    // is stopped and freed.
    platform::Duration maxWorkTime{0};
    // When not zero, a busy slot whose listener has told of no activity for
    // longer than this is stopped and freed; the listeners are asked every
    // activityCheckEvery.
    platform::Duration maxIdleTime{0};
    std::chrono::milliseconds activityCheckEvery{std::chrono::minutes(1)};
    // The words that ask for an agent in a comment ("/WORD") or in chat
    // ("!WORD"), each the kind of agent it asks for.
    std::vector<std::string> triggerWords{std::string(kDefaultAgentKind)};
  };
  static constexpr std::size_t kDefaultMaxQueue = 10000;

  Dispatcher(std::string selfURL, std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile, Deps deps);
  // Waits for the drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Restores the state file's slots and queue; no network call, so it may
  // run before the port is bound. Failures are logged, never returned.
  void load() EXCLUDES(mu_);
  // Checks the listener of each slot load() restored as busy, all at once,
  // and frees those that do not answer. Returns when every check has.
  void checkRestoredSlots() EXCLUDES(mu_);

  // The HTTP routes, exact paths, each with the methods it accepts.
  std::vector<std::pair<std::string, platform::HttpRoute>> router();
  // What the status page names: the repository served and the forge's base
  // URL for its links. Before serving.
  void setPageInfo(std::string repo, std::string forgeURL);
  // Counts each answered request by route and status; give it to the server.
  std::function<void(std::string_view route, int status)> requestObserver();

  // What became of an event, for its HTTP answer.
  enum class Handled {
    Done,       // acted on, refused or ignored, and saved where it changed anything
    NotSaved,   // acted on, but the state file could not be written
    QueueFull,  // a new request, refused: the queue is at its limit
  };
  // The answer for a route: 200, or 503 with "state not saved" or "queue full".
  static platform::HttpAnswer answerFor(Handled handled);

  // An event as /wakeup (or, mapped, /forgejo/webhook) takes it. Events
  // for a repository not served are ignored with one log line.
  Handled handleEvent(const WakeupEvent& evt, EventOrigin origin = EventOrigin::Relay)
      EXCLUDES(mu_);
  // A request from the chat intake (also reached through handleEvent); the
  // allowed senders apply wherever it came from.
  Handled handleMatrixMessage(const WakeupEvent& evt, EventOrigin origin = EventOrigin::MatrixSync,
                              const std::string& kind = std::string(kDefaultAgentKind))
      EXCLUDES(mu_);
  // An issue labelled or assigned for work, from a signed delivery: a work
  // request from evt.user (the write-access gate applies to that login)
  // unless a slot already has the issue or it waits in the queue, since the
  // forge tells the current labels, not which one changed.
  Handled handleTrigger(const WakeupEvent& evt, const std::string& intent,
                        const std::string& kind = std::string(kDefaultAgentKind)) EXCLUDES(mu_);

  // The command for an agent that the text holds, for any of the trigger
  // words; found is false when it holds none.
  AgentCommand commandIn(std::string_view text) const;

  // Hands the oldest waiting request to one free slot. It holds mu_ through
  // the identity check and delivery, so no other request can be given to
  // that slot meanwhile, and /slots and /queue wait for the outcome rather
  // than show a half-made assignment: the slot reads "free" until the
  // delivery succeeded, and a failed drain leaves the request at the head.
  void tryDrainQueue() EXCLUDES(mu_);
  // Runs tryDrainQueue in a thread of its own that nobody waits for.
  void startDrain() EXCLUDES(drainsMu_);
  // Runs checkRestoredSlots, then, until destruction, checks each slot whose
  // back-off has ended, once a second, in threads of their own, and stops
  // the slots past a time limit.
  void startBackgroundChecks() EXCLUDES(drainsMu_, mu_);
  // Waits until no drain started by startDrain runs, or the timeout passes;
  // true when none runs. For orderly shutdown and tests.
  bool waitForDrains(std::chrono::milliseconds timeout) EXCLUDES(drainsMu_);

  // From now on no slot is tried: a request that has not yet reached a slot
  // is queued (and saved) instead, and drains hand nothing out, so a stop
  // waits at most for the slot call already in flight. Nothing is lost: the
  // queue is in the state file for the next start.
  void beginStop();
  // Waits until every change under way (a request being decided, a drain, a
  // stop, a freed slot) is in the state file, or the timeout passes; true
  // when none is left. Acknowledgement comments are not waited for.
  bool waitForSaves(std::chrono::milliseconds timeout) EXCLUDES(unsavedMu_);

  // Snapshots, taken under mu_.
  std::map<std::string, SlotState> slotsSnapshot() EXCLUDES(mu_);
  std::vector<QueuedWork> queueSnapshot() EXCLUDES(mu_);

 private:
  // Routes.
  platform::HttpAnswer handleWakeup(const platform::HttpServerRequest& req);
  // /wakeup's quick look (on the HTTP server's own thread): answers the
  // refusals and the events that ask for nothing, which touch no state and
  // log nothing; every other event goes to handleWakeup.
  std::optional<platform::HttpAnswer> quickWakeup(const platform::HttpServerRequest& req) const;
  // The relayed event in `evt`, or the refusal that answers the request.
  std::optional<platform::HttpAnswer> readWakeup(const platform::HttpServerRequest& req,
                                                 WakeupEvent& evt) const;
  platform::HttpAnswer handleForgejoWebhook(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleSlotFree(const platform::HttpServerRequest& req) EXCLUDES(mu_);
  platform::HttpAnswer handleSlotOpenedPR(const platform::HttpServerRequest& req) EXCLUDES(mu_);
  platform::HttpAnswer handleSlots(const platform::HttpServerRequest& req) EXCLUDES(mu_);
  platform::HttpAnswer handleQueue(const platform::HttpServerRequest& req) EXCLUDES(mu_);
  platform::HttpAnswer handleBroadcast(const platform::HttpServerRequest& req) EXCLUDES(mu_);
  platform::HttpAnswer handleStatusPage(const platform::HttpServerRequest& req) EXCLUDES(mu_);
  platform::HttpAnswer handleStatus(const platform::HttpServerRequest& req) EXCLUDES(mu_);
  platform::HttpAnswer handleMetrics(const platform::HttpServerRequest& req);
  platform::HttpAnswer handleHistory(const platform::HttpServerRequest& req);

  // Events.
  Handled handleIssueComment(const WakeupEvent& evt) EXCLUDES(mu_);
  // A review submitted on a pull request, evt as WebhookDelivery::Review
  // has it. On a pull request that a slot opened or works on, the review's
  // comments are fetched and, when it asks for work, sent as one request
  // with their places; otherwise, or when the forge cannot tell them, the
  // summary is read as a comment.
  Handled handleReview(const WakeupEvent& evt, std::string_view eventType) EXCLUDES(mu_);
  // Comments by these logins are never requests.
  static bool fromIgnoredCommenter(const WakeupEvent& evt);
  // A comment on an issue of a repository served here that holds no
  // command: nothing changes and nothing is logged. Most comments are such.
  bool asksNothing(const WakeupEvent& evt, EventOrigin origin) const;
  Handled handlePullRequestClosed(const WakeupEvent& evt, EventOrigin origin) EXCLUDES(mu_);
  // Whether the event's repository is served here (and its issue number
  // sound); logs the refusal.
  bool serves(const WakeupEvent& evt);
  // Whether a request for an issue a slot works on (or that waits in the
  // queue) goes on as a follow-up (or update), or is skipped.
  enum class Repeat { FollowUp, Skip };
  // A work request from the forge or the chat, for an agent of the kind: to
  // a slot, or to the queue. `shown`, when set, stands for the intent in the
  // comments that answer it, for an intent too long to repeat there.
  Handled dispatchRequest(const std::string& intent, const WakeupEvent& evt,
                          Repeat repeat = Repeat::FollowUp,
                          const std::string& kind = std::string(kDefaultAgentKind),
                          std::string_view shown = {}) EXCLUDES(mu_);
  // `why` ends the request's progress comment: "Stopped (<why>)".
  Handled stopSlotForIssue(const std::string& repo, std::int64_t issue, std::string_view why)
      EXCLUDES(mu_);

  // Returns once a save that holds every change made before the call has
  // been synced, or has failed. Changes that arrive while a save runs share
  // the next one, written by one of their callers. A failure is logged,
  // counted and shown until a save succeeds again.
  Status save() EXCLUDES(mu_, healthMu_, groupMu_);
  // One save of the table as it is now. Takes the save lock, then mu_.
  Status writeState() EXCLUDES(mu_, healthMu_);

  // Slot calls.
  Status verifySlotIdentity(const SlotConfig& slot);
  Status postToSlot(const SlotConfig& slot, const std::string& body);
  std::string dispatchMsg(const std::string& intent, const SlotConfig& slot,
                          const WakeupEvent& evt) const;
  using Clock = std::chrono::steady_clock;

  // What dispatchRequest decided for one request.
  struct Decision {
    enum class Outcome {
      FollowUp,
      PROwner,
      Assigned,
      Queued,
      QueueUpdated,
      Dropped,
      UnderWay,
      QueueFull,
      NoSuchKind,  // no slot runs the kind asked for
    };
    Outcome outcome = Outcome::Dropped;
    std::string slotName;         // the slot that took it, if any
    std::size_t queueLength = 0;  // after a new request joined the queue, or when it was full
    bool duringStop = false;      // queued without trying slots
  };
  // Carries out the table's plan (delivering to a slot) or queues the
  // request. The issue is marked as being decided throughout; mu_ is
  // released for each slot call.
  Decision decide(const QueuedWork& request, Repeat repeat) EXCLUDES(mu_);
  Decision decideLocked(const QueuedWork& request, Repeat repeat) REQUIRES(mu_);

  // One call to a slot: reserved for its duration, made without mu_, its
  // outcome recorded in the slot's back-off. A slot backing off is not
  // called at all.
  struct SlotCall {
    std::string failedAt;  // "identity check failed" or "unreachable"; empty on success
    std::string error;
    bool ok() const { return failedAt.empty(); }
  };
  SlotCall callSlot(const std::string& name, const std::string& body, bool check) REQUIRES(mu_);
  SlotCall callSlot(const std::string& name, const std::string& intent, const WakeupEvent& evt,
                    bool check) REQUIRES(mu_);
  // Logs the decision and answers on the issue under the right identity.
  void acknowledge(const Decision& decision, const QueuedWork& request);
  // With a write-access gate: whether the comment's author may ask; a refusal
  // is logged and, when the forge gave an answer, told on the issue.
  bool mayAsk(const WakeupEvent& evt);

  ForgejoCommenter& commenterFor(const std::string& slotName);
  // The pick-up comment's text, with the session link when there is one.
  std::string pickUpBody(const std::string& slotName, const std::string& intent) const;
  std::string watchLine(const std::string& slotName) const;

  // Progress comments. Every edit sends the whole text; edits of one
  // comment may race (a slot's "free" can follow its "opened-pr" at once),
  // so each carries a serial and an older one is never sent after a newer.
  struct CommentEdit {
    std::string repo;
    std::int64_t id = 0;
    std::string postedBy;
    std::string body;
    std::uint64_t serial = 0;
  };
  // Posts the acknowledgement as a comment to follow and records it for the
  // slot (or, with an empty slot name, the queued issue) if the request is
  // still there; a failure is logged with failureLog.
  void postFollowed(ForgejoCommenter& as, const std::string& slotName, const WakeupEvent& evt,
                    const std::string& body, platform::Time at, std::string_view failureLog)
      EXCLUDES(mu_);
  // Adds a line to the slot's comment, if it has one; `last` forgets it.
  std::optional<CommentEdit> progressStep(
      const std::string& slotName, const std::function<std::string(const ProgressComment&)>& line,
      bool last) REQUIRES(mu_);
  // The queued issue's comment moves to the slot that took it.
  std::optional<CommentEdit> pickedUpStep(const SlotTable::IssueKey& key,
                                          const std::string& slotName, platform::Time at)
      REQUIRES(mu_);
  void sendEdit(const CommentEdit& edit) EXCLUDES(mu_, editMu_);
  // sendEdit in a thread of its own: the slot's routes never wait for the forge.
  void startEdit(std::optional<CommentEdit> edit) EXCLUDES(drainsMu_);
  void comment(ForgejoCommenter& commenter, const WakeupEvent& evt, const std::string& body,
               std::string_view failureLog);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log_(fmt::format(format, std::forward<Args>(args)...));
  }

  // The history: what a slot worked on, as it ends (the slot still holds
  // it), to be finished once mu_ is released; and a finished request kept,
  // counted and timed. finish does file I/O, so never under mu_.
  FinishedRequest endWork(const std::string& slot) REQUIRES(mu_);
  void finish(FinishedRequest r, std::string_view outcome, std::string reason = {}) EXCLUDES(mu_);
  // A request that no slot took, or that a slot could not be given.
  void finishUntaken(const WakeupEvent& evt, const std::string& intent, bool trigger,
                     const std::string& slot, std::string_view outcome) EXCLUDES(mu_);
  // Seconds a drained request waited, for the histogram.
  void observeWait(std::optional<double> seconds);
  // The newest finished requests, for the status page.
  std::vector<StatusView::Finished> historyView();

  // What is left of a stop once mu_ is released.
  struct StoppedWork {
    std::string slot;
    std::optional<CommentEdit> edit;
    FinishedRequest work;
  };
  // Frees the slot busy with the key's request and sends it the stop; mu_
  // is released for the call, the issue marked as being decided throughout.
  // `line` ends the request's progress comment.
  StoppedWork stopBusySlot(const std::string& slot, const SlotTable::IssueKey& key,
                           const std::string& line) REQUIRES(mu_);
  // Saves, edits the progress comment, records the request as stopped (with
  // `reason`, when there is one) and drains into the freed slot; true when
  // the state file was written.
  bool afterStop(StoppedWork stopped, std::string reason) EXCLUDES(mu_);

  // The time limits, from the background checks.
  struct BusyWork {
    SlotConfig config;
    SlotTable::IssueKey key;
    platform::Time since;  // assignedAt: which piece of work this is
  };
  std::vector<BusyWork> busyWork() EXCLUDES(mu_);
  void checkTimeLimits() EXCLUDES(mu_);
  void stopIdleSlots() EXCLUDES(mu_);
  // When the slot's listener last saw its session do anything.
  Result<platform::Time> slotActivity(const SlotConfig& slot);
  // Stops the work unless it ended, or the slot is in another caller's hands
  // (then the next check tries again); `line` is its whole story's end.
  void stopForLimit(const BusyWork& work, const std::string& line) EXCLUDES(mu_);

  void registerMetrics();
  void registerHistoryMetrics();
  StatusView statusView() EXCLUDES(mu_, healthMu_);
  void countOutcome(std::string_view outcome);
  void countSlotFailure(const SlotConfig& slot, std::string_view call);
  void countSaveFailure();

  const std::string selfURL_;
  const std::string matrixBotToken_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  // Fixed after construction: read without a lock.
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  const std::shared_ptr<platform::HttpClient> client_;
  const LogSink log_;
  const std::shared_ptr<WriteAccessGate> writeAccess_;
  const std::set<std::string, std::less<>> repos_;
  const std::set<std::string, std::less<>> matrixAllowSenders_;
  const std::string wakeupKey_;
  const std::shared_ptr<ForgePullRequests> pulls_;
  const std::shared_ptr<ForgejoWebhook> webhook_;
  const std::size_t maxQueue_;
  const bool progressComments_;
  const std::string sessionLinkBase_;
  const platform::Duration maxWorkTime_;
  const platform::Duration maxIdleTime_;
  const std::chrono::milliseconds activityCheckEvery_;
  // Only the background checks' thread touches these.
  Clock::time_point nextActivityCheck_;
  // The slots whose listener could not tell of their activity, with the
  // work (its assignedAt) that was logged for, so one line is written per
  // piece of work rather than one per check.
  std::map<std::string, platform::Time> activityUnknown_;
  const std::vector<std::string> triggerWords_;
  // Whether any slot runs a kind other than the default: only then do the
  // page and the metrics tell kinds apart.
  const bool showKinds_;

  // Whether the state file is being written, for the page and /status.
  platform::Mutex healthMu_;
  platform::Time savesFailingSince_ GUARDED_BY(healthMu_);  // zero while saves succeed

  StateFile stateFile_;
  History history_;
  // Group commit. Each save() call is one generation; a saver writes every
  // generation asked for when it began. Never held while mu_ is taken.
  platform::Mutex groupMu_;
  platform::CondVar groupSaved_;
  std::uint64_t saveAsked_ GUARDED_BY(groupMu_) = 0;
  std::uint64_t savedThrough_ GUARDED_BY(groupMu_) = 0;
  std::uint64_t failedThrough_ GUARDED_BY(groupMu_) = 0;
  std::string saveError_ GUARDED_BY(groupMu_);
  bool saving_ GUARDED_BY(groupMu_) = false;
  SlotRecordCache slotTexts_ GUARDED_BY(stateFile_.saveLock());
  StatePieces savePieces_ GUARDED_BY(stateFile_.saveLock());

  platform::Mutex mu_ ACQUIRED_AFTER(stateFile_.saveLock());
  SlotTable table_ GUARDED_BY(mu_);
  // Kept only with progress comments, saved with the table.
  ProgressComments progress_ GUARDED_BY(mu_);
  std::uint64_t editSerial_ GUARDED_BY(mu_) = 0;
  // Held through an edit's forge call; no route takes it.
  platform::Mutex editMu_;
  std::map<std::int64_t, std::uint64_t> editsSent_ GUARDED_BY(editMu_);  // comment id → serial
  // Restored busy by load(), not yet checked.
  std::vector<std::string> restored_ GUARDED_BY(mu_);
  // Tells the background checks to end.
  bool closing_ GUARDED_BY(mu_) = false;
  // Told only of closing_: the background checks wait on it a second at a
  // time, not woken by every slot call as changed_ would.
  platform::CondVar closed_;
  // Checks a slot whose back-off has ended; true when one answered.
  bool recheckBackedOff() EXCLUDES(mu_);
  // Told of every reservation released and every decision ended.
  platform::CondVar changed_;
  // Read without mu_, so that a stop takes effect while a request holds it.
  std::atomic<bool> stopping_{false};

  // Set before serving, read only after.
  std::string pageRepo_;
  std::string pageForgeURL_;
  platform::MetricsRegistry metrics_;

  platform::Mutex drainsMu_;
  platform::CondVar drainsDone_;
  int drainsRunning_ GUARDED_BY(drainsMu_) = 0;
  // Runs fn in a thread that the destructor waits for.
  void startTracked(std::function<void()> fn) EXCLUDES(drainsMu_);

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
  platform::Mutex unsavedMu_;
  platform::CondVar allSaved_;
  int unsaved_ GUARDED_BY(unsavedMu_) = 0;
};

// `dispatcher broadcast`: POSTs {"event","message"} to the local dispatcher's
// /broadcast and prints its trimmed answer.
Status runDispatcherBroadcast(int port, std::string_view event, std::string_view message,
                              std::ostream& out);

// Attaches the dispatcher group and its commands to the root.
void registerDispatcherCommands(platform::Command& root);

}  // namespace tolvo
