// The state file: its format, atomic saves and a careful load.
#include "dispatcher/state_file.hpp"

#include "platform/files.hpp"
#include "platform/json_stream.hpp"
#include "platform/quote.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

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

namespace {

constexpr auto kFileEscaping = platform::Escaping::Go;

// The text around the queue's records: `,\n  "queue": [\n    {...},\n    {...}\n  ]`.
constexpr std::string_view kQueueOpen = ",\n  \"queue\": [";
constexpr std::string_view kRecordSeparator = ",";
constexpr std::string_view kRecordStart = "\n    ";
constexpr std::string_view kQueueClose = "\n  ]";
constexpr std::string_view kNoQueue = ",\n  \"queue\": null";
constexpr std::string_view kDocumentEnd = "\n}";

// The members of one object of an indented document, written as they come:
// "key": value, two spaces per level, "{}" when it has none.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }

  void text(std::string_view key, std::string_view value) {
    member(key);
    platform::appendQuotedJSON(out_, value, kFileEscaping);
  }
  void textUnlessEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) text(key, value);
  }
  void integer(std::string_view key, std::int64_t value) {
    member(key);
    out_ += fmt::format_int(value).c_str();
  }
  void integerUnlessZero(std::string_view key, std::int64_t value) {
    if (value != 0) integer(key, value);
  }
  void trueWhenSet(std::string_view key, bool value) {
    if (!value) return;
    member(key);
    out_ += "true";
  }
  // Starts a member whose value the caller appends, one level deeper.
  void member(std::string_view key) {
    if (any_) out_ += ',';
    any_ = true;
    newline(depth_ + 1);
    platform::appendQuotedJSON(out_, key, kFileEscaping);
    out_ += ": ";
  }
  void close() {
    if (any_) newline(depth_);
    out_ += '}';
  }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(2 * depth), ' ');
  }

  std::string& out_;
  const int depth_;
  bool any_ = false;
};

// The member order of persistedSlotJson.
void appendSlot(std::string& out, const SlotState& s, int depth) {
  ObjectWriter w(out, depth);
  w.text("status", toString(s.status));
  w.integerUnlessZero("assigned_issue", s.assignedIssue);
  w.textUnlessEmpty("assigned_repo", s.assignedRepo);
  w.text("assigned_at", platform::formatRFC3339Nano(s.assignedAt));
  w.integerUnlessZero("opened_pr", s.openedPR);
  w.close();
}

// The member order of toJson(WakeupEvent) and toJson(QueuedWork).
void appendQueued(std::string& out, const QueuedWork& work, int depth) {
  ObjectWriter w(out, depth);
  w.member("evt");
  {
    const WakeupEvent& e = work.evt;
    ObjectWriter evt(out, depth + 1);
    evt.text("event", e.event);
    evt.text("repo", e.repo);
    evt.integerUnlessZero("issue", e.issue);
    evt.textUnlessEmpty("title", e.title);
    evt.textUnlessEmpty("user", e.user);
    evt.textUnlessEmpty("comment", e.comment);
    evt.textUnlessEmpty("branch", e.branch);
    evt.textUnlessEmpty("status", e.status);
    evt.textUnlessEmpty("matrix_room_id", e.matrixRoomID);
    evt.trueWhenSet("matrix_source", e.matrixSource);
    evt.close();
  }
  w.text("intent", work.intent);
  if (work.kind != kDefaultAgentKind) w.text("kind", work.kind);
  w.close();
}

void appendProgress(std::string& out, const ProgressComments& progress) {
  out += ",\n  \"progress\": ";
  platform::appendIndented(out, toJson(progress), kFileEscaping, 1);
}

}  // namespace

StateWriter::StateWriter(std::string& out) : out_(out) {}

const std::string& SlotRecordCache::text(std::size_t index, const SlotState& slot) {
  if (index >= entries_.size()) entries_.resize(index + 1);
  Entry& e = entries_[index];
  if (e.text.empty() || e.status != slot.status || e.assignedIssue != slot.assignedIssue ||
      e.assignedRepo != slot.assignedRepo || e.openedPR != slot.openedPR ||
      // The same instant shown in another zone is another text.
      e.assignedAt != slot.assignedAt ||
      e.assignedAt.offsetSeconds() != slot.assignedAt.offsetSeconds()) {
    e = Entry{.status = slot.status,
              .assignedIssue = slot.assignedIssue,
              .assignedRepo = slot.assignedRepo,
              .assignedAt = slot.assignedAt,
              .openedPR = slot.openedPR,
              .text = {}};
    appendSlot(e.text, slot, 2);
  }
  return e.text;
}

