/*
 * Drives a headless Chromium over the remote-debugging pipe, sending NUL-terminated JSON commands
 * on its descriptor 3 and reading NUL-terminated messages from its descriptor 4. The constructor
 * forks the browser, finds a page target and attaches a flattened session whose id is then stamped
 * on page-level commands. call() sends a command with a fresh id and reads until the matching
 * reply, passing everything else to noteEvent(), which dismisses dialogs and records page loads;
 * the other methods build on call() and share the read buffer and loaded flag.
 */
#include "support/headless_browser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

namespace tolvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Json;

// Skips every character outside the alphabet, padding and line breaks included, emitting a byte
// whenever eight bits have built up; e.g. "TWE=" gives 18 bits, hence "Ma", with 2 bits dropped.
std::string decodeBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  unsigned acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

const char* findChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(int width, int height) {
  const char* chromium = findChromium();
  if (chromium == nullptr) {
    error_ = "chromium is not installed (scripts/setup installs it)";
    ADD_FAILURE() << error_;
    return;
  }
  int commands[2];   // we write, the browser reads on fd 3
  int responses[2];  // the browser writes on fd 4, we read
  // Close-on-exec drops the original pipe ends at exec; the child's dup2 copies on 3 and 4 lack
  // the flag and survive.
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(responses, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    ADD_FAILURE() << error_;
    return;
  }
  std::vector<std::string> args = {
      chromium,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-sync",
      "--hide-scrollbars",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_.path(),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "about:blank"};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(commands[0], 3);
    ::dup2(responses[1], 4);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A blocked signal mask and an ignored SIGPIPE would survive exec, so both are reset.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(responses[1]);
  // Kept before the fork check so the destructor closes them either way; if exec fails, the
  // child's exit closes the response pipe and the first call() ends at end-of-file.
  toBrowser_ = commands[1];
  fromBrowser_ = responses[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    ADD_FAILURE() << error_;
    return;
  }
  auto targets = call("Target.getTargets", Json::object(), true, std::chrono::seconds(20));
  std::string targetId;
  if (targets) {
    for (const auto& t : (*targets)["targetInfos"]) {
      if (t.value("type", "") == "page") {
        targetId = t.value("targetId", "");
        break;
      }
    }
  }
  if (targetId.empty()) {
    error_ = "chromium started without a page to drive";
    ADD_FAILURE() << error_;
    return;
  }
  // flatten makes page messages arrive on the same pipe tagged with a sessionId instead of wrapped
  // in target messages.
  auto attached =
      call("Target.attachToTarget", Json{{"targetId", targetId}, {"flatten", true}}, true);
  if (!attached) {
    error_ = "cannot attach to the page";
    ADD_FAILURE() << error_;
    return;
  }
  session_ = (*attached).value("sessionId", "");
  // From here call() stamps session_ on page-level commands; Page.enable makes the browser send
  // the load and dialog events noteEvent() watches.
  call("Page.enable", Json::object());
  call("Runtime.enable", Json::object());
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    // Asks the browser to quit, then waits up to three seconds, polling every 20 ms, before
    // killing it.
    if (!session_.empty() || toBrowser_ >= 0) {
      call("Browser.close", Json::object(), true, std::chrono::seconds(3));
    }
    // Give it a moment to leave on its own; then end it by its PID.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

// buffer_ may hold a partial message or several; each NUL ends one and unparsable text is dropped.
// Gives nullopt on deadline, poll failure, end-of-file or read error.
std::optional<Json> HeadlessBrowser::readMessage(Clock::time_point deadline) {
  while (true) {
    if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
      std::string text = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      auto doc = platform::parse(text);
      if (doc) return *doc;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = fromBrowser_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    std::array<char, 65536> chunk{};
    ssize_t n = ::read(fromBrowser_, chunk.data(), chunk.size());
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// The dialog reply is sent without waiting; its answer later arrives with an id no call() waits
// for, comes back here and matches neither method.
void HeadlessBrowser::noteEvent(const Json& message) {
  std::string method = message.value("method", "");
  if (method == "Page.javascriptDialogOpening") {
    ++dialogs_;
    // Dismiss it, or the page would stay blocked.
    Json params = {{"accept", false}};
    Json out = {{"id", nextId_++}, {"method", "Page.handleJavaScriptDialog"}, {"params", params}};
    if (!session_.empty()) out["sessionId"] = session_;
    std::string text = platform::dump(out);
    text.push_back('\0');
    (void)!::write(toBrowser_, text.data(), text.size());
  } else if (method == "Page.loadEventFired") {
    loaded_ = true;
  }
}

// Ids come from one counter shared with noteEvent(), so each reply matches one command; events
// read meanwhile go to noteEvent(), and an error reply gives nullopt like a timeout.
std::optional<Json> HeadlessBrowser::call(const std::string& method, Json params, bool browserLevel,
                                          std::chrono::milliseconds timeout) {
  if (toBrowser_ < 0) return std::nullopt;
  const int id = nextId_++;
  Json out = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!browserLevel && !session_.empty()) out["sessionId"] = session_;
  std::string text = platform::dump(out);
  text.push_back('\0');
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(toBrowser_, text.data() + sent, text.size() - sent);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = Clock::now() + timeout;
  while (auto message = readMessage(deadline)) {
    if (message->contains("id") && (*message)["id"] == id) {
      if (message->contains("error")) return std::nullopt;
      return (*message)["result"];
    }
    noteEvent(*message);
  }
  return std::nullopt;
}

bool HeadlessBrowser::open(const std::string& url, std::chrono::milliseconds timeout) {
  // Cleared before navigating because a load event read during call() already sets it, in which
  // case the loop below ends at once.
  loaded_ = false;
  if (!call("Page.navigate", Json{{"url", url}})) return false;
  auto deadline = Clock::now() + timeout;
  while (!loaded_) {
    auto message = readMessage(deadline);
    if (!message) return false;
    noteEvent(*message);
  }
  return true;
}

std::optional<Json> HeadlessBrowser::eval(const std::string& expression) {
  // returnByValue makes the result arrive as JSON; a thrown exception gives nullopt and a result
  // without a value, such as undefined, gives a null Json.
  auto result = call("Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}});
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  const Json& value = (*result)["result"];
  return value.contains("value") ? value["value"] : Json();
}

bool HeadlessBrowser::waitFor(const std::string& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // !! turns any value into a boolean; a throwing condition yields nullopt and the wait goes on.
    auto v = eval("!!(" + condition + ")");
    if (v && v->is_boolean() && v->get<bool>()) return true;
    if (Clock::now() > deadline) return false;
    // Events that arrived meanwhile (dialogs) are handled as they are read.
    auto pause = Clock::now() + std::chrono::milliseconds(50);
    while (Clock::now() < pause) {
      auto message = readMessage(pause);
      if (!message) break;
      noteEvent(*message);
    }
  }
}

std::string HeadlessBrowser::text(const std::string& selector) {
  // The selector is embedded as a JSON string literal, so quotes in it cannot end the JavaScript
  // string; a missing element gives "".
  auto v = eval("(function(){var e=document.querySelector(" + platform::dump(Json(selector)) +
                ");return e?e.textContent:'';})()");
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool HeadlessBrowser::screenshot(const std::string& path) {
  auto shot = call("Page.captureScreenshot", Json{{"format", "png"}});
  // data is the PNG in base64; false when capture fails or the file cannot be written.
  if (!shot || !shot->contains("data")) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << decodeBase64((*shot)["data"].get<std::string>());
  return static_cast<bool>(out);
}

}  // namespace tolvo::testing
