// Dispatcher core: slot flags, the slot table and queue, the state file, and
// the slot-facing HTTP routes.
#include "dispatcher/dispatcher.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/line_logger.hpp"
#include "platform/quote.hpp"
#include "platform/time.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;
using platform::Json;
using platform::OrderedJson;

namespace {

constexpr std::chrono::seconds kSlotCallLimit{5};

// Splits name=value at the first "="; nullopt when either side is empty.
std::optional<std::pair<std::string, std::string>> splitPair(std::string_view value) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) return std::nullopt;
  return std::pair{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

Status applySlotField(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                      std::string_view flag, std::string_view what,
                      std::string SlotConfig::*field) {
  // A name given twice in --slot leaves the later entry in the slot table, so
  // that is the one a per-slot value must reach.
  std::map<std::string, SlotConfig*, std::less<>> byName;
  for (auto& slot : slots) byName[slot.name] = &slot;
  for (const auto& value : values) {
    auto pair = splitPair(value);
    if (!pair) {
      return platform::failf("invalid {} {}: expected name={}", flag, platform::quote(value), what);
    }
    auto it = byName.find(pair->first);
    if (it == byName.end()) {
      return platform::failf("{} {}: no --slot named {}", flag, platform::quote(value),
                             platform::quote(pair->first));
    }
    it->second->*field = pair->second;
  }
  return {};
}

// The persisted fields of one slot, in file order.
OrderedJson persistedSlotJson(const SlotState& s) {
  OrderedJson out = OrderedJson::object();
  out["status"] = toString(s.status);
  if (s.assignedIssue != 0) out["assigned_issue"] = s.assignedIssue;
  if (!s.assignedRepo.empty()) out["assigned_repo"] = s.assignedRepo;
  out["assigned_at"] = platform::formatRFC3339Nano(s.assignedAt);
  if (s.openedPR != 0) out["opened_pr"] = s.openedPR;
  return out;
}

HttpAnswer jsonAnswer(const std::string& body) {
  HttpAnswer answer;
  answer.status = 200;
  answer.contentType = "application/json";
  answer.body = body + "\n";
  return answer;
}

}  // namespace

// ---- slot flags ------------------------------------------------------------

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  slots.reserve(values.size());
  for (const auto& value : values) {
    auto pair = splitPair(value);
    if (!pair)
      return platform::failf("invalid --slot {}: expected name=URL", platform::quote(value));
    slots.push_back(
        SlotConfig{.name = pair->first, .url = pair->second, .token = {}, .matrixRoomID = {}});
  }
  return slots;
}

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applySlotField(slots, values, "--slot-token", "token", &SlotConfig::token);
}

Status applySlotMatrixRooms(std::vector<SlotConfig>& slots,
                            const std::vector<std::string>& values) {
  return applySlotField(slots, values, "--slot-matrix-room", "roomID", &SlotConfig::matrixRoomID);
}

// ---- comments --------------------------------------------------------------

std::string_view toString(SlotStatus status) {
  return status == SlotStatus::Busy ? "busy" : "free";
}

SlotStatus slotStatusFromString(std::string_view text) {
  return text == "busy" ? SlotStatus::Busy : SlotStatus::Free;
}

// ---- state file encoding ---------------------------------------------------

std::string encodeState(const DispatcherState& state) {
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, s] : state.slots) slots[name] = persistedSlotJson(s);  // map: sorted
  OrderedJson root = OrderedJson::object();
  root["slots"] = std::move(slots);
  if (state.queue.empty()) {
    root["queue"] = nullptr;
  } else {
    OrderedJson queue = OrderedJson::array();
    for (const auto& work : state.queue) queue.push_back(toJson(work));
    root["queue"] = std::move(queue);
  }
  return platform::dumpIndented(root, platform::Escaping::Go);
}