void StateWriter::slots(const std::map<std::string, SlotState>& slots, SlotRecordCache* cache) {
  out_ += "{\n  \"slots\": ";
  ObjectWriter w(out_, 1);
  std::size_t index = 0;
  for (const auto& [name, s] : slots) {  // map: sorted
    w.member(name);
    if (cache != nullptr) {
      out_ += cache->text(index++, s);
    } else {
      appendSlot(out_, s, 2);
    }
  }
  w.close();
}

void StateWriter::queued(const QueuedWork& work) {
  out_ += queueOpen_ ? kRecordSeparator : kQueueOpen;
  out_ += kRecordStart;
  queueOpen_ = true;
  appendQueued(out_, work, 2);
}

void StateWriter::endQueue() {
  if (queueDone_) return;
  queueDone_ = true;
  out_ += queueOpen_ ? kQueueClose : kNoQueue;
}

void StateWriter::progress(const ProgressComments& progress) {
  endQueue();
  appendProgress(out_, progress);
}

void StateWriter::finish() {
  endQueue();
  out_ += kDocumentEnd;
}

void StatePieces::slots(const std::map<std::string, SlotState>& slots, SlotRecordCache* cache) {
  StateWriter(head_).slots(slots, cache);
}

void StatePieces::queued(const QueuedWork& work, KeptText& kept) {
  if (kept.empty()) {
    // With the separator in front, so that each record is one piece.
    std::string text(kRecordSeparator);
    text += kRecordStart;
    appendQueued(text, work, 2);
    kept = KeptText(text);
  }
  std::string_view record = kept.view();
  if (views_.empty()) {
    // The first record follows the queue's opening, not another record.
    head_ += kQueueOpen;
    views_.emplace_back();  // head_, set once it is whole
    record.remove_prefix(kRecordSeparator.size());
  }
  views_.push_back(record);
}

void StatePieces::endQueue() {
  if (queueDone_) return;
  queueDone_ = true;
  tail_ += views_.empty() ? kNoQueue : kQueueClose;
}

void StatePieces::progress(const ProgressComments& progress) {
  endQueue();
  appendProgress(tail_, progress);
}

void StatePieces::finish() {
  endQueue();
  tail_ += kDocumentEnd;
  if (views_.empty()) views_.emplace_back();
  views_.front() = head_;
  views_.push_back(tail_);
}

void StatePieces::clear() {
  queueDone_ = false;
  head_.clear();
  tail_.clear();
  views_.clear();
}

std::string encodeState(const DispatcherState& state) {
  std::string out;
  StateWriter w(out);
  w.slots(state.slots);
  for (const auto& work : state.queue) w.queued(work);
  if (state.progress) w.progress(*state.progress);
  w.finish();
  return out;
}

Result<DispatcherState> decodeStateByTree(std::string_view text) {
  // The queue's records are read as each one ends and left out of the
  // document, so a long queue never stands in memory as a tree.
  std::vector<QueuedWork> queued;
  std::vector<std::string> queueDropped;
  std::size_t index = 0;
  bool inQueue = false;
  const Json::parser_callback_t takeQueued = [&](int depth, Json::parse_event_t event,
                                                 Json& parsed) {
    using Event = Json::parse_event_t;
    if (depth == 1) {
      if (event == Event::key) {
        // A later "queue" replaces an earlier one, as in the document.
        inQueue = false;
        if (parsed == "queue") {
          queued.clear();
          queueDropped.clear();
          index = 0;
          inQueue = true;
        }
      } else if (event != Event::array_start) {
        inQueue = false;  // only the elements of an array are records
      }
      return true;
    }
    if (!inQueue || depth != 2) return true;
    if (event != Event::object_end && event != Event::array_end && event != Event::value) {
      return true;
    }
    ++index;
    auto work = queuedWorkFromJson(parsed);
    if (work) {
      queued.push_back(std::move(*work));
    } else {
      queueDropped.push_back(fmt::format("queued item {}: {}", index, work.error().message()));
    }
    return false;
  };
  auto doc = platform::parseFiltered(text, takeQueued);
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
    state.queue = std::move(queued);
    state.dropped.insert(state.dropped.end(), std::make_move_iterator(queueDropped.begin()),
                         std::make_move_iterator(queueDropped.end()));
  }
  return state;
}

