// `tolvo dispatcher run` and `tolvo dispatcher broadcast`: start-up,
// relay registration, the Matrix intake, shutdown, and the command tree.
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/hook_install.hpp"

#include "chat/matrix_client.hpp"
#include "common/credentials.hpp"
#include "common/relay_client.hpp"
#include "common/site.hpp"
#include "platform/cli.hpp"
#include "platform/files.hpp"
#include "platform/keep_until_exit.hpp"
#include "platform/mutex.hpp"
#include "platform/netif.hpp"
#include "platform/quote.hpp"
#include "platform/signals.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <thread>

namespace tolvo {
namespace {

// Turns the run flags into a RunOptions, checks and resolves them in configure into a
// DispatcherConfig, and hands both to serve, which runs the dispatcher until a signal or a server
// error. serve wires a Dispatcher to an HTTP server and registers each repository's wakeup URL
// with the relay, renewing that registration on a timer. When a sync token was found, serve also
// runs a Matrix sync thread that passes chat commands to the dispatcher. Its steps run in a fixed
// order: load the saved state, bind the port, register with the relay, install the routes, start
// the signal watcher, start the background checks, then block in serve. On a signal, the watcher
// marks the shutdown, deregisters and stops the server, and serve waits up to kSaveWait for state
// saves before returning. registerDispatcherCommands builds the dispatcher command group with its
// run, broadcast and hook subcommands.
constexpr std::chrono::seconds kCommentLimit{10};
// How long a stop waits for changes under way to reach the state file: a
// request being decided may be in its identity check and delivery, 5
// seconds each.
constexpr std::chrono::seconds kSaveWait{11};

// An unset variable and one set to the empty string both give "", and callers treat "" as absent.
std::string envOr(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string_view strip(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Takes the first non-empty source in this order: the flag, MATRIX_BOT_TOKEN, then the token file
// under HOME. A missing HOME or an unreadable file gives "" rather than an error, so a dispatcher
// with no bot token still starts.
std::string matrixBotToken(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (auto env = envOr("MATRIX_BOT_TOKEN"); !env.empty()) return env;
  // Without a home there is no file of ours to read; a path relative to the
  // working directory could pick up someone else's token.
  std::string home = envOr("HOME");
  if (home.empty()) return "";
  auto content = platform::readFile(home + "/.config/tolvo/matrix-bot-token");
  if (!content) return "";
  // Trimming keeps a trailing newline in the file out of the token.
  return std::string(platform::trimSpace(*content));
}

// Raw flag values, unchecked; configure validates them. The defaults match the flag defaults
// registered below, and a zero maxWorkTime or maxIdleTime means no limit.
struct RunOptions {
  std::string repo;
  std::vector<std::string> extraRepos;
  std::string wakeupKeyFile;
  std::string relay;
  int port = 18081;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::vector<std::string> slotRooms;
  std::vector<std::string> slotKinds;
  std::vector<std::string> triggerWords;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
  bool requireWriteAccess = false;
  std::vector<std::string> matrixAllowSenders;
  std::string advertiseURL;
  std::string slotTokenFile;
  std::string webhookSecretFile;
  std::string dispatchLabel;     // LABEL[=KIND]
  std::string dispatchAssignee;  // LOGIN[=KIND]
  // Kept as int so that a negative --max-queue can be caught in configure before serve casts it to
  // size_t.
  int maxQueue = static_cast<int>(Dispatcher::kDefaultMaxQueue);
  int connectionsPerAddress = 32;
  bool progressComments = false;
  std::string sessionLinkBase;
  platform::Duration maxWorkTime{0};
  platform::Duration maxIdleTime{0};
  std::chrono::milliseconds activityCheckEvery{std::chrono::minutes(1)};
  std::chrono::milliseconds relayRefresh = kRelayRefresh;
  std::chrono::milliseconds matrixRetry{5000};
};

// What serving needs, resolved from the flags, the environment and the
// files they name.
struct DispatcherConfig {
  std::vector<std::string> repos;  // --repo first, then each --extra-repo once
  std::vector<SlotConfig> slots;   // tokens and rooms applied
  std::string wakeupKey;           // empty: /wakeup takes any caller
  std::string forgeToken;
  std::string selfURL;  // as the relay and the agents reach us
  std::string matrixBotToken;
  std::string matrixSyncToken;  // empty: no chat intake
  // True only when the sync token came from the credentials file, so that serve can log where the
  // token came from.
  bool syncTokenFromCredentials = false;
  std::string webhookSecret;    // empty: no /forgejo/webhook
  std::string sessionLinkBase;  // empty: no session links in comments
  std::vector<std::string> triggerWords;
  // The label and assignee triggers, each with an optional kind; configure accepts them only
  // together with a webhook secret.
  WebhookTriggers triggers;
};

// Nothing is started here: each check runs in order and the first failure is returned, so a bad
// flag ends the run before any port is bound or any relay call is made.
Result<DispatcherConfig> configure(const RunOptions& opts) {
  DispatcherConfig config;
  // Each goes into forge URLs and relay registrations: owner/name only.
  auto addRepo = [&config](std::string_view flag, const std::string& repo) -> Status {
    if (!isRepoReference(repo)) {
      return platform::failf("--{} {}: not a repository in owner/name form", flag,
                             platform::quote(repo));
    }
    if (std::find(config.repos.begin(), config.repos.end(), repo) == config.repos.end()) {
      config.repos.push_back(repo);
    }
    return {};
  };
  // --repo must pass the same check as --extra-repo, even when it comes from the site default.
  if (auto st = addRepo("repo", opts.repo); !st) return std::unexpected(st.error());
  for (const auto& repo : opts.extraRepos) {
    if (auto st = addRepo("extra-repo", repo); !st) return std::unexpected(st.error());
  }
  // With no key file the key stays empty, and /wakeup then takes any caller.
  if (!opts.wakeupKeyFile.empty()) {
    auto key = readSecretFile("wakeup-key-file", opts.wakeupKeyFile);
    if (!key) return std::unexpected(key.error());
    config.wakeupKey = std::move(*key);
  }
  auto slots = parseSlotFlags(opts.slots);
  if (!slots) return std::unexpected(slots.error());
  // Slot parsing may succeed with no slots at all; a dispatcher with nothing to route to is
  // refused here.
  if (slots->empty()) return platform::fail("at least one --slot is required");
  // The file first, so that a --slot-token flag overrides it.
  if (!opts.slotTokenFile.empty()) {
    if (auto st = applySlotTokenFile(*slots, opts.slotTokenFile); !st) {
      return std::unexpected(st.error());
    }
  }
  // Tokens, rooms and kinds are each applied to the parsed slots in place, and any failure stops
  // configuration.
  if (auto st = applySlotTokens(*slots, opts.slotTokens); !st) return std::unexpected(st.error());
  if (auto st = applySlotMatrixRooms(*slots, opts.slotRooms); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = applySlotKinds(*slots, opts.slotKinds); !st) return std::unexpected(st.error());
  config.slots = std::move(*slots);
  auto words = parseTriggerWords(opts.triggerWords);
  if (!words) return std::unexpected(words.error());
  config.triggerWords = std::move(*words);
  // Each value is split into a value and a kind, and both parts are moved into config.triggers
  // below.
  auto label = parseKindedValue("dispatch-label", opts.dispatchLabel);
  if (!label) return std::unexpected(label.error());
  auto assignee = parseKindedValue("dispatch-assignee", opts.dispatchAssignee);
  if (!assignee) return std::unexpected(assignee.error());
  config.triggers = WebhookTriggers{.label = std::move(label->value),
                                    .assignee = std::move(assignee->value),
                                    .labelKind = std::move(label->kind),
                                    .assigneeKind = std::move(assignee->kind)};
  // Zero is allowed. A negative value is rejected here because the size_t cast in serve would turn
  // -1 into the largest size_t.
  if (opts.maxQueue < 0) return platform::failf("--max-queue {}: must be 0 or more", opts.maxQueue);
  if (opts.connectionsPerAddress < 1) {
    return platform::failf("--max-connections-per-address {}: must be 1 or more",
                           opts.connectionsPerAddress);
  }
  // Both limits share one check and one message, and zero passes as no limit.
  for (const auto& [flag, limit] :
       {std::pair{"max-work-time", opts.maxWorkTime}, {"max-idle-time", opts.maxIdleTime}}) {
    if (limit < platform::Duration::zero()) {
      return platform::failf("--{} {}: must be 0 (no limit) or more", flag,
                             platform::formatDuration(limit));
    }
  }
  // Zero is rejected along with negatives. Because the flag is cast down to milliseconds, a
  // sub-millisecond interval also arrives here as zero.
  if (opts.activityCheckEvery <= std::chrono::milliseconds::zero()) {
    return platform::failf("--idle-check-interval {}: must be more than 0",
                           platform::formatDuration(opts.activityCheckEvery));
  }
  // The secret is read only when a file is named. Without one, a label or assignee trigger is an
  // error: with only --dispatch-assignee set, the message names --dispatch-assignee, and with both
  // set it names --dispatch-label.
  if (!opts.webhookSecretFile.empty()) {
    auto secret = readSecretFile("webhook-secret-file", opts.webhookSecretFile);
    if (!secret) return std::unexpected(secret.error());
    config.webhookSecret = std::move(*secret);
  } else if (!config.triggers.label.empty() || !config.triggers.assignee.empty()) {
    // Labels and assignees arrive only in the forge's signed deliveries.
    return platform::failf(
        "{} needs --webhook-secret-file: labels and assignees are read only "
        "from the forge's signed webhook deliveries",
        config.triggers.label.empty() ? "--dispatch-assignee" : "--dispatch-label");
  }
  // Checked only so that a malformed URL fails early; the value itself is used later by
  // dispatcherSelfURL.
  if (!opts.advertiseURL.empty()) {
    if (auto checked = checkAdvertiseURL(opts.advertiseURL); !checked) {
      return std::unexpected(checked.error());
    }
  }

  if (!opts.sessionLinkBase.empty()) {
    auto base = checkSessionLinkBase(opts.sessionLinkBase);
    if (!base) return std::unexpected(base.error());
    config.sessionLinkBase = std::move(*base);
  }

  config.forgeToken = opts.forgejoToken;
  if (config.forgeToken.empty()) {
    auto host = strip(strip(opts.forgejoURL, "https://"), "http://");
    auto token = resolveToken(host);
    if (!token) {
      // The lookup's own message is kept, followed by the ways to supply a token.
      return platform::failf(
          "no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
          token.error().message());
    }
    config.forgeToken = *token;
  }

  // The interface lister is passed in as a function, so the URL comes either from --advertise-url
  // or from a local address and the port.
  auto self = dispatcherSelfURL(opts.advertiseURL, opts.port, platform::listInterfaces);
  if (!self) return std::unexpected(self.error());
  config.selfURL = *self;
  // Never fails; an empty bot token is allowed.
  config.matrixBotToken = matrixBotToken(opts.matrixBotToken);

  // Precedence is the flag, then MATRIX_SYNC_TOKEN, then the tolvo-dispatcher entry of the
  // credentials file. An unreadable credentials file, or an entry with no Matrix token, leaves the
  // token empty, which turns off chat intake without an error.
  config.matrixSyncToken = opts.matrixSyncToken;
  if (config.matrixSyncToken.empty()) config.matrixSyncToken = envOr("MATRIX_SYNC_TOKEN");
  if (config.matrixSyncToken.empty()) {
    if (auto creds = loadAllCredentials(); creds) {
      if (auto it = creds->find("tolvo-dispatcher");
          it != creds->end() && !it->second.matrixToken.empty()) {
        config.matrixSyncToken = it->second.matrixToken;
        config.syncTokenFromCredentials = true;
      }
    }
  }
  return config;
}

// Returns an error only when it fails before serving or when the server itself fails; after a
// signal it returns success even if the saves did not finish in time.
Status serve(const RunOptions& opts, const DispatcherConfig& config) {
  // A state file or log past the file-size limit must fail its write (the
  // old state file stays whole) rather than end the service on SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  // The relay keeps the URL as given, key and all; the log shows it without.
  const std::string shownWakeupURL =
      config.selfURL + (config.wakeupKey.empty() ? "/wakeup" : "/wakeup?key=…");
  // The key is query-escaped so that characters such as & or = in it cannot break the registered
  // URL's query.
  const std::string wakeupURL =
      config.selfURL + "/wakeup" +
      (config.wakeupKey.empty() ? "" : "?key=" + platform::queryEscape(config.wakeupKey));
  const std::string registerURL = opts.relay + "/register";
  // The first failure is returned; a refresh or a removal still tries the
  // other repositories, a first registration stops there.
  auto registerAll = [&](const char* method, bool stopAtFailure = false) -> Status {
    Status first;
    for (const auto& repo : config.repos) {
      if (!first && stopAtFailure) break;
      auto st = relayCall(method, registerURL, repo, 0, "", wakeupURL);
      // Skips a success, and also any failure after the first one, which has already been
      // recorded.
      if (st || !first) continue;
      // With one repository the error reads as it always has.
      first = config.repos.size() == 1 ? st : platform::fail(platform::wrap(repo, st.error()));
    }
    return first;
  };

  // Every log line from serve, the watcher, the refresher and the Matrix thread goes to this one
  // stderr sink.
  LogSink log = stderrLogSink();
  auto logf = [&log]<class... Args>(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  };

  // One forge client with the 10-second HTTP limit serves the acknowledgement comments, the
  // per-slot commenters, the permission checks and the pull-request lookups.
  auto commenter = ForgejoClient::atBaseURL(
      opts.forgejoURL, config.forgeToken, std::make_shared<platform::NetHttpClient>(kCommentLimit));
  Dispatcher::Deps deps{.slotClient = nullptr,
                        .log = log,
                        .writeAccess = nullptr,
                        // Same forge and HTTP client, the slot's own identity.
                        .slotCommenter =
                            [commenter](const std::string& token) {
                              return std::shared_ptr<ForgejoCommenter>(commenter->withToken(token));
                            },
                        .repos = config.repos,
                        .matrixAllowSenders = opts.matrixAllowSenders,
                        .wakeupKey = config.wakeupKey,
                        .maxQueue = static_cast<std::size_t>(opts.maxQueue),
                        .progressComments = opts.progressComments,
                        .sessionLinkBase = config.sessionLinkBase,
                        .maxWorkTime = opts.maxWorkTime,
                        .maxIdleTime = opts.maxIdleTime,
                        .activityCheckEvery = opts.activityCheckEvery,
                        .triggerWords = config.triggerWords};
  // Without the flag, writeAccess stays null and pulls stays unset unless the webhook branch below
  // sets it.
  if (opts.requireWriteAccess) {
    // The commenter's client carries the 10-second limit the checks need too.
    deps.writeAccess =
        std::make_shared<WriteAccessGate>(std::make_shared<ForgejoPermissions>(commenter));
    deps.pulls = std::make_shared<ForgejoPullRequests>(commenter);
  }
  // Both this branch and the write-access branch build the same pull-request client from the
  // shared commenter, so it does not matter which of them sets it last.
  if (!config.webhookSecret.empty()) {
    deps.webhook = std::make_shared<ForgejoWebhook>(config.webhookSecret, config.triggers);
    // A review's comments are the forge's to tell.
    deps.pulls = std::make_shared<ForgejoPullRequests>(commenter);
  }
  // An empty stateFile is passed through as given; the flag help documents that it turns off
  // persistence.
  auto dispatcher =
      std::make_unique<Dispatcher>(config.selfURL, config.matrixBotToken, config.slots, commenter,
                                   opts.stateFile, std::move(deps));
  // The file only: the busy slots' listeners are checked once serving.
  dispatcher->load();
  // The port first: a dispatcher that cannot serve must not tell the relay
  // to send it events (a second one on a taken port would otherwise point
  // the relay at the first for its own repository).
  // Owned through a pointer so that a stop can leave it (and the dispatcher)
  // to handlers still running, rather than wait for them.
  auto server = std::make_unique<platform::HttpServer>();
  // Only the per-address limit is changed; the other limits keep their defaults.
  platform::HttpServerLimits limits;
  limits.connectionsPerAddress = static_cast<std::size_t>(opts.connectionsPerAddress);
  server->setLimits(limits);
  if (auto bound = server->bind("0.0.0.0", opts.port); !bound) return bound;

  // If registration fails, serve returns and the server and dispatcher are destroyed with it,
  // before any request is served.
  if (auto st = registerAll("POST", /*stopAtFailure=*/true); !st) {
    return platform::fail(platform::wrap("registering with relay", st.error()));
  }
  for (const auto& repo : config.repos) {
    logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", opts.relay, repo,
         shownWakeupURL);
  }

  // Re-registers every repository each relayRefresh. A failure is only logged, so a relay outage
  // does not end the dispatcher, and a later round can restore the registration.
  RelayRefresher refresher(
      [&] {
        if (auto st = registerAll("POST"); st) {
          logf("dispatcher: relay registration refreshed relay={} url={}", opts.relay,
               shownWakeupURL);
        } else {
          logf("dispatcher: relay re-register failed: {}", st.error().message());
        }
      },
      opts.relayRefresh);

  // The routes are moved out of the dispatcher's table into the server, which also reports each
  // request to the dispatcher's observer.
  for (auto& [path, route] : dispatcher->router()) server->route(path, std::move(route));
  server->observe(dispatcher->requestObserver());
  // Only --repo is passed, not the extra repositories.
  dispatcher->setPageInfo(opts.repo, opts.forgejoURL);

  // Tells whether serve returned because of a signal or because the server failed on its own; the
  // watcher thread writes the flag and the serving thread reads it.
  platform::Mutex shutdownMu;
  bool shuttingDown = false;  // under shutdownMu
  // The flag is set before stopNow, so that when serve returns because of stopNow the flag is
  // already true. Deregistration runs before the server stops, so the relay is told to stop
  // sending while the port is still open.
  auto watcher = platform::SignalWatcher::start([&](int) {
    {
      platform::MutexLock lock(shutdownMu);
      shuttingDown = true;
    }
    logf("dispatcher: shutting down...");
    dispatcher->beginStop();
    if (auto st = registerAll("DELETE"); !st) {
      logf("dispatcher: deregister failed: {}", st.error().message());
    }
    server->stopNow();
  });
  // If the watcher cannot start, the run ends with its error.
  if (!watcher) return std::unexpected(watcher.error());

  if (config.syncTokenFromCredentials) {
    logf("dispatcher: matrix sync token auto-discovered from credentials.json (tolvo-dispatcher)");
  }
  // Declared outside the if so that both live until serve returns. Because matrixLoop is declared
  // after syncer, it is destroyed first, and that destruction joins the thread before the syncer
  // it uses is gone.
  std::unique_ptr<MatrixSyncer> syncer;
  std::jthread matrixLoop;
  if (!config.matrixSyncToken.empty()) {
    Dispatcher& d = *dispatcher;
    // Every message in watched rooms reaches the callback; only those that parse as a command with
    // one of the trigger words are passed to the dispatcher, tagged with the word that matched.
    syncer = newMatrixSyncer(
        newMatrixSyncClient(opts.matrixHomeserver, config.matrixSyncToken), "", /*watchAll=*/true,
        [&d, &words = config.triggerWords](const std::string& room, const std::string& sender,
                                           const std::string& body) {
          if (auto command = parseMatrixAgentCommand(body, words)) {
            d.handleMatrixMessage(matrixRequestEvent(sender, room, command->text),
                                  EventOrigin::MatrixSync, command->word);
          }
        });
    syncer->logf = [&log](const std::string& line) { log(line); };
    // An empty list leaves every sender allowed, as the flag help says.
    syncer->setAllowedSenders(opts.matrixAllowSenders);
    syncer->retryDelay = opts.matrixRetry;
    // The thread captures syncer and logf by reference; both are locals of serve that outlive it
    // because of the join order above.
    matrixLoop = std::jthread([&syncer, &logf](std::stop_token stop) {
      if (auto st = syncer->run(stop); !st) {
        logf("dispatcher: matrix sync exited: {}", st.error().message());
      }
    });
    logf("dispatcher: matrix sync started homeserver={}", opts.matrixHomeserver);
  }

  logf("dispatcher: listening on :{}", opts.port);
  // Restored busy slots are checked, and the queue drained, while serving.
  dispatcher->startBackgroundChecks();
  Status served = server->serve();  // returns at once if a signal came first
  // Runs whether the return came from a signal or from a server error, so that no Matrix sync or
  // relay refresh continues past serving.
  matrixLoop.request_stop();
  refresher.stop();
  // The lock makes the watcher's write to shuttingDown visible to this thread.
  platform::MutexLock lock(shutdownMu);
  // The server ended without a signal, so its status is returned without waiting for saves.
  if (!shuttingDown) return served;
  // What was decided before the signal is saved; an acknowledgement still on
  // its way to the forge, or a slot call cut off, is not waited for. The
  // handlers that still run keep what they use: the process ends under them.
  bool saved = dispatcher->waitForSaves(kSaveWait);
  // A zero wait means the server is destroyed only when no handler is still running. If the saves
  // timed out or handlers remain, ownership passes to keepUntilExit, so nothing is destroyed under
  // those handlers.
  if (!saved || !server->stopGraceful(std::chrono::milliseconds(0))) {
    platform::keepUntilExit(std::move(server));
    platform::keepUntilExit(std::move(dispatcher));
  }
  return {};
}

// Configuration is finished before serve starts, so configuration errors never reach the network.
Status runDispatcher(const RunOptions& opts) {
  auto config = configure(opts);
  if (!config) return std::unexpected(config.error());
  return serve(opts, *config);
}

}  // namespace

// Adds the dispatcher command group to root, holding run, broadcast and the hook subcommands.
void registerDispatcherCommands(platform::Command& root) {
  using platform::Flag;
  platform::Command& group =
      root.add({.usage = "dispatcher",
                .summary = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"});

  group
      .add({
          .usage = "run",
          .summary = "Start the dispatcher: register with the relay and route events to slots",
          .description =
              "Registers a wildcard listener with the webhook relay for the given repo,\n"
              "then routes incoming events to configured Claude agent slots.\n"
              "\n"
              "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
              "  1. Finds a free slot whose wakeup listener is reachable.\n"
              "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
              "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
              "\n"
              "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
              "\n"
              "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
              "\n"
              "Examples:\n"
              "  tolvo dispatcher run \\\n"
              "    --repo marrick/tolvo \\\n"
              "    --slot slot-1=http://127.0.0.1:19999 \\\n"
              "    --slot slot-2=http://127.0.0.1:20000 \\\n"
              "    --forgejo-token $TOKEN\n"
              "\n"
              "Secrets stay off the command line: the forge token can come from FORGEJO_TOKEN\n"
              "or the tea configuration, the Matrix tokens from MATRIX_BOT_TOKEN,\n"
              "~/.config/tolvo/matrix-bot-token, MATRIX_SYNC_TOKEN or the credentials file,\n"
              "and slot tokens from --slot-token-file.\n"
              "\n"
              "On a forge with accounts you do not control, add --require-write-access, and\n"
              "in chat rooms that others can join, --matrix-allow-sender. Only events for\n"
              "--repo and each --extra-repo are acted on.\n"
              "\n"
              "Forge events come in one of three ways, weakest first: /wakeup from whoever\n"
              "reaches the port (expose it only to the relay and the slots); /wakeup with the\n"
              "key of --wakeup-key-file, which the relay is given in the registered URL; or,\n"
              "recommended, deliveries signed by the forge on /forgejo/webhook with the secret\n"
              "of --webhook-secret-file (set up with `tolvo dispatcher hook install`), after\n"
              "which forge events posted to /wakeup are ignored. /slot/free and\n"
              "/slot/opened-pr accept any caller that reaches the port.\n"
              "\n"
              "A hung agent need not hold its slot: --max-work-time 4h stops work that has\n"
              "run that long, and --max-idle-time 30m work whose session has shown nothing\n"
              "for that long; the slot is freed and the request's issue told why.",
          .run = [](platform::Invocation& inv) -> Status {
            // Each flag name read here must match a name registered with addFlag below.
            RunOptions opts;
            opts.repo = inv.flagText("repo");
            opts.extraRepos = inv.flagTextList("extra-repo");
            opts.wakeupKeyFile = inv.flagText("wakeup-key-file");
            opts.relay = inv.flagText("relay");
            opts.port = inv.flagInt("port");
            opts.slots = inv.flagTextList("slot");
            opts.slotTokens = inv.flagTextList("slot-token");
            opts.slotRooms = inv.flagTextList("slot-matrix-room");
            opts.slotKinds = inv.flagTextList("slot-kind");
            opts.triggerWords = inv.flagTextList("trigger");
            opts.forgejoURL = inv.flagText("forgejo-url");
            opts.forgejoToken = inv.flagText("forgejo-token");
            opts.matrixBotToken = inv.flagText("matrix-bot-token");
            opts.matrixSyncToken = inv.flagText("matrix-sync-token");
            opts.matrixHomeserver = inv.flagText("matrix-homeserver");
            opts.stateFile = inv.flagText("state-file");
            opts.requireWriteAccess = inv.flagBool("require-write-access");
            opts.matrixAllowSenders = inv.flagTextList("matrix-allow-sender");
            opts.advertiseURL = inv.flagText("advertise-url");
            opts.slotTokenFile = inv.flagText("slot-token-file");
            opts.webhookSecretFile = inv.flagText("webhook-secret-file");
            opts.maxQueue = inv.flagInt("max-queue");
            opts.progressComments = inv.flagBool("progress-comments");
            opts.sessionLinkBase = inv.flagText("session-link-base");
            opts.maxWorkTime = inv.flagDuration("max-work-time");
            opts.maxIdleTime = inv.flagDuration("max-idle-time");
            // duration_cast truncates toward zero, so an interval of 500us becomes 0ms, which
            // configure then rejects.
            opts.activityCheckEvery = std::chrono::duration_cast<std::chrono::milliseconds>(
                inv.flagDuration("idle-check-interval"));
            opts.connectionsPerAddress = inv.flagInt("max-connections-per-address");
            opts.dispatchLabel = inv.flagText("dispatch-label");
            opts.dispatchAssignee = inv.flagText("dispatch-assignee");
            // Hidden flag; truncated to milliseconds like the idle-check interval.
            opts.relayRefresh = std::chrono::duration_cast<std::chrono::milliseconds>(
                inv.flagDuration("relay-refresh"));
            opts.matrixRetry = std::chrono::duration_cast<std::chrono::milliseconds>(
                inv.flagDuration("matrix-retry"));
            return runDispatcher(opts);
          },
      })
      .addFlag(Flag::text("repo", site::kDefaultRepo, "Forgejo repo in owner/name form"))
      .addFlag(Flag::textList("extra-repo",
                              "Another Forgejo repo to serve, owner/name (repeatable); registered "
                              "with the relay like --repo. Events for other repos are ignored"))
      .addFlag(Flag::text("wakeup-key-file", "",
                          "File holding a key, readable only by its owner: the relay is given "
                          "/wakeup?key=<key> and /wakeup refuses requests without it"))
      .addFlag(Flag::text("relay", site::relayURL(), "Relay base URL"))
      .addFlag(Flag::integer("port", 18081, "Local port for the dispatcher HTTP server"))
      .addFlag(Flag::textList("slot", "Slot in name=URL form (repeatable)"))
      .addFlag(Flag::textList("slot-token",
                              "Per-slot Forgejo token in name=token form (repeatable); overrides "
                              "--forgejo-token for that slot's ack comments"))
      .addFlag(Flag::textList(
          "slot-matrix-room",
          "Per-slot default Matrix reply room in name=roomID form (repeatable); included in "
          "Forgejo-originated dispatch payloads so the agent knows where to send Matrix replies"))
      .addFlag(Flag::textList("slot-kind",
                              "Kind of agent a slot runs, in name=KIND form (repeatable); a slot "
                              "without one runs claude agents"))
      .addFlag(Flag::textList("trigger",
                              "Word that asks for an agent of that kind, as /WORD in a comment and "
                              "!WORD in chat (repeatable; default claude)"))
      .addFlag(Flag::text("forgejo-url", site::forgejoURL(), "Forgejo base URL"))
      .addFlag(Flag::text("forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)"))
      .addFlag(Flag::text("matrix-bot-token", "",
                          "Matrix bot access token forwarded to agents in Matrix dispatch "
                          "messages (or set MATRIX_BOT_TOKEN)"))
      .addFlag(Flag::text("matrix-sync-token", "",
                          "Matrix access token for the dispatcher's embedded sync loop (or set "
                          "MATRIX_SYNC_TOKEN); enables retiring the external matrix-bot"))
      .addFlag(Flag::text("matrix-homeserver", site::matrixHomeserver(),
                          "Matrix homeserver URL for the embedded sync loop"))
      .addFlag(Flag::text("state-file", "/tmp/tolvo-dispatcher-state.json",
                          "Path to persist slot/queue state across restarts (empty string "
                          "disables)"))
      .addFlag(Flag::boolean("require-write-access", false,
                             "Obey /claude comments only from users with write, admin or owner "
                             "permission on the repository (the dispatcher's token needs "
                             "administrator rights on it to ask)"))
      .addFlag(Flag::textList("matrix-allow-sender",
                              "Matrix ID allowed to start work with !claude (repeatable); without "
                              "it every sender in a joined room may"))
      .addFlag(Flag::text("advertise-url", "",
                          "Base URL at which the relay and the agents reach this dispatcher, "
                          "http(s)://host[:port] (default http://<LAN address>:<port>)"))
      .addFlag(Flag::text("slot-token-file", "",
                          "File of per-slot Forgejo tokens, one name=token a line, readable only "
                          "by its owner; --slot-token flags override it"))
      .addFlag(Flag::integer("max-connections-per-address", 32,
                             "Connections one client address may hold open at once (of 256); "
                             "raise it when every client comes through one proxy"))
      .addFlag(Flag::integer("max-queue", static_cast<int>(Dispatcher::kDefaultMaxQueue),
                             "Requests that may wait for a free slot; a new one beyond it is "
                             "refused with a comment and 503"))
      .addFlag(Flag::boolean("progress-comments", false,
                             "Edit each request's acknowledgement comment as the work moves: "
                             "picked up, pull request opened, done or stopped, with how long "
                             "each took"))
      .addFlag(Flag::text("session-link-base", "",
                          "Base URL at which requesters reach the slots' session pages through "
                          "your proxy; pick-up comments link to <it>/<slot>/"))
      .addFlag(Flag::duration("max-work-time", platform::Duration::zero(),
                              "Stop a slot's work once it has run this long (e.g. 4h) and free "
                              "the slot; 0 for no limit"))
      .addFlag(Flag::duration("max-idle-time", platform::Duration::zero(),
                              "Stop a slot's work once its listener's GET /activity has shown "
                              "nothing for this long (e.g. 30m), asked once a minute; a slot "
                              "that does not answer it is never stopped for idleness; 0 for no "
                              "limit"))
      .addFlag(Flag::text("webhook-secret-file", "",
                          "File holding the secret of the forge's webhook, readable only by its "
                          "owner; enables POST /forgejo/webhook for signed deliveries"))
      .addFlag(Flag::text("dispatch-label", "",
                          "Issue label that asks for an agent, from a signed webhook delivery "
                          "(needs --webhook-secret-file); LABEL=KIND asks for that kind"))
      .addFlag(Flag::text("dispatch-assignee", "",
                          "Login whose assignment to an issue asks for an agent, from a signed "
                          "webhook delivery (needs --webhook-secret-file); LOGIN=KIND asks for "
                          "that kind"))
      // Hidden: the operator has no reason to change these; tests shorten
      // them to see a refresh or a retry within seconds.
      .addFlag(Flag::duration("relay-refresh", kRelayRefresh,
                              "How often the relay registration is renewed")
                   .markHidden())
      .addFlag(Flag::duration("matrix-retry", std::chrono::seconds(5),
                              "Wait after a failed Matrix sync before the next")
                   .markHidden())
      // Hidden: tests shorten it to see an idle slot stopped within seconds.
      .addFlag(Flag::duration("idle-check-interval", std::chrono::minutes(1),
                              "How often busy slots are asked for their activity")
                   .markHidden());

  group
      .add({
          .usage = "broadcast",
          .summary = "Send a message to all slot wakeup listeners via the local dispatcher",
          .description =
              "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
              "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
              "line to stdout, so any armed Monitor in that session sees it immediately.\n"
              "\n"
              "Example — ask all agents to restart their wakeup listener after a brew upgrade:\n"
              "  tolvo dispatcher broadcast --message \"Please restart your wakeup listener: brew "
              "reinstall tolvo-kitwell && tolvo agent wakeup ...\"",
          .run = [](platform::Invocation& inv) -> Status {
            // Sends one message to the local dispatcher on the given port, with the event type and
            // text from the flags, and writes its output to the invocation's output stream.
            return runDispatcherBroadcast(inv.flagInt("dispatcher-port"), inv.flagText("event"),
                                          inv.flagText("message"), inv.out());
          },
      })
      .addFlag(Flag::integer("dispatcher-port", 18081, "Local dispatcher port"))
      .addFlag(Flag::text("message", "", "Human-readable message to include in the broadcast"))
      .addFlag(Flag::text("event", "broadcast", "Event type to set in the broadcast payload"));

  // The hook subcommands are attached to the same dispatcher group as run and broadcast.
  registerDispatcherHookCommands(group);
}

}  // namespace tolvo