Result<DispatcherState> decodeState(std::string_view text) {
  auto doc = platform::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return platform::fail("cannot decode " + std::string(doc->type_name()) + " into state");
  }
  DispatcherState state;
  platform::MemberReader root(*doc);
  const Json* slots = root.object("slots");
  const Json* queue = root.array("queue");
  if (!root.ok()) return std::unexpected(root.error());
  if (slots != nullptr) {
    for (const auto& [name, value] : slots->items()) {
      if (!value.is_object() && !value.is_null()) {
        return platform::failf("slot {}: not an object", platform::quote(name));
      }
      SlotState s;
      platform::MemberReader r(value);
      s.status = slotStatusFromString(r.string("status"));
      s.assignedIssue = r.integer("assigned_issue");
      s.assignedRepo = r.string("assigned_repo");
      std::string at = r.string("assigned_at");
      s.openedPR = r.integer("opened_pr");
      if (!r.ok())
        return platform::fail(platform::wrap("slot " + platform::quote(name), r.error()));
      if (!at.empty()) {
        auto t = platform::parseRFC3339(at);
        if (!t) return std::unexpected(t.error());
        s.assignedAt = *t;
      }
      s.config.name = name;
      state.slots[name] = std::move(s);
    }
  }
  if (queue != nullptr) {
    for (const auto& item : *queue) {
      auto work = queuedWorkFromJson(item);
      if (!work) return std::unexpected(work.error());
      state.queue.push_back(std::move(*work));
    }
  }
  return state;
}

// ---- logging ---------------------------------------------------------------

LogSink stderrLogSink() {
  return [](std::string_view line) { platform::stderrLogger().logDated(line); };
}

// ---- construction ----------------------------------------------------------

Dispatcher::Dispatcher(std::string selfURL, std::string matrixBotToken,
                       const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                       Deps deps)
    : selfURL_(std::move(selfURL)),
      matrixBotToken_(std::move(matrixBotToken)),
      commenter_(std::move(commenter)),
      client_(deps.slotClient ? std::move(deps.slotClient)
                              : std::make_shared<platform::NetHttpClient>(kSlotCallLimit)),
      stateFile_(std::move(stateFile)),
      log_(deps.log ? std::move(deps.log) : stderrLogSink()),
      writeAccess_(std::move(deps.writeAccess)) {
  // Slots with a token of their own comment under their identity, through the
  // same forge and HTTP client as the dispatcher.
  const auto* forge = dynamic_cast<const ForgejoClient*>(commenter_.get());
  for (const auto& cfg : slots) {
    SlotState s;
    s.config = cfg;
    slots_[cfg.name] = std::move(s);
    if (!cfg.token.empty() && forge != nullptr) {
      slotCommenters_[cfg.name] = forge->withToken(cfg.token);
    } else {
      slotCommenters_.erase(cfg.name);  // a later duplicate without a token wins
    }
  }
  registerMetrics();
}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(drainsMu_);
  drainsDone_.wait(lock, [&] { return drainsRunning_ == 0; });
}

void Dispatcher::startDrain() {
  {
    std::lock_guard lock(drainsMu_);
    ++drainsRunning_;
  }
  std::thread([this] {
    tryDrainQueue();
    std::lock_guard lock(drainsMu_);
    if (--drainsRunning_ == 0) drainsDone_.notify_all();
  }).detach();
}

bool Dispatcher::waitForDrains(std::chrono::milliseconds timeout) {
  std::unique_lock lock(drainsMu_);
  return drainsDone_.wait_for(lock, timeout, [&] { return drainsRunning_ == 0; });
}

Dispatcher::Unsaved::Unsaved(Dispatcher& d) : d_(d) {
  std::lock_guard lock(d_.unsavedMu_);
  ++d_.unsaved_;
}

Dispatcher::Unsaved::~Unsaved() {
  std::lock_guard lock(d_.unsavedMu_);
  if (--d_.unsaved_ == 0) d_.allSaved_.notify_all();
}

