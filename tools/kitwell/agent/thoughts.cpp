#include "agent/thoughts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/file_watch.hpp"
#include "platform/json.hpp"

namespace tolvo {
namespace {

using Json = platform::Json;

bool isCSIParam(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// The members of a session-log line that a record is made of. A member of
// the wrong JSON type makes the whole line unreadable, as a strict decoder
// would; null reads like an absent member.
struct SessionLine {
  std::string type, subtype, toolUseId, result, sessionId;
  bool messageIsObject = false;
  std::optional<Json> messageContent;
  std::optional<Json> content;
  bool isError = false;
};

std::optional<Json> rawMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return *it;
}

std::optional<SessionLine> decodeSessionLine(std::string_view text) {
  auto doc = platform::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  platform::MemberReader r(*doc);
  SessionLine line;
  line.type = r.string("type");
  line.subtype = r.string("subtype");
  line.toolUseId = r.string("tool_use_id");
  line.result = r.string("result");
  line.sessionId = r.string("session_id");
  line.isError = r.boolean("is_error");
  line.content = rawMember(*doc, "content");
  if (const Json* message = r.object("message")) {
    platform::MemberReader m(*message);
    m.string("role");
    if (!m.ok()) return std::nullopt;
    line.messageIsObject = true;
    line.messageContent = rawMember(*message, "content");
  }
  if (!r.ok()) return std::nullopt;
  return line;
}

Json rawOrNull(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

// The record of a flat line, written without a tree: a session's result
// and init lines are flat, and the tree and its record were most of the
// time from a line's arrival to its send. nullopt where the tree decides:
// a line the reader declines, a member the tree would refuse or keep raw
// (message, content), a tool line.
std::optional<std::string> flatThoughtEvent(std::string_view text) {
  using Kind = platform::FlatObjectReader::Kind;
  platform::FlatObjectReader r(text);
  std::string type, subtype, result, sessionId;
  while (r.next()) {
    const std::string_view key = r.key();
    std::string* member = key == "type"         ? &type
                          : key == "subtype"    ? &subtype
                          : key == "result"     ? &result
                          : key == "session_id" ? &sessionId
                                                : nullptr;
    if (member != nullptr) {
      if (r.kind() != Kind::String && r.kind() != Kind::Null) return std::nullopt;
      member->assign(r.kind() == Kind::String ? r.text() : std::string_view());
    } else if (key == "tool_use_id" || key == "is_error" || key == "message" || key == "content") {
      return std::nullopt;
    }
  }
  if (!r.complete() || type == "tool") return std::nullopt;
  // Members in the tree's (alphabetical) order, escaped as its dump does.
  if (type == "result") {
    return R"({"kind":"result","result":)" + platform::quoteJSON(result) + R"(,"subtype":)" +
           platform::quoteJSON(subtype) + "}";
  }
  if (type == "system" && subtype == "init") {
    return R"({"kind":"init","session_id":)" + platform::quoteJSON(sessionId) + "}";
  }
  return std::string();  // assistant and user lines without a message make none either
}

}  // namespace

std::string stripANSI(std::string_view text) {
  // Most lines hold no escape and no carriage return: those are copied
  // whole rather than byte by byte.
  if (text.find('\x1b') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r') {
      ++i;
      continue;
    }
    if (c != '\x1b') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone trailing escape
    if (text[i + 1] != '[') {
      i += 2;
      continue;
    }
    i += 2;
    if (i < text.size() && (text[i] == '<' || text[i] == '=' || text[i] == '>' || text[i] == '?')) {
      ++i;
    }
    while (i < text.size() && isCSIParam(text[i])) ++i;
    if (i < text.size()) ++i;  // the final byte
  }
  return out;
}

std::string formatThoughtEvent(std::string_view text) {
  if (auto flat = flatThoughtEvent(text)) return std::move(*flat);
  auto line = decodeSessionLine(text);
  if (!line) return {};
  Json record;
  if ((line->type == "assistant" || line->type == "user") && line->messageIsObject) {
    record = {{"content", rawOrNull(line->messageContent)}, {"kind", line->type}};
  } else if (line->type == "tool") {
    record = {{"content", rawOrNull(line->content)},
              {"is_error", line->isError},
              {"kind", "tool_result"},
              {"tool_use_id", line->toolUseId}};
  } else if (line->type == "result") {
    record = {{"kind", "result"}, {"result", line->result}, {"subtype", line->subtype}};
  } else if (line->type == "system" && line->subtype == "init") {
    record = {{"kind", "init"}, {"session_id", line->sessionId}};
  } else {
    return {};
  }
  return platform::dump(record);
}

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `until` in short slices so that a viewer who leaves is
// noticed promptly. Returns false when the viewer has gone.
bool sleepUntil(const ThoughtsSink& sink, Clock::time_point until) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (true) {
    if (sink.ended()) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kSlice));
  }
}

