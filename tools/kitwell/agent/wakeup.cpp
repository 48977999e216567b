/*
 * Runs one slot's wakeup listener. It is an HTTP server that takes each event posted to /wakeup,
 * queues it for /pending, and writes a WAKEUP line for events that pass the event and workflow
 * filters before routing them to the session's event pipe or on-dispatch command; Matrix messages
 * to the slot's own account enter the same path. addWakeupCommand reads the flags into
 * WakeupOptions, runWakeupListener fills a missing slot or port from the worktree, and
 * wakeupConfig checks and completes them. serveWakeupListener then opens the log, makes sure the
 * port is free, registers with the relay, serves until a signal or a failure, and deregisters.
 * WakeupListener holds what its request handlers, the Matrix loop, the metrics and the shutdown
 * share.
 */
#include "agent/wakeup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "agent/delivery.hpp"
#include "agent/thoughts.hpp"
#include "agent/viewer_page.hpp"
#include "chat/matrix_client.hpp"
#include "common/credentials.hpp"
#include "common/relay_client.hpp"
#include "common/site.hpp"
#include "common/slot.hpp"
#include "common/wakeup_protocol.hpp"
#include "platform/cli.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/keep_until_exit.hpp"
#include "platform/line_logger.hpp"
#include "platform/log_file.hpp"
#include "platform/metrics.hpp"
#include "platform/mutex.hpp"
#include "platform/netif.hpp"
#include "platform/signals.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo {
namespace {

using namespace std::chrono_literals;

// Lifetime handed to newPendingQueue for the events it holds.
constexpr auto kPendingTTL = std::chrono::minutes(10);
// The events sent here carry at most what a 64 KiB event holds (the
// dispatcher cuts one there), in JSON whose escaping may grow it up to six
// times; the other routes take no body.
constexpr size_t kMaxWakeupBody = 512 * 1024;
// Cap for routes that read no body, so a client cannot push an unbounded upload at them.
constexpr size_t kNoBody = 4096;
// How long requests still in flight may run after deregistering; past it, the server and what it
// reaches are kept alive until the process exits instead of being destroyed.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// Everything the running listener shares between its request handlers, its
// Matrix loop and its shutdown.
class WakeupListener {
 public:
  // A null log leaves WAKEUP lines on standard output.
  WakeupListener(std::string slotName, std::set<std::string> events,
                 std::set<std::string> workflows, std::string eventPipe, std::string onDispatch,
                 std::shared_ptr<platform::RotatingLog> log)
      : slotName_(std::move(slotName)),
        sessionLog_("/tmp/claude-" + slotName_ + ".log"),
        events_(std::move(events)),
        workflows_(std::move(workflows)),
        pending_(newPendingQueue(kPendingTTL)),
        log_(std::move(log)) {
    // The router gets the pipe path and the command as given; an empty string reaches it
    // unchanged.
    router_.eventPipe = std::move(eventPipe);
    router_.onDispatch = std::move(onDispatch);
    // Registered last, once pending_ and router_, which the scrape-time readers query, already
    // exist.
    registerMetrics();
  }

  // Set before serving begins and never changed afterwards.
  void setMatrix(MatrixSyncer* syncer) { matrix_ = syncer; }