namespace {

// The fast path's reading of a state file: the queue's records straight
// from the text, everything else through decodeStateByTree. Each reader
// takes only what a saved file holds and returns false (or nullptr) for
// anything else, which sends the whole text to the general path: that path
// alone decides what is an error and what is dropped, and with what words.

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && jsonSpace(*p)) ++p;
  return p;
}

// From just after an opening quote: the closing quote, or nullptr when the
// string does not end. Sets escaped when the string holds a backslash.
const char* stringClose(const char* p, const char* end, bool& escaped) {
  while (p < end) {
    const auto* quote =
        static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) return nullptr;
    const auto* backslash =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
    if (backslash == nullptr) return quote;
    // The escape takes the byte after the backslash, a quote too.
    escaped = true;
    p = backslash + 2;
  }
  return nullptr;
}

// At a value the general path reads: the end of its text, nesting and
// strings followed but nothing else checked (that path parses it).
const char* skipValue(const char* p, const char* end) {
  bool escaped = false;
  if (*p == '"') {
    const char* close = stringClose(p + 1, end, escaped);
    return close == nullptr ? nullptr : close + 1;
  }
  if (*p != '{' && *p != '[') {
    while (p < end && !jsonSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
    return p;
  }
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = stringClose(p + 1, end, escaped);
      if (p == nullptr) return nullptr;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return p + 1;
    }
    ++p;
  }
  return nullptr;
}

bool readNull(const char*& p, const char* end) {
  if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
  p += 4;
  return true;
}

// After a member or an element: true with `closed` set past the closing
// `close`, true at the start of the next one after a comma, false for
// anything else.
bool nextElement(const char*& p, const char* end, char close, bool& closed) {
  p = skipSpace(p, end);
  if (p >= end) return false;
  closed = *p == close;
  if (closed) {
    ++p;
    return true;
  }
  if (*p != ',') return false;
  p = skipSpace(p + 1, end);
  return true;
}

// At a string member's value: the string as the parser reads it into out,
// or nothing for null. False for any other value and for a string the
// parser would refuse or that the general path first repairs (a control
// character, bytes that are not UTF-8).
bool readText(const char*& p, const char* end, std::string& out) {
  if (*p == 'n') return readNull(p, end);
  if (*p != '"') return false;
  bool escaped = false;
  const char* close = stringClose(p + 1, end, escaped);
  if (close == nullptr) return false;
  const std::string_view raw(p + 1, static_cast<std::size_t>(close - p - 1));
  bool ascii = true;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return false;
    if (byte >= 0x80) ascii = false;
  }
  if (!ascii && !platform::utf8::valid(raw)) return false;
  if (escaped) {
    // Rare in a request's text (Go's escapes of <, >, &): the parser's own
    // unescaping, on this string alone.
    try {
      out = Json::parse(p, close + 1).get<std::string>();
    } catch (const std::exception&) {
      return false;
    }
  } else {
    out.assign(raw);
  }
  p = close + 1;
  return true;
}

// At an object's opening brace: its closing brace when it holds no object
// or array, else nullptr. What lies between is read by the flat reader.
const char* flatObjectClose(const char* p, const char* end) {
  bool escaped = false;
  for (++p; p < end; ++p) {
    const char c = *p;
    if (c == '"') {
      p = stringClose(p + 1, end, escaped);
      if (p == nullptr) return nullptr;
    } else if (c == '}') {
      return p;
    } else if (c == '{' || c == '[') {
      return nullptr;
    }
  }
  return nullptr;
}