bool Dispatcher::waitForSaves(std::chrono::milliseconds timeout) {
  std::unique_lock lock(unsavedMu_);
  return allSaved_.wait_for(lock, timeout, [&] { return unsaved_ == 0; });
}

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() {
  std::lock_guard lock(mu_);
  return slots_;
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

// ---- persistence -----------------------------------------------------------

void Dispatcher::save() {
  if (stateFile_.empty()) return;
  std::lock_guard saveLock(saveMu_);
  DispatcherState state;
  {
    std::lock_guard lock(mu_);
    state.slots = slots_;
    state.queue.assign(queue_.begin(), queue_.end());
  }
  std::string text;
  try {
    text = encodeState(state);
  } catch (const std::exception& e) {
    logf("dispatcher: save: marshal failed: {}", e.what());
    return;
  }
  // The temporary is synced before the rename and the directory after it, so
  // a crash at any moment leaves either the old state or the new one whole.
  platform::AtomicWriteOptions options;
  // It holds the text of comments from the forge and chat: the owner's only.
  options.mode = 0600;
  options.keepExistingMode = false;
  options.tempPath = stateFile_ + ".tmp";
  auto file = platform::AtomicFile::create(stateFile_, options);
  if (!file) {
    logf("dispatcher: save: write failed: {}", file.error().message());
    return;
  }
  if (auto st = file->write(text); !st) {
    logf("dispatcher: save: write failed: {}", st.error().message());
    return;
  }
  if (auto st = file->commit(); !st) {
    const bool renaming = st.error().message().starts_with("rename ");
    logf("dispatcher: save: {} failed: {}", renaming ? "rename" : "write", st.error().message());
  }
}

// The first change would overwrite a state file that failed to load, and with
// it whatever in it could still be saved by hand: it is moved aside first,
// under a name with the time. Returns the text that ends the log line.
std::string Dispatcher::keepAsideStateFile() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string kept = stateFile_ + ".bad-" + stamp;
  if (::rename(stateFile_.c_str(), kept.c_str()) != 0) {
    return fmt::format(" — could not keep it aside ({}); the next save replaces it",
                       std::strerror(errno));
  }
  return " — kept it as " + kept;
}

void Dispatcher::load() {
  if (stateFile_.empty()) return;
  auto content = platform::readFileIfExists(stateFile_);
  if (!content) {
    logf("dispatcher: load: read failed: {}{}", content.error().message(), keepAsideStateFile());
    return;
  }
  if (!*content) return;
  auto state = decodeState(**content);
  if (!state) {
    logf("dispatcher: load: unmarshal failed: {}{}", state.error().message(), keepAsideStateFile());
    return;
  }
  for (const auto& [name, stored] : state->slots) {
    SlotConfig cfg;
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find(name);
      if (it == slots_.end()) {
        logf("dispatcher: load: ignoring state for unknown slot {}", platform::quote(name));
        continue;
      }
      it->second.openedPR = stored.openedPR;
      if (stored.status != SlotStatus::Busy) continue;
      cfg = it->second.config;
    }
    // The identity check is a network call; it runs without the lock.
    auto check = verifySlotIdentity(cfg);
    std::lock_guard lock(mu_);
    if (!check) {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, stored.assignedIssue, check.error().message());
      continue;
    }
    auto& s = slots_[name];
    s.status = SlotStatus::Busy;
    s.assignedIssue = stored.assignedIssue;
    s.assignedRepo = stored.assignedRepo;
    s.assignedAt = stored.assignedAt;
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name, stored.assignedIssue,
         stored.assignedRepo);
  }
  if (!state->queue.empty()) {
    std::lock_guard lock(mu_);
    queue_.insert(queue_.end(), state->queue.begin(), state->queue.end());
    logf("dispatcher: load: restored {} queued items", state->queue.size());
  }
}

// ---- routes ----------------------------------------------------------------