  // Installs every route on the server; it must run before serving starts, because the handlers
  // capture this and reach pending_, router_ and the log.
  void addRoutes(platform::HttpServer& server) {
    addPageRoutes(server);
    server.route("/wakeup", {.methods = {"POST"},
                             .body = platform::BodyLimit::refuse(kMaxWakeupBody),
                             .handler = [this](const platform::HttpServerRequest& req) {
                               // Always answers 200 once the event is handled, including when the
                               // filters drop it; readWakeupEnvelope is the only parse of the
                               // body.
                               handleWakeup(readWakeupEnvelope(req.body));
                               return platform::HttpAnswer::empty(200);
                             }});
    server.route("/pending", {.methods = {"GET"},
                              .body = platform::BodyLimit::refuse(kNoBody),
                              .handler = [this](const platform::HttpServerRequest& req) {
                                // Only callers on this host may take the queued events; any other
                                // address gets 403 and leaves the queue as it is.
                                if (!req.fromLoopback()) return platform::HttpAnswer::empty(403);
                                platform::HttpAnswer answer;
                                answer.contentType = "application/json";
                                // Whatever drain() hands back is written out as the JSON body.
                                answer.body = pendingJSON(pending_->drain());
                                return answer;
                              }});
    // The identity answer only reads what is fixed at start: it is given
    // in the turn that read the request, with no thread of its own.
    auto identity = [this](const platform::HttpServerRequest&) {
      // With no slot name the answer is an empty 200, which alreadyListening still counts as this
      // slot's own listener, so a second start with no slot exits instead of failing.
      if (slotName_.empty()) return platform::HttpAnswer::empty(200);
      platform::HttpAnswer answer;
      answer.contentType = "application/json";
      answer.body = buildIdentityAnswer(slotName_) + "\n";
      return answer;
    };
    // /healthz takes any method; the same lambda doubles as the quick answer, so a health probe
    // never waits for a handler thread.
    server.route("/healthz",
                 {.body = platform::BodyLimit::refuse(kNoBody),
                  .handler = identity,
                  .quick = [identity](const platform::HttpServerRequest& req)
                      -> std::optional<platform::HttpAnswer> { return identity(req); }});
    // Reports when the session last showed life; see activityJSON.
    server.route("/activity", {.methods = {"GET"},
                               .body = platform::BodyLimit::refuse(kNoBody),
                               .handler = [this](const platform::HttpServerRequest&) {
                                 platform::HttpAnswer answer;
                                 answer.contentType = "application/json";
                                 answer.body = activityJSON() + "\n";
                                 return answer;
                               }});
    // The stream counts itself as a viewer for the gauge for as long as tailThoughts runs, and the
    // third callback ends the tail once the client's stream has closed. Caching and proxy
    // buffering are turned off so each piece reaches the browser as soon as it is written.
    server.route("/thoughts",
                 {.body = platform::BodyLimit::refuse(kNoBody),
                  .handler = [this](const platform::HttpServerRequest&) {
                    platform::HttpAnswer answer;
                    answer.contentType = "text/event-stream";
                    answer.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
                    answer.stream = [this, path = sessionLog_](platform::HttpStream& out) {
                      ViewerCount counted(viewers_);
                      tailThoughts({[&out](std::string_view s) { out.write(s); }, [] {},
                                    [&out] { return !out.open(); }},
                                   path);
                    };
                    return answer;
                  }});
  }

  // The event is read once, where it arrives; everything below works from
  // that reading and from the bytes it views.
  void handleWakeup(const WakeupEnvelope& event) {
    // Every event is counted and queued before filtering, so /pending also holds events the
    // filters keep out of the WAKEUP log and away from the router.
    countEvent(event.event);
    pending_->enqueue(event);
    if (passesFilters(event, events_, workflows_)) {
      announce(wakeupLine(event.body));
      router_.route(event);
      // Only events that pass the filters advance the activity time.
      noteDelivered();
    }
    // The event's room is handed to the Matrix loop whether or not the event passed the filters.
    if (matrix_) matrix_->addRoom(event.matrixRoomID);
  }

  // The filters do not apply to chat messages: the slot's own account only
  // hears rooms it was sent to.
  void handleMatrixMessage(const std::string& room, const std::string& sender,
                           const std::string& text) {
    // The message is built into the same body format /wakeup receives and read back, so it is
    // queued, logged and routed exactly like a posted event.
    const std::string body = buildLocalMatrixMessage(sender, room, text);
    const WakeupEnvelope event = readWakeupEnvelope(body);
    countEvent(kEventMatrixMessage);
    pending_->enqueue(event);
    announce(wakeupLine(body));
    router_.route(event);
    noteDelivered();
  }

 private:
  // Records the time for activityJSON; called only after an event has been routed.
  void noteDelivered() EXCLUDES(activityMu_) {
    platform::MutexLock lock(activityMu_);
    lastDelivered_ = platform::Time::now();
  }

  // The session's last sign of life, for a dispatcher deciding whether it
  // has stalled: the later of the last event handed to it and the last
  // write to its log; the listener's start before there is either.
  std::string activityJSON() EXCLUDES(activityMu_) {
    // Empty when the session log cannot be read, for example before the session has written it.
    std::optional<platform::Time> last = platform::modifiedTime(sessionLog_);
    {
      platform::MutexLock lock(activityMu_);
      // The later of the two wins: a log written at 10:00:05 and an event delivered at 10:00:07
      // give 10:00:07, and a zero delivery time never replaces the log's time.
      if (!lastDelivered_.isZero() && (!last || *last < lastDelivered_)) last = lastDelivered_;
    }
    // Formatted at offset zero, so every answer uses the same zone whatever the host's local time.
    const platform::Time at = last.value_or(startedAt_).withOffset(0);
    return platform::dump(platform::Json{{"last_activity_at", platform::formatRFC3339Nano(at)}});
  }

