// The state file: its format, atomic saves and a careful load.
#include "dispatcher/state_file.hpp"

#include "platform/files.hpp"
#include "platform/quote.hpp"
#include "platform/time.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tolvo {

using platform::Json;
using platform::OrderedJson;

OrderedJson persistedSlotJson(const SlotState& s) {
  OrderedJson out = OrderedJson::object();
  out["status"] = toString(s.status);
  if (s.assignedIssue != 0) out["assigned_issue"] = s.assignedIssue;
  if (!s.assignedRepo.empty()) out["assigned_repo"] = s.assignedRepo;
  out["assigned_at"] = platform::formatRFC3339Nano(s.assignedAt);
  if (s.openedPR != 0) out["opened_pr"] = s.openedPR;
  return out;
}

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
  if (state.progress) root["progress"] = toJson(*state.progress);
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
  const Json* progress = root.object("progress");
  if (!root.ok()) return std::unexpected(root.error());
  if (progress != nullptr) {
    auto comments = progressFromJson(*progress, state.dropped);
    if (!comments) return std::unexpected(comments.error());
    state.progress = std::move(*comments);
  }
  if (slots != nullptr) {
    for (const auto& [name, value] : slots->items()) {
      const std::string where = "slot " + platform::quote(name);
      if (!value.is_object() && !value.is_null()) {
        state.dropped.push_back(where + ": not an object");
        continue;
      }
      SlotState s;
      platform::MemberReader r(value);
      s.status = slotStatusFromString(r.string("status"));
      s.assignedIssue = r.integer("assigned_issue");
      s.assignedRepo = r.string("assigned_repo");
      std::string at = r.string("assigned_at");
      s.openedPR = r.integer("opened_pr");
      if (!r.ok()) {
        state.dropped.push_back(where + ": " + r.error().message());
        continue;
      }
      if (!at.empty()) {
        auto t = platform::parseRFC3339(at);
        if (!t) {
          state.dropped.push_back(where + ": " + t.error().message());
          continue;
        }
        s.assignedAt = *t;
      }
      s.config.name = name;
      state.slots[name] = std::move(s);
    }
  }
  if (queue != nullptr) {
    std::size_t index = 0;
    for (const auto& item : *queue) {
      ++index;
      auto work = queuedWorkFromJson(item);
      if (!work) {
        state.dropped.push_back(fmt::format("queued item {}: {}", index, work.error().message()));
        continue;
      }
      state.queue.push_back(std::move(*work));
    }
  }
  return state;
}

StateFile::StateFile(std::string path, LogSink log)
    : path_(std::move(path)), log_(std::move(log)) {}

Status StateFile::save(const DispatcherState& state) {
  if (path_.empty()) return {};
  std::string text;
  try {
    text = encodeState(state);
  } catch (const std::exception& e) {
    log_(fmt::format("dispatcher: save: marshal failed: {}", e.what()));
    return platform::failf("marshal failed: {}", e.what());
  }
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.keepExistingMode = false;
  options.tempPath = path_ + ".tmp";
  auto file = platform::AtomicFile::create(path_, options);
  if (!file) {
    log_(fmt::format("dispatcher: save: write failed: {}", file.error().message()));
    return std::unexpected(file.error());
  }
  if (auto st = file->write(text); !st) {
    log_(fmt::format("dispatcher: save: write failed: {}", st.error().message()));
    return st;
  }
  if (auto st = file->commit(); !st) {
    const bool renaming = st.error().kind() == platform::ErrorKind::Rename;
    log_(fmt::format("dispatcher: save: {} failed: {}", renaming ? "rename" : "write",
                     st.error().message()));
    return st;
  }
  return {};
}

// Under a name with the time, beside the file.
std::string StateFile::keepAside() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string kept = path_ + ".bad-" + stamp;
  if (::rename(path_.c_str(), kept.c_str()) != 0) {
    return fmt::format(" — could not keep it aside ({}); the next save replaces it",
                       std::strerror(errno));
  }
  return " — kept it as " + kept;
}

std::optional<DispatcherState> StateFile::load() {
  if (path_.empty()) return std::nullopt;
  auto content = platform::readFileIfExists(path_);
  if (!content) {
    log_(
        fmt::format("dispatcher: load: read failed: {}{}", content.error().message(), keepAside()));
    return std::nullopt;
  }
  if (!*content) return std::nullopt;
  auto state = decodeState(**content);
  if (!state) {
    log_(fmt::format("dispatcher: load: unmarshal failed: {}{}", state.error().message(),
                     keepAside()));
    return std::nullopt;
  }
  if (!state->dropped.empty()) {
    for (const auto& why : state->dropped) log_("dispatcher: load: dropped " + why);
    log_(fmt::format("dispatcher: load: {} unreadable record(s) left out, the rest restored{}",
                     state->dropped.size(), keepAside()));
  }
  return std::move(*state);
}

}  // namespace tolvo