// At a record's opening brace: the record as queuedWorkFromJson reads it,
// each known member at most once, no other member.
bool readQueued(const char*& p, const char* end, QueuedWork& work) {
  p = skipSpace(p + 1, end);
  if (p < end && *p == '}') {
    ++p;
    return true;
  }
  bool seenEvt = false;
  bool seenIntent = false;
  bool seenKind = false;
  for (;;) {
    if (p >= end || *p != '"') return false;
    bool escaped = false;
    const char* close = stringClose(p + 1, end, escaped);
    if (close == nullptr || escaped) return false;
    const std::string_view key(p + 1, static_cast<std::size_t>(close - p - 1));
    p = skipSpace(close + 1, end);
    if (p >= end || *p != ':') return false;
    p = skipSpace(p + 1, end);
    if (p >= end) return false;
    if (key == "evt") {
      if (std::exchange(seenEvt, true)) return false;
      if (*p == '{') {
        const char* brace = flatObjectClose(p, end);
        if (brace == nullptr) return false;
        if (!decodeFlatWakeupEvent(std::string_view(p, static_cast<std::size_t>(brace + 1 - p)),
                                   work.evt)) {
          return false;
        }
        p = brace + 1;
      } else if (!readNull(p, end)) {
        return false;
      }
    } else if (key == "intent") {
      if (std::exchange(seenIntent, true) || !readText(p, end, work.intent)) return false;
    } else if (key == "kind") {
      std::string kind;
      if (std::exchange(seenKind, true) || !readText(p, end, kind)) return false;
      if (!kind.empty()) work.kind = std::move(kind);
    } else {
      return false;
    }
    bool closed = false;
    if (!nextElement(p, end, '}', closed)) return false;
    if (closed) return true;
  }
}

// At the queue's opening bracket: every record, to just after the closing one.
bool readQueue(const char*& p, const char* end, std::vector<QueuedWork>& queue) {
  p = skipSpace(p + 1, end);
  if (p < end && *p == ']') {
    ++p;
    return true;
  }
  for (;;) {
    if (p >= end || *p != '{') return false;
    QueuedWork& work = queue.emplace_back();
    if (!readQueued(p, end, work)) return false;
    bool closed = false;
    if (!nextElement(p, end, ']', closed)) return false;
    if (closed) return true;
  }
}

}  // namespace

// The queue is read by the readers above and the rest of the document, the
// queue left out, by the general path. Parsing a long queue through the
// parser's events and a tree per record was most of a start-up's time.
std::optional<DispatcherState> decodeStateFastPath(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = skipSpace(begin, end);
  if (p >= end || *p != '{') return std::nullopt;
  p = skipSpace(p + 1, end);
  const char* queueStart = nullptr;
  const char* queueEnd = nullptr;
  std::vector<QueuedWork> queue;
  for (;;) {
    if (p >= end || *p != '"') return std::nullopt;
    bool escaped = false;
    const char* close = stringClose(p + 1, end, escaped);
    // A key with an escape could spell "queue".
    if (close == nullptr || escaped) return std::nullopt;
    const std::string_view key(p + 1, static_cast<std::size_t>(close - p - 1));
    p = skipSpace(close + 1, end);
    if (p >= end || *p != ':') return std::nullopt;
    p = skipSpace(p + 1, end);
    if (p >= end) return std::nullopt;
    if (key == "queue") {
      // A second "queue" replaces the first: the general path's business.
      if (queueStart != nullptr || *p != '[') return std::nullopt;
      queueStart = p;
      if (!readQueue(p, end, queue)) return std::nullopt;
      queueEnd = p;
    } else {
      p = skipValue(p, end);
      if (p == nullptr) return std::nullopt;
    }
    bool closed = false;
    if (!nextElement(p, end, '}', closed)) return std::nullopt;
    if (closed) break;
  }
  if (queueStart == nullptr || skipSpace(p, end) != end) return std::nullopt;
  std::string rest;
  rest.reserve(static_cast<std::size_t>((queueStart - begin) + (end - queueEnd)) + 2);
  rest.append(begin, queueStart);
  rest += "[]";
  rest.append(queueEnd, end);
  auto state = decodeStateByTree(rest);
  // An error's words (a position, say) are those of the whole text.
  if (!state) return std::nullopt;
  state->queue = std::move(queue);
  return std::move(*state);
}

Result<DispatcherState> decodeState(std::string_view text) {
  if (auto state = decodeStateFastPath(text)) return std::move(*state);
  return decodeStateByTree(text);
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
  return saveText(text);
}

Status StateFile::saveText(std::string_view text) {
  return savePieces(std::span<const std::string_view>(&text, 1));
}

Status StateFile::savePieces(std::span<const std::string_view> pieces) {
  if (path_.empty()) return {};
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.keepExistingMode = false;
  options.tempPath = path_ + ".tmp";
  auto file = platform::AtomicFile::create(path_, options);
  if (!file) {
    log_(fmt::format("dispatcher: save: write failed: {}", file.error().message()));
    return std::unexpected(file.error());
  }
  Status written = file->writePieces(pieces, gathered_);
  if (!written) {
    log_(fmt::format("dispatcher: save: write failed: {}", written.error().message()));
    return written;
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