  // Holds one open /thoughts viewer for as long as it lives.
  class ViewerCount {
   public:
    // The count rises when a stream opens and falls when its stream function returns, even on an
    // exception.
    explicit ViewerCount(std::atomic<int>& n) : n_(n) { ++n_; }
    ~ViewerCount() { --n_; }
    // Copying is forbidden because two holders would take the count down twice.
    ViewerCount(const ViewerCount&) = delete;
    ViewerCount& operator=(const ViewerCount&) = delete;

   private:
    std::atomic<int>& n_;
  };

  // The viewer page and the metrics exposition; both routes are read-only and take GET only.
  void addPageRoutes(platform::HttpServer& server) {
    server.route("/", {.methods = {"GET"},
                       .body = platform::BodyLimit::refuse(kNoBody),
                       .handler = [this](const platform::HttpServerRequest&) {
                         platform::HttpAnswer answer;
                         answer.contentType = "text/html; charset=utf-8";
                         // The page carries only the slot name; its transcript comes from
                         // /thoughts once it loads.
                         answer.body = renderViewerPage(slotName_);
                         return answer;
                       }});
    server.route("/metrics", {.methods = {"GET"},
                              .body = platform::BodyLimit::refuse(kNoBody),
                              .handler = [this](const platform::HttpServerRequest&) {
                                platform::HttpAnswer answer;
                                answer.contentType = std::string(platform::kMetricsContentType);
                                answer.body = metrics_.render();
                                return answer;
                              }});
    // Called for each answered request. Every route and status pair becomes its own series, for
    // example route "/wakeup" with status "200".
    server.observe([this](std::string_view route, int status) {
      // Twelve characters hold any int in decimal with its sign, so to_chars cannot run out of
      // room here.
      char digits[12];
      std::string_view code(digits,
                            std::to_chars(std::begin(digits), std::end(digits), status).ptr);
      metrics_.add("tolvo_listener_http_requests_total", {{"route", route}, {"status", code}});
    });
  }

  // Declares each series once; the counters added by observe and countEvent start out with no
  // labels fixed.
  void registerMetrics() {
    metrics_.counter("tolvo_listener_http_requests_total",
                     "HTTP requests answered, by route and status.", {});
    metrics_.counter("tolvo_listener_events_received_total",
                     "Events received, by type (types this listener does not know count as "
                     "\"other\").",
                     {});
    // Wraps a count reader into one unlabelled sample, converted to double when a scrape reads it.
    auto counted = [](std::function<std::uint64_t()> read) {
      return [read = std::move(read)] {
        return std::vector<platform::MetricsRegistry::GaugeSample>{
            {{}, static_cast<double>(read())}};
      };
    };
    // The router keeps these counts itself; they only ever grow, so they are
    // exposed as counters read at each scrape.
    metrics_.counterReader("tolvo_listener_pipe_writes_total",
                           "Events written to the session's event pipe.",
                           counted([this] { return router_.pipeWrites(); }));
    // Grows with each on-dispatch command the router starts.
    metrics_.counterReader("tolvo_listener_on_dispatch_runs_total", "On-dispatch commands started.",
                           counted([this] { return router_.onDispatchRuns(); }));
    // Gauges, unlike the router's counts, can fall: draining empties the queue, and closed streams
    // lower the viewer count.
    metrics_.gauge("tolvo_listener_pending_events", "Events waiting in the pending queue.",
                   counted([this] { return pending_->size(); }));
    metrics_.gauge("tolvo_listener_thoughts_viewers", "Open /thoughts streams.",
                   counted([this] { return static_cast<std::uint64_t>(viewers_.load()); }));
  }

  // One log call per line, so lines from concurrent handlers stay whole.
  void announce(std::string_view line) {
    if (log_) {
      log_->log(line);
    } else {
      stdoutLog_.log(line);
    }
  }

