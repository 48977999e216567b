#include "session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/line_logger.hpp"

namespace tolvo::sandbox {

std::string sessionMessageText(std::string_view line) {
  auto message = nlohmann::json::parse(line, nullptr, false);
  // Only an object whose "type" is "user" qualifies; a missing "type" defaults to null and a
  // non-string one never equals "user".
  if (message.is_object() && message.value("type", nlohmann::json()) == "user") {
    auto inner = message.find("message");
    if (inner != message.end() && inner->is_object()) {
      auto content = inner->find("content");
      // A content that is not a string, such as an array of blocks, falls through to the raw line
      // marked as unexpected.
      if (content != inner->end() && content->is_string()) return content->get<std::string>();
    }
  }
  return "(not a stream-json user message) " + std::string(line);
}

std::string formatReceived(std::string_view name, std::string_view text) {
  std::string out = "session ";
  out.append(name).append(" received: ");
  for (char c : text) {
    out += c;
    // Each line break is followed by two blanks: "a\nb" from session x gives "session x received:
    // a\n  b\n".
    if (c == '\n') out += "  ";
  }
  out += '\n';
  return out;
}

std::string sessionLogLines(std::string_view text) {
  // The user line has the same shape sessionMessageText reads, so the logged turn carries the text
  // as the agent saw it.
  nlohmann::ordered_json user{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  nlohmann::ordered_json note{
      {"type", "assistant"},
      {"message",
       {{"role", "assistant"},
        {"content", nlohmann::json::array(
                        {{{"type", "text"}, {"text", "(stand-in session) message received"}}})}}}};
  auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  return dump(user) + dump(note);
}

namespace {

platform::Status appendFile(const std::string& path, std::string_view data) {
  // O_APPEND on each open puts every write at the end of the log; a new log is created with mode
  // 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::failf("opening session log {}: {}", path, std::strerror(errno));
  auto written = platform::writeAll(fd, data);
  ::close(fd);
  // The descriptor is closed before the write result is returned, on success and failure alike.
  return written;
}

}  // namespace

platform::Status runSession(const std::string& pipe, const std::string& name,
                            const std::string& sessionLog, std::FILE* out) {
  // The init line is written before the pipe is made, so a log that cannot be written ends the
  // session before any reading.
  if (!sessionLog.empty()) {
    nlohmann::ordered_json init{
        {"type", "system"}, {"subtype", "init"}, {"session_id", "stand-in-" + name}};
    auto started = appendFile(
        sessionLog, init.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (!started) return started;
  }
  // An existing path (EEXIST) is used as it is.
  if (::mkfifo(pipe.c_str(), 0600) != 0 && errno != EEXIST) {
    return platform::failf("creating pipe {}: {}", pipe, std::strerror(errno));
  }
  int fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return platform::failf("opening pipe {}: {}", pipe, std::strerror(errno));
  std::fprintf(out, "session %s reading %s\n", name.c_str(), pipe.c_str());
  std::fflush(out);
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      // A read of 0 ends the session with success; any other error is reported with the errno
      // saved before close.
      if (n == 0) return {};
      return platform::failf("reading pipe {}: {}", pipe, std::strerror(err));
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // Takes every complete line from what has been read; a partial tail stays in pending until a
    // later chunk ends it, so lines longer than the buffer are still assembled.
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      auto line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      // Blank lines are skipped and never printed or logged.
      if (line.empty()) continue;
      auto text = sessionMessageText(line);
      auto shown = formatReceived(name, text);
      std::fwrite(shown.data(), 1, shown.size(), out);
      std::fflush(out);
      if (!sessionLog.empty()) {
        // A failed log append only prints a warning; the session keeps reading.
        if (auto logged = appendFile(sessionLog, sessionLogLines(text)); !logged) {
          std::fprintf(out, "warning: %s\n", logged.error().message().c_str());
        }
      }
    }
  }
}

}  // namespace tolvo::sandbox