// Like sleepUntil, but returns early (true) when the watch sees the log
// change; without a watch it is sleepUntil.
bool sleepOrWake(const ThoughtsSink& sink, platform::FileWatch* watch, Clock::time_point until) {
  if (watch == nullptr) return sleepUntil(sink, until);
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (true) {
    if (sink.ended()) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    auto slice = std::min<Clock::duration>(until - now, kSlice);
    if (watch->wait(std::chrono::ceil<std::chrono::milliseconds>(slice))) return !sink.ended();
  }
}

// The log's descriptor, closed when the stream ends.
class LogFile {
 public:
  explicit LogFile(int fd = -1) : fd_(fd) {}
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  LogFile& operator=(LogFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Handles one complete session-log line (line feed already removed).
void sendLine(const ThoughtsSink& sink, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  line = stripANSI(line);
  // Parsed once, by formatThoughtEvent: a line that is not JSON makes no record.
  if (line.empty() || line.front() != '{') return;
  std::string record = formatThoughtEvent(line);
  if (record.empty()) return;
  sink.write("data: " + record + "\n\n");
  sink.flush();
}

// Reads whatever the log holds now, sending each complete line; a partial
// last line stays in `pending` until its line feed arrives. A read that
// fills less than the buffer has reached the end of what was written, so
// one read is all a line costs: asking again would only find the end.
void readAvailable(const ThoughtsSink& sink, int fd, std::string& pending) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      sendLine(sink, std::exchange(pending, {}));
    }
    if (static_cast<size_t>(n) < sizeof buffer || sink.ended()) return;
  }
}

}  // namespace

void tailThoughts(const ThoughtsSink& sink, const std::string& path, const ThoughtsTiming& timing) {
  // The watch wakes the stream as soon as the log appears or grows; the
  // timed waits and polls stay, so a missing watch only costs latency.
  std::unique_ptr<platform::FileWatch> watch;
  if (timing.useFileWatch) {
    if (auto opened = platform::FileWatch::open(path)) watch = std::move(*opened);
  }
  LogFile file;
  auto nextWaiting = Clock::now();
  while (true) {
    file = LogFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() >= 0) break;
    if (Clock::now() >= nextWaiting) {
      sink.write(": waiting for session\n\n");
      sink.flush();
      nextWaiting = Clock::now() + std::chrono::milliseconds(timing.waitMillis);
    }
    if (!sleepOrWake(sink, watch.get(), nextWaiting)) return;
  }
  sink.write(": connected\n\n");
  sink.flush();

  std::string pending;
  readAvailable(sink, file.fd(), pending);
  if (timing.afterRead) timing.afterRead();

  const auto poll = std::chrono::milliseconds(timing.pollMillis);
  const auto keepAlive = std::chrono::milliseconds(timing.keepAliveMillis);
  auto nextPoll = Clock::now() + poll;
  auto nextKeepAlive = Clock::now() + keepAlive;
  while (true) {
    if (!sleepOrWake(sink, watch.get(), std::min(nextPoll, nextKeepAlive))) return;
    auto now = Clock::now();
    const bool woken = now < std::min(nextPoll, nextKeepAlive);  // by the watch
    if (now >= nextKeepAlive) {
      sink.write(": \n\n");
      sink.flush();
      nextKeepAlive += keepAlive;
    }
    if (woken || now >= nextPoll) {
      readAvailable(sink, file.fd(), pending);
      if (timing.afterRead) timing.afterRead();
      nextPoll = Clock::now() + poll;
    }
  }
}

}  // namespace tolvo