  // Counts each arriving event under its type, including events the filters later drop.
  void countEvent(std::string_view type) {
    static constexpr std::string_view kKnown[] = {kEventIssueComment, kEventPullRequestClosed,
                                                  kEventActionRun,    kEventMatrixMessage,
                                                  kEventDispatch,     kEventStop,
                                                  kEventBroadcast};
    // Event types come from outside; only known ones become label values, so
    // a sender cannot grow the exposition without end.
    bool known = std::find(std::begin(kKnown), std::end(kKnown), type) != std::end(kKnown);
    // An unknown type such as "push" is counted as "other".
    metrics_.add("tolvo_listener_events_received_total",
                 {{"type", known ? std::string(type) : "other"}});
  }

  const std::string slotName_;
  // /tmp/claude-<slot>.log; /thoughts tails it and /activity reads its modification time.
  const std::string sessionLog_;
  // Empty means no event filter; see passesFilters.
  const std::set<std::string> events_;
  const std::set<std::string> workflows_;
  // Reached from /wakeup, Matrix messages, /pending and the metrics, possibly from several threads
  // at once.
  std::unique_ptr<PendingQueue> pending_;
  // Receives only events that passed the filters, plus every Matrix message.
  DispatchRouter router_;
  // Stays null when the slot has no Matrix credentials; handleWakeup then skips adding rooms.
  MatrixSyncer* matrix_ = nullptr;
  // WAKEUP lines go to the log file, or without one to standard output, one
  // write per line so concurrent handlers never mix them. Only the file is
  // rotated: standard output may be a terminal or a pipe, and is not ours to
  // rename.
  const std::shared_ptr<platform::RotatingLog> log_;
  platform::LineLogger stdoutLog_{1};
  // Read by the viewers gauge; changed only through ViewerCount.
  std::atomic<int> viewers_{0};
  platform::MetricsRegistry metrics_;
  // The activity time reported before the session log exists or any event has been delivered.
  const platform::Time startedAt_ = platform::Time::now();
  platform::Mutex activityMu_;
  platform::Time lastDelivered_ GUARDED_BY(activityMu_);  // zero until the first event
};

}  // namespace

// Control bytes other than tab, and DEL, become spaces, so one body always yields exactly one log
// line: "a\nb" gives "WAKEUP a b\n". Bytes at 0x80 and above are kept, so UTF-8 text passes
// through.
std::string wakeupLine(std::string_view body) {
  std::string line = "WAKEUP ";
  // Room for the prefix, every body byte and the closing newline, so the loop never reallocates.
  line.reserve(line.size() + body.size() + 1);
  for (char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    line.push_back((byte < 0x20 && c != '\t') || byte == 0x7F ? ' ' : c);
  }
  line.push_back('\n');
  return line;
}