std::vector<std::pair<std::string, platform::HttpRoute>> Dispatcher::router() {
  using platform::BodyLimit;
  using platform::HttpRoute;
  // The cut keeps the first 64 KiB of an event, as the wire format allows;
  // slot bodies are tiny, so the generous default refusal limit serves them.
  auto route = [this](std::vector<std::string> methods, BodyLimit limit,
                      HttpAnswer (Dispatcher::*handler)(const HttpServerRequest&)) {
    HttpRoute r;
    r.methods = std::move(methods);
    r.body = limit;
    r.handler = [this, handler](const HttpServerRequest& req) { return (this->*handler)(req); };
    return r;
  };
  constexpr std::size_t kEventLimit = 65536;
  std::vector<std::pair<std::string, HttpRoute>> routes;
  routes.emplace_back("/wakeup",
                      route({"POST"}, BodyLimit::cut(kEventLimit), &Dispatcher::handleWakeup));
  routes.emplace_back("/slot/free", route({"POST"}, BodyLimit{}, &Dispatcher::handleSlotFree));
  routes.emplace_back("/slot/opened-pr",
                      route({"POST"}, BodyLimit{}, &Dispatcher::handleSlotOpenedPR));
  routes.emplace_back("/slots", route({"GET"}, BodyLimit{}, &Dispatcher::handleSlots));
  routes.emplace_back("/queue", route({"GET"}, BodyLimit{}, &Dispatcher::handleQueue));
  routes.emplace_back("/broadcast",
                      route({"POST"}, BodyLimit::cut(kEventLimit), &Dispatcher::handleBroadcast));
  HttpRoute healthz;
  healthz.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(200); };
  routes.emplace_back("/healthz", std::move(healthz));
  routes.emplace_back("/", route({"GET"}, BodyLimit{}, &Dispatcher::handleStatusPage));
  routes.emplace_back("/status", route({"GET"}, BodyLimit{}, &Dispatcher::handleStatus));
  routes.emplace_back("/metrics", route({"GET"}, BodyLimit{}, &Dispatcher::handleMetrics));
  return routes;
}

HttpAnswer Dispatcher::handleSlotFree(const HttpServerRequest& req) {
  if (req.method != "POST") return HttpAnswer::text(405, "method not allowed");
  auto doc = platform::parse(req.body);
  std::string name;
  if (doc) name = platform::readString(*doc, "slot").value_or("");
  if (name.empty()) return HttpAnswer::text(400, "slot is required");
  Unsaved unsaved(*this);
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return HttpAnswer::text(404, "unknown slot");
    auto& s = it->second;
    s.status = SlotStatus::Free;
    s.assignedIssue = 0;
    s.assignedRepo.clear();
    s.assignedAt = platform::Time();
  }
  save();
  logf("dispatcher: slot {} marked free", name);
  startDrain();
  return HttpAnswer::empty(200);
}

HttpAnswer Dispatcher::handleSlotOpenedPR(const HttpServerRequest& req) {
  if (req.method != "POST") return HttpAnswer::text(405, "method not allowed");
  auto doc = platform::parse(req.body);
  std::string name;
  std::int64_t pr = 0;
  if (doc) {
    platform::MemberReader r(*doc);
    name = r.string("slot");
    pr = r.integer("pr");
    if (!r.ok()) name.clear();
  }
  if (name.empty() || pr < 1) return HttpAnswer::text(400, "slot and pr are required");
  Unsaved unsaved(*this);
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return HttpAnswer::text(404, "unknown slot");
    it->second.openedPR = pr;
  }
  save();
  logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  return HttpAnswer::empty(200);
}

HttpAnswer Dispatcher::handleSlots(const HttpServerRequest& req) {
  if (req.method != "GET") return HttpAnswer::text(405, "method not allowed");
  std::map<std::string, SlotState> slots;
  std::size_t queueLength = 0;
  {
    std::lock_guard lock(mu_);
    slots = slots_;
    queueLength = queue_.size();
  }
  OrderedJson out = OrderedJson::object();
  out["queue_length"] = queueLength;
  OrderedJson table = OrderedJson::object();
  for (const auto& [name, s] : slots) {
    OrderedJson record = OrderedJson::object();
    // The slot's token is deliberately absent.
    record["Config"] = OrderedJson{
        {"Name", s.config.name}, {"URL", s.config.url}, {"MatrixRoomID", s.config.matrixRoomID}};
    OrderedJson persisted = persistedSlotJson(s);
    for (auto& [key, value] : persisted.items()) record[key] = value;
    table[name] = std::move(record);
  }
  out["slots"] = std::move(table);
  return jsonAnswer(platform::dump(out, platform::Escaping::Go));
}

HttpAnswer Dispatcher::handleQueue(const HttpServerRequest& req) {
  if (req.method != "GET") return HttpAnswer::text(405, "method not allowed");
  OrderedJson list = OrderedJson::array();
  for (const auto& work : queueSnapshot()) list.push_back(toJson(work));
  return jsonAnswer(platform::dump(list, platform::Escaping::Go));
}

}  // namespace tolvo