// Splits on commas, trims each piece and drops empty ones: " dispatch, ,action_run,dispatch" gives
// {action_run, dispatch}, with the duplicate collapsed.
std::set<std::string> parseFilter(std::string_view flagValue) {
  std::set<std::string> out;
  while (true) {
    size_t comma = flagValue.find(',');
    std::string_view piece = platform::trimSpace(flagValue.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    // On the last piece substr(0, npos) has already taken the rest of the text, so the loop stops
    // here.
    if (comma == std::string_view::npos) break;
    flagValue.remove_prefix(comma + 1);
  }
  return out;
}

// Joins the keys with commas for the startup log lines, in the set's own byte order.
std::string sortedKeys(const std::set<std::string>& set) {
  std::string out;
  for (const auto& key : set) {  // std::set<std::string> orders by bytes
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

// An empty set lets everything through. The workflow filter only restricts events that name a
// workflow: with workflows {ci.yml}, an issue_comment naming none passes, while an action_run for
// lint.yml fails.
bool passesFilters(const WakeupEnvelope& event, const std::set<std::string>& events,
                   const std::set<std::string>& workflows) {
  if (!events.empty() && !events.contains(event.event)) return false;
  if (workflows.empty()) return true;
  return event.workflow.empty() || workflows.contains(event.workflow);
}

// Flags win over detection. A slot or port comes from the worktree only when its flag was not
// given and a detected slot exists.
platform::Result<WakeupConfig> wakeupConfig(const WakeupOptions& opts,
                                            const std::optional<SlotInfo>& detected) {
  // An issue number of zero counts as not given.
  if (opts.issue == 0 && opts.branch.empty() && !opts.all) {
    return platform::fail("one of --issue, --branch, or --all is required");
  }
  WakeupConfig config;
  config.relay = opts.relay;
  config.repo = opts.repo;
  config.issue = opts.issue;
  config.branch = opts.branch;
  config.slot = opts.slotGiven || !detected ? opts.slot : detected->name;
  config.port = opts.portGiven || !detected ? opts.port : detected->port;
  config.logPath = opts.logFile;
  // With neither --log-file nor a known slot the path stays empty, and WAKEUP lines then go to
  // standard output.
  if (!opts.logFileGiven && !config.slot.empty())
    config.logPath = "/tmp/wakeup-" + config.slot + ".log";
  auto logMax = platform::parseByteSize(opts.logMaxSize);
  // A bad size is reported under the flag's name, for example "--log-max-size: …".
  if (!logMax) return platform::fail(platform::wrap("--log-max-size", logMax.error()));
  config.logMaxBytes = *logMax;
  // Zero or a negative value would leave a client unable to hold any connection, so it is refused
  // before the size_t conversion.
  if (opts.connectionsPerAddress < 1) {
    return platform::failf("--max-connections-per-address {}: must be 1 or more",
                           opts.connectionsPerAddress);
  }
  config.connectionsPerAddress = static_cast<std::size_t>(opts.connectionsPerAddress);
  config.url = opts.url;
  // An empty flag leaves the filter unset: nothing is filtered and no filter line is logged. A
  // value made only of commas gives an empty set, which also filters nothing.
  if (!opts.events.empty()) config.events = parseFilter(opts.events);
  if (!opts.workflows.empty()) config.workflows = parseFilter(opts.workflows);
  config.allowSenders = opts.allowSenders;
  config.onDispatch = opts.onDispatch;
  config.eventPipe = opts.eventPipe;
  config.relayRefresh = opts.relayRefresh;
  return config;
}

namespace {

// Opens the WAKEUP log (none: null, standard output stays) and makes it
// standard output, following it through its rotations.
platform::Result<std::shared_ptr<platform::RotatingLog>> openWakeupLog(const WakeupConfig& config) {
  // The file is opened with mode 0600 and then stands in for standard output, so anything else
  // written there lands in it too.
  const std::string& path = config.logPath;
  // A null log makes the listener write WAKEUP lines through its own standard output logger.
  if (path.empty()) return nullptr;
  auto opened = platform::RotatingLog::open(
      {.path = path, .mode = 0600, .maxBytes = config.logMaxBytes, .asStandardOutput = true});
  if (!opened) return platform::fail(platform::wrap("opening log file " + path, opened.error()));
  platform::stderrLogger().log(fmt::format("logging to {}\n", path));
  return std::shared_ptr<platform::RotatingLog>(std::move(*opened));
}

// True when this slot's listener already answers on the port; an error when
// something else holds it.
platform::Result<bool> alreadyListening(int port, const std::string& slotName) {
  // A short local probe: a refused connection, a timeout or a non-200 answer all count as no
  // listener, and bind reports it if the port is in fact taken.
  auto probe = platform::httpSend({.method = "GET",
                                   .url = fmt::format("http://127.0.0.1:{}/healthz", port),
                                   .timeout = 2000ms});
  if (!probe || probe->status != 200) return false;
  // Only our own listener makes a second start needless; whatever else
  // answers there holds the port we need.
  if (!probe->body.empty()) {
    auto doc = platform::parse(probe->body);
    std::optional<std::string> slot;
    // A body that is not an object, has no "slot" key, or has a non-string slot leaves slot empty,
    // and the port is treated as held by another service.
    if (doc && doc->is_object() && doc->contains("slot")) {
      if (auto named = platform::readString(*doc, "slot")) slot = *named;
    }
    if (!slot) {
      return platform::failf("port {} is held by another service (its /healthz names no slot)",
                             port);
    }
    if (*slot != slotName) {
      return platform::failf("port {} is held by the wakeup listener of slot {}", port,
                             platform::quoteJSON(*slot));
    }
  }
  // Also reached with an empty body: a listener without a slot name answers an empty 200.
  return true;
}

// Whether a signal began the shutdown: serve() returning does not say why.
struct ShutdownState {
  // Locked by both the signal callback and the thread that returns from serve, which reads
  // bySignal.
  platform::Mutex mu;
  bool bySignal GUARDED_BY(mu) = false;
};

}  // namespace

platform::Status serveWakeupListener(const WakeupConfig& config) {
  // The WAKEUP log past the file-size limit must fail its write rather than
  // end the listener on SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  platform::LineLogger& err = platform::stderrLogger();
  const int port = config.port;

  // Held until the command ends, on every path, and by the listener.
  auto logFile = openWakeupLog(config);
  // The log is opened before the port check, so an unwritable log path fails the command even when
  // a listener is already running.
  if (!logFile) return platform::fail(logFile.error());

  auto running = alreadyListening(port, config.slot);
  if (!running) return platform::fail(running.error());
  // A listener for the same slot already serving is a success: the command exits 0 without
  // registering again.
  if (*running) {
    err.log(fmt::format("wakeup listener already running on :{} — exiting (idempotent)\n", port));
    return {};
  }

  std::string wakeupURL = config.url;
  if (wakeupURL.empty()) {
    auto ip = platform::lanIP();
    if (!ip) return platform::fail(platform::wrap("auto-detecting LAN IP", ip.error()));
    wakeupURL = fmt::format("http://{}:{}/wakeup", *ip, port);
  }

  // Captures the URL by copy and the config by reference; the same call is used at start and by
  // the refresher, so both register the same URL.
  const auto registerWithRelay = [&config, wakeupURL] {
    return relayRegister(config.relay, config.repo, config.issue, config.branch, wakeupURL);
  };
  // A failed first registration ends the command before anything is served.
  if (auto registered = registerWithRelay(); !registered) {
    return platform::fail(platform::wrap("registering with relay", registered.error()));
  }
  err.log(
      fmt::format("registered: relay={} repo={} url={}\n", config.relay, config.repo, wakeupURL));

  // Logged only when the flag was given; the keys appear in byte order.
  if (config.events) err.log(fmt::format("event filter: {}\n", sortedKeys(*config.events)));
  if (config.workflows) {
    err.log(fmt::format("workflow filter: {}\n", sortedKeys(*config.workflows)));
  }

  // Declared in this order so that connection threads (which reach the
  // listener and the Matrix loop) end before what they use is destroyed.
  auto listener =
      std::make_unique<WakeupListener>(config.slot, config.events.value_or(std::set<std::string>{}),
                                       config.workflows.value_or(std::set<std::string>{}),
                                       config.eventPipe, config.onDispatch, *logFile);
  std::unique_ptr<MatrixSyncer> syncer;
  // The jthread requests stop and joins when it is destroyed, which happens before the syncer it
  // runs on and the listener it calls are destroyed.
  std::jthread matrixLoop;
  auto server = std::make_unique<platform::HttpServer>();
  platform::HttpServerLimits limits;
  // Bounds how many connections one client address may hold open at once.
  limits.connectionsPerAddress = config.connectionsPerAddress;
  server->setLimits(limits);
  // Routes must all be installed before bind and serve.
  listener->addRoutes(*server);

  // Re-registers at the interval from --relay-refresh. A failed refresh is only logged, and the
  // listener keeps serving.
  RelayRefresher refresher(
      [registerWithRelay, &err] {
        if (auto again = registerWithRelay()) {
          err.log("relay registration refreshed\n");
        } else {
          err.log(fmt::format("warning: relay re-register failed: {}\n", again.error().message()));
        }
      },
      config.relayRefresh);

  // Matrix starts only when the credentials load, their second member is set and a Matrix token is
  // present; otherwise matrix_ stays null and only HTTP events arrive.
  if (auto creds = loadSlotCredentials(config.slot);
      creds && creds->second && !creds->first.matrixToken.empty()) {
    // A raw pointer is enough: the listener is declared before the syncer and so outlives it.
    WakeupListener* target = listener.get();
    syncer = newMatrixSyncer(
        newMatrixSyncClient(site::matrixHomeserver(), creds->first.matrixToken),
        creds->first.matrixMXID, /*watchAll=*/false,
        [target](const std::string& room, const std::string& sender, const std::string& text) {
          target->handleMatrixMessage(room, sender, text);
        });
    syncer->setAllowedSenders(config.allowSenders);
    syncer->logf = [&err](const std::string& line) { err.log(line + "\n"); };
    // Set before the server starts, matching the rule that matrix_ never changes while handlers
    // run.
    listener->setMatrix(syncer.get());
    err.log(fmt::format("matrix sync started as {}\n", syncer->mxid()));
    // The loop runs until stop is requested. An error is logged but does not end the listener,
    // which keeps serving HTTP.
    matrixLoop = std::jthread([loop = syncer.get(), &err](std::stop_token stop) {
      if (auto ran = loop->run(stop); !ran) {
        err.log(fmt::format("matrix sync exited: {}\n", ran.error().message()));
      }
    });
  }

  ShutdownState shutdown;
  // On SIGINT or SIGTERM this marks the shutdown as signalled, stops the Matrix loop and stops the
  // server at once, which lets serve return.
  auto watcher = platform::SignalWatcher::start([&](int) {
    err.log("shutting down...\n");
    {
      platform::MutexLock lock(shutdown.mu);
      shutdown.bySignal = true;
    }
    matrixLoop.request_stop();
    server->stopNow();
  });
  // Without a signal watcher there would be no clean exit path, so the command fails before
  // serving.
  if (!watcher) return platform::fail(watcher.error());

  err.log(fmt::format("wakeup listener ready on :{}\n", port));
  // A failed bind skips serve and keeps its error in served.
  platform::Status served = server->bind("0.0.0.0", port);
  if (served) served = server->serve();
  {
    platform::MutexLock lock(shutdown.mu);
    // Without a signal the server stopped by itself. The Matrix loop is stopped here, and a bind
    // or serve error returns at once, without deregistering.
    if (!shutdown.bySignal) {
      matrixLoop.request_stop();
      if (!served) return served;
    }
  }

  // Reached after a signal, or when serve returned cleanly; a failed deregistration is only a
  // warning.
  if (auto removed =
          relayDeregister(config.relay, config.repo, config.issue, config.branch, wakeupURL)) {
    err.log("deregistered\n");
  } else {
    err.log(fmt::format("warning: deregister failed: {}\n", removed.error().message()));
  }
  // Requests still in progress get a short grace. One that outlasts it is
  // left to end with the process rather than hold up the exit, so what it
  // reaches must not be destroyed under it.
  if (!server->stopGraceful(kShutdownGrace)) {
    // Moved into storage that lasts until the process exits, so a request still running never
    // reaches freed memory.
    platform::keepUntilExit(std::move(server));
    platform::keepUntilExit(std::move(listener));
    platform::keepUntilExit(std::move(syncer));
  }
  return {};
}

// Slot detection runs only when --slot or --port was left at its default; if detection finds
// nothing, the flag values stand.
platform::Status runWakeupListener(const WakeupOptions& opts) {
  std::optional<SlotInfo> detected;
  if (!opts.slotGiven || !opts.portGiven) {
    if (auto info = currentSlotInfo()) detected = std::move(*info);
  }
  auto config = wakeupConfig(opts, detected);
  if (!config) return platform::fail(config.error());
  return serveWakeupListener(*config);
}

namespace {

// Shown as the command's long help text.
constexpr const char* kWakeupDescription =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "When run from inside a tolvo-slot-N worktree, --slot, --port, and --log-file are\n"
    "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
    "\n"
    "  tolvo agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
    "that file to receive notifications in the active Claude Code session:\n"
    "\n"
    "  Monitor: tail -n 0 -F /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "(-F, not -f: past --log-max-size the file becomes <log>.1 and starts afresh.)\n"
    "\n"
    "Use --events to restrict which event types produce WAKEUP output. Use\n"
    "--workflows to further restrict action_run events to specific workflow\n"
    "filenames (e.g. ci.yml). All events are still queued in /pending regardless\n"
    "of the filter, so session recovery is unaffected.\n"
    "\n"
    "Examples:\n"
    "  tolvo agent wakeup --all\n"
    "  tolvo agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  tolvo agent wakeup --issue 144\n"
    "  tolvo agent wakeup --branch feat/my-feature\n"
    "  tolvo agent wakeup --all --events dispatch,action_run\n"
    "  tolvo agent wakeup --all --workflows ci.yml";

}  // namespace

// Declares the wakeup subcommand and its flags; run copies each flag into WakeupOptions and hands
// them on.
void addWakeupCommand(platform::Command& agent) {
  using platform::Flag;
  platform::Command& cmd = agent.add({
      .usage = "wakeup",
      .summary = "Start a local wakeup listener, register with the relay, and deregister on exit",
      .description = kWakeupDescription,
      .args = platform::ArgRule::none(),
      .run = [](platform::Invocation& inv) -> platform::Status {
        WakeupOptions opts;
        opts.relay = inv.flagText("relay");
        opts.repo = inv.flagText("repo");
        opts.issue = inv.flagInt("issue");
        opts.branch = inv.flagText("branch");
        opts.all = inv.flagBool("all");
        opts.url = inv.flagText("url");
        opts.port = inv.flagInt("port");
        // changed() tells an explicit --port from the default 19999, so wakeupConfig knows when a
        // detected port may replace it.
        opts.portGiven = inv.changed("port");
        opts.slot = inv.flagText("slot");
        opts.slotGiven = inv.changed("slot");
        opts.logFile = inv.flagText("log-file");
        // Only an explicit --log-file stops the default /tmp/wakeup-<slot>.log path from being
        // chosen.
        opts.logFileGiven = inv.changed("log-file");
        opts.logMaxSize = inv.flagText("log-max-size");
        opts.connectionsPerAddress = inv.flagInt("max-connections-per-address");
        opts.events = inv.flagText("events");
        opts.workflows = inv.flagText("workflows");
        opts.allowSenders = inv.flagTextList("allow-sender");
        opts.onDispatch = inv.flagText("on-dispatch");
        opts.eventPipe = inv.flagText("event-pipe");
        // The duration is cut to whole milliseconds for the refresher.
        opts.relayRefresh = std::chrono::duration_cast<std::chrono::milliseconds>(
            inv.flagDuration("relay-refresh"));
        return runWakeupListener(opts);
      },
  });
  // Adds the relay flags shared with other commands, read above as relay and repo.
  addRelayFlags(cmd);
  cmd.addFlag(Flag::integer(
      "port", 19999,
      "local port for the wakeup listener (default: auto-detected from worktree path)"));
  cmd.addFlag(Flag::text("slot", "", "slot name (default: auto-detected from worktree path)"));
  cmd.addFlag(Flag::text(
      "log-file", "",
      "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)"));
  // Parsed later by parseByteSize in wakeupConfig, so a bad value fails there rather than at flag
  // parsing.
  cmd.addFlag(Flag::text("log-max-size", "64MiB",
                         "size at which the log file is rotated: renamed to <log>.1 (replacing "
                         "an older one) and started afresh; e.g. 64MiB, 500KB or a byte count, "
                         "0 for never"));
  // Checked in wakeupConfig, which refuses anything below 1.
  cmd.addFlag(Flag::integer("max-connections-per-address", 32,
                            "connections one client address may hold open at once (of 256); "
                            "raise it when every client comes through one proxy"));
  cmd.addFlag(Flag::text("dispatcher-url", "http://127.0.0.1:18081",
                         "dispatcher base URL for slot-free notification on exit"));
  cmd.addFlag(Flag::text("events", "",
                         "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                         "dispatch,action_run"));
  cmd.addFlag(Flag::text("workflows", "",
                         "comma-separated workflow filenames to emit for action_run events "
                         "(default: all); e.g. ci.yml"));
  cmd.addFlag(
      Flag::textList("allow-sender",
                     "Matrix MXID allowed to trigger this agent (repeatable; default: allow all)"));
  cmd.addFlag(Flag::text(
      "on-dispatch", "",
      "shell command to run when a dispatch event arrives and no Claude session is running; "
      "receives DISPATCH_INTENT, DISPATCH_REPO, DISPATCH_ISSUE, DISPATCH_SLOT, "
      "DISPATCH_MATRIX_ROOM_ID as env vars and the full event JSON on stdin"));
  // When the flag is empty, the router gets an empty pipe path.
  cmd.addFlag(Flag::text(
      "event-pipe", "",
      "path to a named pipe (FIFO); all filtered events are written here as stream-json user "
      "messages when Claude is running (non-blocking: skipped when no reader)"));
  // Hidden: tests shorten it to see a refresh within seconds.
  cmd.addFlag(
      Flag::duration("relay-refresh", kRelayRefresh, "How often the relay registration is renewed")
          .markHidden());
}

}  // namespace tolvo
