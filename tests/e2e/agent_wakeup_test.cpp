// The wakeup listener as a whole: the built binary against a fake relay (and
// a fake Matrix homeserver), talked to over loopback HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_matrix.hpp"
#include "support/harness.hpp"
#include "support/listener_files.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::eventually;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::matrixText;
using ::testing::Not;
using testing::RawConnection;
using testing::syncBody;
using testing::TempDir;

// Sends one request to a loopback port and returns the Result. Tests can then tell a transport
// failure (no value) apart from an HTTP status they dislike.
platform::Result<platform::HttpResponse> http(const std::string& method, int port,
                                              const std::string& path, std::string body = "",
                                              std::chrono::milliseconds timeout = 5s) {
  return platform::httpSend({.method = method,
                             .url = "http://127.0.0.1:" + std::to_string(port) + path,
                             .headers = {},
                             .body = std::move(body),
                             .timeout = timeout});
}

// Yields an empty string when the file cannot be read, so a log that does not exist yet compares
// equal to an empty one.
std::string readFile(const std::string& path) {
  auto content = platform::readFile(path);
  return content ? *content : "";
}

// The 10-second timeout bounds each run of the binary, so a hang fails the test instead of
// stalling it. An empty home leaves the harness default.
testing::RunOptions runOptions(std::string workDir,
                               std::vector<std::pair<std::string, std::string>> env = {},
                               std::string home = "") {
  testing::RunOptions o;
  o.workDir = std::move(workDir);
  o.env = std::move(env);
  o.home = std::move(home);
  o.timeout = 10s;
  return o;
}

// One listener for one test: a fresh slot name, a free port, a fake relay,
// and the files the slot name fixes removed afterwards.
class Listener {
 public:
  // Uses a unique slot name and a free port unless the test fixes them. The extra arguments are
  // appended after the fixed ones, and the working directory defaults to the listener's own
  // temporary directory.
  explicit Listener(std::vector<std::string> extra = {}, testing::RunOptions options = {},
                    int fixedPort = 0, std::string slotName = "")
      : slot(slotName.empty() ? testing::uniqueSlotName("e2e") : std::move(slotName)),
        port(fixedPort ? fixedPort : testing::freePort()) {
    // The fake relay's answers are set before the process starts, because the listener registers
    // during start-up.
    relay.on("POST", "/register", {.status = 200});
    relay.on("DELETE", "/register", {.status = 204});
    std::vector<std::string> args = {
        "agent", "wakeup", "--all",   "--slot",   slot, "--port", std::to_string(port),
        "--url", url(),    "--relay", relay.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (options.workDir.empty()) options.workDir = work.path();
    // The process is started last, once the relay is listening and every argument is built.
    proc.emplace(args, options);
  }
  // The process is stopped before its files are removed so it cannot recreate them. These paths
  // follow from the slot name, not from the temporary directory, so they need explicit removal.
  ~Listener() {
    proc.reset();
    std::filesystem::remove(wakeupLog());
    std::filesystem::remove(wakeupLog() + ".1");
    std::filesystem::remove(sessionLog());
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/wakeup"; }
  // Derived from the slot name alone. This is why a second listener with the same slot, as in the
  // idempotent start below, logs to the same file.
  std::string wakeupLog() const { return testing::wakeupLogPath(slot); }
  std::string sessionLog() const { return testing::sessionLogPath(slot); }

  // Waits until the listener answers /healthz.
  bool ready() {
    // The ready line can come before the server answers. The test therefore also waits, up to 5
    // seconds, for /healthz to return 200.
    if (!proc->waitForOutput("wakeup listener ready on :" + std::to_string(port), 10s))
      return false;
    return eventually(
        [&] {
          auto r = http("GET", port, "/healthz", "", 1s);
          return r && r->status == 200;
        },
        5s);
  }
  // Each post must get 200 with an empty body. A failed ASSERT here only returns from post, so a
  // caller that must not continue wraps it in ASSERT_NO_FATAL_FAILURE.
  void post(const std::string& body) {
    auto r = http("POST", port, "/wakeup", body);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(r->body, "");
  }
  // /pending hands back the queued events and, as the first test shows, empties the queue.
  std::string pending() {
    auto r = http("GET", port, "/pending");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }
  // True only for a clean exit with code 0 within 10 seconds of SIGTERM, which is the path that
  // deregisters from the relay.
  bool stop() {
    if (!proc->signal(SIGTERM)) return false;
    auto end = proc->wait(10s);
    return end && end->exitCode == 0;
  }

  // Members are built in declaration order, so work and relay exist before the constructor body
  // uses them. proc, declared last, is destroyed first.
  TempDir work{"wakeup-e2e"};
  FakeHttpServer relay;
  std::string slot;
  int port;
  // Optional, so the process is started only after its arguments are known. Reset in the
  // destructor stops it before the files go.
  std::optional<Background> proc;
};

TEST(AgentWakeup, LogsQueuesAnswersAndDeregisters) {
  Listener l;
  ASSERT_TRUE(l.ready()) << l.proc->err();
  std::string err = l.proc->err();
  EXPECT_THAT(err, HasSubstr("logging to " + l.wakeupLog() + "\n"));
  EXPECT_THAT(err, HasSubstr("registered: relay=" + l.relay.url() +
                             " repo=marrick/tolvo url=" + l.url() + "\n"));
  auto registrations = l.relay.requests("POST", "/register");
  ASSERT_EQ(registrations.size(), 1u);
  // Started with --all, the record has neither issue nor branch. The same body is sent again on
  // deregistration.
  const std::string record = R"({"repo":"marrick/tolvo","url":")" + l.url() + R"("})";
  EXPECT_EQ(registrations[0].body, record);
  struct stat st {};
  ASSERT_EQ(::stat(l.wakeupLog().c_str(), &st), 0);
  // The log file is created owner-only, read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string comment =
      R"({ "event": "issue_comment", "issue": 42, "comment": "/claude go" })";
  l.post(comment);
  // A body that is not JSON is still accepted, logged and queued.
  l.post("not json {");
  // A body beyond 512 KiB is refused rather than read into memory, one
  // just past it as one far past it.
  for (std::size_t size : {512 * 1024 + 1, 16 * 1024 * 1024 + 1}) {
    SCOPED_TRACE(size);
    // Both sizes are refused with 413, the one a single byte past 512 KiB as well as 16 MiB. The
    // longer timeout covers sending the larger body.
    auto huge = http("POST", l.port, "/wakeup", std::string(size, 'x'), 20s);
    ASSERT_TRUE(huge) << huge.error().message();
    EXPECT_EQ(huge->status, 413);
  }
  // Only the two accepted bodies appear in the log, in arrival order. Refused bodies leave no
  // line.
  EXPECT_EQ(readFile(l.wakeupLog()), "WAKEUP " + comment + "\nWAKEUP not json {\n");
  // With a slot, the log file receives the lines and standard output stays empty.
  EXPECT_EQ(l.proc->out(), "");

  // JSON bodies are queued as values and printed compactly, with the spaces of the posted comment
  // gone. A non-JSON body is queued as a string. The second call proves the first one emptied the
  // queue.
  EXPECT_EQ(l.pending(),
            R"([{"event":"issue_comment","issue":42,"comment":"/claude go"},"not json {"])"
            "\n");
  EXPECT_EQ(l.pending(), "[]\n");

  auto health = http("GET", l.port, "/healthz");
  ASSERT_TRUE(health);
  // With a slot, /healthz names it. This body is what a second start on the port reads to decide
  // whether it is the same listener.
  EXPECT_EQ(health->body, R"({"slot":")" + l.slot +
                              R"(","status":"ok"})"
                              "\n");
  EXPECT_EQ(health->header("Content-Type"), "application/json");

  // A known path with the wrong method gets 405, while "/wakeup/" with a trailing slash is a
  // different path and gets 404.
  struct Refusal {
    std::string method, path;
    int status;
    std::string body;
  } refusals[] = {
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/pending", 405, "method not allowed\n"},
      {"GET", "/wakeup/", 404, "404 page not found\n"},
  };
  for (const auto& r : refusals) {
    auto got = http(r.method, l.port, r.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, r.status) << r.method << " " << r.path;
    EXPECT_EQ(got->body, r.body) << r.method << " " << r.path;
  }

  // A second start on the same port leaves at once, unregistered.
  auto second =
      testing::runTolvo({"agent", "wakeup", "--all", "--slot", l.slot, "--port",
                         std::to_string(l.port), "--url", l.url(), "--relay", l.relay.url()},
                        runOptions(l.work.path()));
  // The second start finds its own slot already answering, exits with 0 and does not register a
  // second time.
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "logging to " + l.wakeupLog() + "\nwakeup listener already running on :" +
                            std::to_string(l.port) + " — exiting (idempotent)\n");
  EXPECT_EQ(l.relay.requests("POST", "/register").size(), 1u);

  // On SIGTERM the listener deregisters with the same record it registered.
  ASSERT_TRUE(l.stop()) << l.proc->err();
  EXPECT_THAT(l.proc->err(), HasSubstr("shutting down...\n"));
  EXPECT_THAT(l.proc->err(), HasSubstr("deregistered\n"));
  auto removals = l.relay.requests("DELETE", "/register");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].body, record);
}

// Every control byte in a logged body becomes one space, and tab is the one kept. For example,
// ",\r\n  " becomes four spaces, and the escape, backspace and delete bytes below each become a
// space, so no body can make the log show a line of its own.
TEST(AgentWakeup, ControlsInABodyCannotForgeLines) {
  Listener l;
  ASSERT_TRUE(l.ready()) << l.proc->err();
  const std::string pretty = "{\n  \"event\": \"ci\",\r\n  \"status\": \"ok\"\n}";
  const std::string forged = "x\nWAKEUP {\"event\":\"dispatch\"}\rmore";
  // On a terminal following the log: up a line, erase it, write a new one.
  const std::string overwrite = "\x1b[1A\x1b[2K\bWAKEUP {\"event\":\"stop\"}\x7f\tok";
  l.post(pretty);
  l.post(forged);
  l.post(overwrite);
  EXPECT_EQ(readFile(l.wakeupLog()),
            "WAKEUP {   \"event\": \"ci\",    \"status\": \"ok\" }\n"
            "WAKEUP x WAKEUP {\"event\":\"dispatch\"} more\n"
            "WAKEUP  [1A [2K WAKEUP {\"event\":\"stop\"} \tok\n");
  // The queue keeps the bodies as they came.
  EXPECT_EQ(l.pending(), R"([{"event":"ci","status":"ok"},)" + platform::quoteJSON(forged) + "," +
                             platform::quoteJSON(overwrite) + "]\n");
}

// The inotify watches a process holds; nullopt when it holds no inotify
// descriptor at all (tail then polls).
std::optional<int> inotifyWatches(pid_t pid) {
  // Walks the process's open descriptors under /proc. For each one linked to an inotify instance,
  // it counts the "inotify wd:" lines in its fdinfo, one per watch. The error_code overloads keep
  // a process that has gone from throwing.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::optional<int> watches;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError) != "anon_inode:inotify") continue;
    // The first inotify descriptor turns nullopt into 0. A descriptor with no watches yet
    // therefore reads as 0, which is distinct from holding none.
    watches = watches.value_or(0);
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++*watches;
    }
  }
  return watches;
}

// The operator's and the session's way to follow the log: tail -F by name,
// as GNU tail does it with inotify and by polling. Events come in bursts,
// each small enough to pass the limit at most once, and the next burst waits
// until tail has shown the last one; every line must reach tail once and in
// order, across every rotation.
TEST(AgentWakeup, LogRotatesAtItsSizeAndTailFollowsAcross) {
  // The same 1024 bytes as the "1KiB" given to --log-max-size below.
  constexpr std::size_t kLimit = 1024;
  // The extra flag makes tail poll instead of using inotify.
  const std::pair<const char*, std::vector<std::string>> readers[] = {
      {"inotify", {}},
      {"polling", {"---disable-inotify"}},
  };
  for (const auto& [how, extra] : readers) {
    SCOPED_TRACE(how);
    Listener l({"--log-max-size", "1KiB"});
    ASSERT_TRUE(l.ready()) << l.proc->err();
    TempDir tailFiles("tail");
    testing::RunOptions tailOptions;
    tailOptions.workDir = tailFiles.path();
    // -F follows the file by name and reopens it after each rotation. -n +1 starts from the first
    // line, and -s 0.1 sets the polling interval.
    std::vector<std::string> args = {"-F", "-n", "+1", "-s", "0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(l.wakeupLog());
    Background tail("/usr/bin/tail", args, tailOptions);

    const std::string pad(70, 'p');
    std::string want;
    int n = 0;
    for (int burst = 0; burst < 8; ++burst) {
      // Each line is "WAKEUP " (7 bytes), a 100-byte body and a newline, which makes 108 bytes.
      // Six of them make 648 bytes, under the 1024-byte limit, so one burst rotates the log at
      // most once.
      for (int i = 0; i < 6; ++i, ++n) {  // 6 lines of 108 bytes: under one file's worth
        const std::string body =
            R"({"event":"x","n":)" + fmt::format("{:03}", n) + R"(,"pad":")" + pad + R"("})";
        ASSERT_NO_FATAL_FAILURE(l.post(body));
        want += "WAKEUP " + body + "\n";
      }
      // The next burst waits until tail has printed this burst's last line. Tail has then read the
      // file up to the rotation that may come next.
      ASSERT_TRUE(
          tail.waitForOutput(want.substr(want.rfind("WAKEUP ")), 10s, Background::Stream::Out))
          << "burst " << burst << "\n"
          << tail.out() << tail.err();
      // After the first burst, the test waits until tail watches both the file and its directory.
      // When tail holds no inotify descriptor, it polls, and there is nothing to wait for.
      if (burst == 0) {
        // tail shows what the file holds before it watches the file; a
        // rotation in between would be tail's own start-up race, not ours.
        ASSERT_TRUE(eventually(
            [&] {
              auto watches = inotifyWatches(tail.pid());
              return !watches || *watches >= 2;  // the file and its directory
            },
            5s));
      }
    }
    // Exact equality means no line was lost or repeated across rotations, for either reader.
    EXPECT_EQ(tail.out(), want) << tail.err();

    // Two files kept, each within the limit, together the newest lines whole.
    const std::string old = readFile(l.wakeupLog() + ".1");
    const std::string current = readFile(l.wakeupLog());
    EXPECT_FALSE(old.empty());
    EXPECT_LE(old.size(), kLimit);
    EXPECT_LE(current.size(), kLimit);
    EXPECT_TRUE(old.starts_with("WAKEUP ")) << old;
    EXPECT_TRUE(want.ends_with(old + current));
    EXPECT_FALSE(std::filesystem::exists(l.wakeupLog() + ".2"));
    struct stat st {};
    ASSERT_EQ(::stat(l.wakeupLog().c_str(), &st), 0);
    // The file recreated after rotation keeps the owner-only mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(l.proc->out(), "");
  }
}

TEST(AgentWakeup, FiltersStopAnnouncementsButNotTheQueue) {
  // Spaces and the empty entry after the trailing comma are dropped, so the filter prints as
  // action_run,dispatch.
  Listener l({"--events", " action_run ,dispatch,", "--workflows", "ci.yml"});
  ASSERT_TRUE(l.ready()) << l.proc->err();
  EXPECT_THAT(l.proc->err(), HasSubstr("event filter: action_run,dispatch\n"));
  EXPECT_THAT(l.proc->err(), HasSubstr("workflow filter: ci.yml\n"));

  // The workflow filter only rejects an action_run naming another workflow; one with no workflow
  // passes. An issue_comment fails the event filter despite ci.yml, and plain text passes neither.
  const std::vector<std::pair<std::string, bool>> events = {
      {R"({"event":"action_run","workflow":"ci.yml","status":"success"})", true},
      {R"({"event":"action_run","workflow":"deploy.yml"})", false},
      {R"({"event":"action_run"})", true},
      {R"({"event":"dispatch","intent":"x"})", true},
      {R"({"event":"issue_comment","workflow":"ci.yml"})", false},
      {"plain text", false},
  };
  std::string want;
  for (const auto& [body, passes] : events) {
    l.post(body);
    if (passes) want += "WAKEUP " + body + "\n";
  }
  EXPECT_EQ(readFile(l.wakeupLog()), want);
  auto queued = platform::parse(l.pending());
  ASSERT_TRUE(queued);
  // The filter only decides what is logged. All six bodies, rejected ones included, are still
  // queued.
  EXPECT_EQ(queued->size(), events.size());
}

TEST(AgentWakeup, SingleCommaFilterLetsEverythingThrough) {
  // A lone comma leaves an empty filter, and an empty filter lets every body through, non-JSON
  // text included.
  Listener l({"--events", ","});
  ASSERT_TRUE(l.ready()) << l.proc->err();
  EXPECT_THAT(l.proc->err(), HasSubstr("event filter: \n"));
  l.post(R"({"event":"stop"})");
  l.post("raw");
  EXPECT_EQ(readFile(l.wakeupLog()), "WAKEUP {\"event\":\"stop\"}\nWAKEUP raw\n");
}

TEST(AgentWakeup, WithoutSlotWritesToStandardOutput) {
  TempDir work("no-slot");
  FakeHttpServer relay;
  int port = testing::freePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/wakeup";
  // Without --slot there is no log file, and /healthz answers with an empty body. The registration
  // record carries issue 7.
  Background proc({"agent", "wakeup", "--issue", "7", "--port", std::to_string(port), "--url", url,
                   "--relay", relay.url()},
                  runOptions(work.path()));
  ASSERT_TRUE(proc.waitForOutput("wakeup listener ready", 10s)) << proc.err();
  ASSERT_TRUE(eventually(
      [&] {
        auto r = http("GET", port, "/healthz", "", 1s);
        return r && r->status == 200 && r->body.empty();
      },
      5s));
  EXPECT_THAT(proc.err(), Not(HasSubstr("logging to")));
  ASSERT_TRUE(relay.waitForRequests(1, "POST", "/register"));
  EXPECT_EQ(relay.requests("POST", "/register")[0].body,
            R"({"repo":"marrick/tolvo","issue":7,"url":")" + url + R"("})");
  ASSERT_TRUE(http("POST", port, "/wakeup", R"({"event":"x"})"));
  // Without a log file, WAKEUP lines go to standard output.
  EXPECT_TRUE(proc.waitForOutput("WAKEUP {\"event\":\"x\"}\n", 5s, Background::Stream::Out));
  // Standard output may be the terminal itself: its lines are cleaned alike.
  ASSERT_TRUE(http("POST", port, "/wakeup", "{\"event\":\"y\"}\x1b[2J\r\x07"));
  // Control bytes are cleaned here as in the file: "\x1b[2J\r\x07" becomes " [2J" followed by two
  // spaces.
  EXPECT_TRUE(proc.waitForOutput("WAKEUP {\"event\":\"x\"}\nWAKEUP {\"event\":\"y\"} [2J  \n", 5s,
                                 Background::Stream::Out))
      << proc.out();
}

// Each case exits with 1 and an "Error: " line. The unreachable relay case fixes only the prefix,
// because the rest is the connection error.
TEST(AgentWakeup, StartFailures) {
  TempDir work("start-fail");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"agent", "wakeup", "--slot", "x", "--port", "1"},
       "one of --issue, --branch, or --all is required"},
      {{"agent", "wakeup", "--all", "--port", "1", "--log-file", work.file("missing/dir/log")},
       "opening log file " + work.file("missing/dir/log") + ": open " +
           work.file("missing/dir/log") + ": no such file or directory"},
      {{"agent", "wakeup", "--all", "--port", std::to_string(testing::freePort()), "--url",
        "http://127.0.0.1:1/wakeup", "--relay", "http://127.0.0.1:1", "--log-file",
        work.file("log")},
       "registering with relay: "},
      {{"agent", "wakeup", "--all", "--port", "1", "--log-max-size", "lots"},
       "--log-max-size: invalid size \"lots\": want a byte count or a number with a unit"},
  };
  for (const auto& c : cases) {
    auto r = testing::runTolvo(c.args, runOptions(work.path()));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.error)) << r.err;
  }
}

// Another server holds the port and answers /healthz with each body in turn. An empty body or the
// same slot means this listener is already running, so it exits 0. Another slot's name, or a page
// naming no slot, is an error. No case registers with the relay.
TEST(AgentWakeup, PortHeldByAnotherServiceIsAnError) {
  TempDir work("held-port");
  struct Case {
    std::string healthz;
    int exitCode;
    std::string err;
  } cases[] = {
      {"", 0, "— exiting (idempotent)\n"},
      {R"({"slot":"mine","status":"ok"})", 0, "— exiting (idempotent)\n"},
      {R"({"slot":"other","status":"ok"})", 1, R"(is held by the wakeup listener of slot "other")"},
      {"<html>welcome</html>", 1, "is held by another service (its /healthz names no slot)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.healthz);
    platform::HttpServer holder;
    holder.route("/healthz", {.handler = [&](const platform::HttpServerRequest&) {
                   platform::HttpAnswer a;
                   a.body = c.healthz;
                   return a;
                 }});
    // Port 0 picks a free port, which holder.port() reports afterwards.
    ASSERT_TRUE(holder.bind("127.0.0.1", 0));
    std::thread serving([&] { (void)holder.serve(); });
    FakeHttpServer relay;
    relay.on("POST", "/register", {.status = 200});
    auto r = testing::runTolvo({"agent", "wakeup", "--all", "--slot", "mine", "--port",
                                std::to_string(holder.port()), "--url", "http://127.0.0.1:1/wakeup",
                                "--relay", relay.url(), "--log-file", work.file("log")},
                               runOptions(work.path()));
    // The server is stopped and its thread joined before the holder goes out of scope at the end
    // of the iteration.
    holder.stopNow();
    serving.join();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    if (c.exitCode == 1) {
      EXPECT_THAT(r.err, HasSubstr("Error: port " + std::to_string(holder.port())));
    }
    EXPECT_TRUE(relay.requests("POST", "/register").empty());
  }
}

// The holder is bound but never serves, so nothing answers /healthz at the port. The listener
// registers and prints ready, then fails to serve with "address already in use". It exits 1
// without deregistering.
TEST(AgentWakeup, TakenPortEndsWithTheServingErrorAndKeepsRegistration) {
  platform::HttpServer holder;
  ASSERT_TRUE(holder.bind("0.0.0.0", 0));
  Listener l({}, {}, holder.port());
  auto end = l.proc->wait(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_THAT(l.proc->err(), HasSubstr("wakeup listener ready on :" + std::to_string(l.port)));
  EXPECT_THAT(l.proc->err(), HasSubstr("address already in use"));
  EXPECT_EQ(l.relay.requests("POST", "/register").size(), 1u);
  EXPECT_TRUE(l.relay.requests("DELETE", "/register").empty());
}

// The test's end of an event pipe. Opened read-write, so the listener always
// finds a reader; whether anything is read is up to the test.
class PipeEnd {
 public:
  explicit PipeEnd(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~PipeEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Fills the pipe's buffer so the next writer blocks.
  size_t fill() {
    std::string chunk(4096, 'x');
    size_t total = 0;
    while (true) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n <= 0) break;
      total += n;
    }
    return total;
  }
  // Reads until `n` line feeds have arrived or the time is up.
  std::string readLines(size_t n, std::chrono::milliseconds limit = 5s) {
    // got_ keeps what earlier calls read, so the line count includes them. The 20 ms poll lets the
    // deadline be checked between reads.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::count(got_.begin(), got_.end(), '\n') < static_cast<long>(n) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[8192];
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r > 0) got_.append(buf, r);
    }
    return got_;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

std::string makeFifo(const TempDir& dir) {
  std::string path = dir.file("events.fifo");
  // The FIFO is created owner-only.
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// Builds the exact line a reader should get: one stream-json user message whose content is the
// quoted text, ending in a newline.
std::string streamJSON(const std::string& content) {
  return R"({"type":"user","message":{"role":"user","content":)" + platform::quoteJSON(content) +
         "}}\n";
}

// With a reader on the pipe, each event becomes one stream-json line with a heading in brackets,
// and the on-dispatch command is not run.
TEST(AgentWakeupDelivery, ReaderOnPipeGetsOneMessagePerEvent) {
  TempDir dir("pipe");
  std::string fifo = makeFifo(dir);
  PipeEnd reader(fifo);
  Listener l({"--event-pipe", fifo, "--on-dispatch", "touch " + dir.file("ran")});
  ASSERT_TRUE(l.ready()) << l.proc->err();

  std::string got;
  // The reader thread starts before the posts, so the pipe is drained while the listener writes.
  std::thread t([&] { got = reader.readLines(3); });
  l.post(R"({"event":"dispatch","intent":"fix it","matrix_room_id":"!r:x"})");
  l.post(R"({"event":"issue_comment","user":"ana","comment":"hello"})");
  l.post(R"({"event":"matrix_message","user":"@u:x","comment":"hi"})");
  t.join();
  EXPECT_EQ(got, streamJSON("[Dispatch] fix it\nMatrix room: !r:x") +
                     streamJSON("[Issue comment from ana]\nhello") +
                     streamJSON("[Matrix message from @u:x]\nhi"));
  // Waiting 200 ms gives a wrongly started command time to create its file before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(platform::pathExists(dir.file("ran")));
}

TEST(AgentWakeupDelivery, WithoutReaderRunsOnDispatchOnceAtATime) {
  TempDir dir("on-dispatch");
  std::string fifo = makeFifo(dir);
  // Records its environment and input, then waits (bounded) for the test.
  std::string script = "env | grep '^DISPATCH_' | sort > " + dir.file("env") + "; cat > " +
                       dir.file("stdin") + "; echo script-output; for i in $(seq 200); do [ -e " +
                       dir.file("go") + " ] && break; sleep 0.05; done; echo done >> " +
                       dir.file("runs");
  // DISPATCH_REPO is inherited from the environment, and the event's repo overrides it.
  Listener l({"--event-pipe", fifo, "--on-dispatch", script},
             runOptions("", {{"DISPATCH_REPO", "inherited"}}));
  ASSERT_TRUE(l.ready()) << l.proc->err();

  // An issue_comment is a work request here that never starts the command.
  l.post(R"({"event":"issue_comment","comment":"never starts the command"})");
  const std::string dispatch =
      R"({"event":"dispatch","comment":"from comment","user":"ana","repo":"o/r","issue":12,)"
      R"("slot_name":"s","matrix_room_id":"!r:x","dispatcher_url":"http://d:1"})";
  l.post(dispatch);
  // The shell creates env before it fills it, so the test waits for content, not just for the
  // file.
  ASSERT_TRUE(eventually([&] { return platform::pathExists(dir.file("stdin")); }, 5s));
  ASSERT_TRUE(eventually([&] { return !readFile(dir.file("env")).empty(); }, 5s));
  // The sorted variables show the mapping from the event. With no intent the comment becomes
  // DISPATCH_INTENT, user becomes SENDER and slot_name becomes SLOT, and the inherited repo is
  // replaced by o/r.
  EXPECT_EQ(readFile(dir.file("env")),
            "DISPATCH_DISPATCHER_URL=http://d:1\nDISPATCH_INTENT=from comment\n"
            "DISPATCH_ISSUE=12\nDISPATCH_MATRIX_ROOM_ID=!r:x\nDISPATCH_REPO=o/r\n"
            "DISPATCH_SENDER=ana\nDISPATCH_SLOT=s\n");
  ASSERT_TRUE(eventually([&] { return readFile(dir.file("stdin")) == dispatch; }, 5s));

  // A dispatch that arrives while the command runs is skipped, with a message, not queued.
  l.post(R"({"event":"dispatch","intent":"second"})");
  EXPECT_TRUE(
      l.proc->waitForOutput("dispatch received but on-dispatch already running — skipping\n", 5s));
  std::ofstream(dir.file("go")).put('\n');
  ASSERT_TRUE(eventually([&] { return readFile(dir.file("runs")) == "done\n"; }, 5s));
  // The command's output reaches the listener's standard error and is kept out of the log. With no
  // reader, nothing about the event pipe is reported.
  EXPECT_TRUE(l.proc->waitForOutput("script-output\n", 5s, Background::Stream::Err));
  EXPECT_THAT(readFile(l.wakeupLog()), Not(HasSubstr("script-output")));
  EXPECT_THAT(l.proc->err(), Not(HasSubstr("event pipe")));

  // Idle again: the next work request starts the command anew.
  std::filesystem::remove(dir.file("go"));
  // A matrix_message also starts the command once it is idle, and a second "done" line proves it
  // ran again.
  l.post(R"({"event":"matrix_message","comment":"again"})");
  std::ofstream(dir.file("go")).put('\n');
  ASSERT_TRUE(eventually([&] { return readFile(dir.file("runs")) == "done\ndone\n"; }, 5s));
}

TEST(AgentWakeupDelivery, AFailedCommandIsReportedAndTheNextRequestRunsAgain) {
  TempDir dir("on-dispatch-fails");
  // Reads its whole input first, so a lost or cut body shows in the file.
  Listener l({"--on-dispatch", "cat >> " + dir.file("stdin") + "; exit 3"});
  ASSERT_TRUE(l.ready()) << l.proc->err();

  l.post(R"({"event":"dispatch","intent":"one"})");
  // A non-zero exit is reported with its status.
  EXPECT_TRUE(l.proc->waitForOutput("on-dispatch script failed: exit status 3\n", 5s));
  // Idle once the failure is reported: the next request starts it anew.
  ASSERT_TRUE(eventually(
      [&] {
        // Posting is repeated until a run takes "two", because posts that arrive while a run is
        // still going are skipped.
        l.post(R"({"event":"matrix_message","comment":"two"})");
        return readFile(dir.file("stdin")).find("two") != std::string::npos;
      },
      5s));
  // The first run's body is at offset 0, whole, so the failed run did not lose or cut its input.
  EXPECT_EQ(readFile(dir.file("stdin")).find(R"({"event":"dispatch","intent":"one"})"), 0u);
  EXPECT_TRUE(eventually(
      [&] {
        const std::string err = l.proc->err();
        const std::string line = "on-dispatch script failed: exit status 3\n";
        // Two different offsets for the same line prove the failure was reported at least twice,
        // once per run.
        return err.find(line) != err.rfind(line);
      },
      5s));
}

// A command that needs no shell is started directly, with what the shell
// would have given it; one that cannot be started so still goes through the
// shell, which reports it as before.
TEST(AgentWakeupDelivery, PlainCommandsGetTheSameEnvironmentAndInput) {
  TempDir dir("plain-command");
  // tee needs no shell. It gets the event as input, copies it to the file and to its own standard
  // output, which lands on the listener's standard error.
  Listener l({"--on-dispatch", "tee " + dir.file("stdin")});
  ASSERT_TRUE(l.ready()) << l.proc->err();
  const std::string dispatch = R"({"event":"dispatch","intent":"fix it","issue":7})";
  l.post(dispatch);
  ASSERT_TRUE(eventually([&] { return readFile(dir.file("stdin")) == dispatch; }, 5s));
  // tee's copy of its input lands on our standard error, as the shell's would.
  EXPECT_TRUE(l.proc->waitForOutput(dispatch, 5s, Background::Stream::Err));
  const std::string log = readFile(l.wakeupLog());  // the WAKEUP line only
  EXPECT_NE(log.find(dispatch), std::string::npos);
  // The body appears in the log once, as the WAKEUP line, so tee's copy did not reach the log.
  EXPECT_EQ(log.find(dispatch), log.rfind(dispatch));

  Listener env({"--on-dispatch", "env"});
  ASSERT_TRUE(env.ready()) << env.proc->err();
  env.post(dispatch);
  // A command started without a shell still gets the DISPATCH_ variables.
  EXPECT_TRUE(env.proc->waitForOutput("DISPATCH_INTENT=fix it\n", 5s, Background::Stream::Err));
  EXPECT_TRUE(env.proc->waitForOutput("DISPATCH_ISSUE=7\n", 5s, Background::Stream::Err));

  Listener missing({"--on-dispatch", "no-such-program-for-tolvo --flag"});
  ASSERT_TRUE(missing.ready()) << missing.proc->err();
  missing.post(dispatch);
  // A program that cannot be found gives status 127, as the shell would report.
  EXPECT_TRUE(missing.proc->waitForOutput("on-dispatch script failed: exit status 127\n", 5s));
}

TEST(AgentWakeupDelivery, FullPipeTimesOutAndStartsTheCommand) {
  TempDir dir("full-pipe");
  std::string fifo = makeFifo(dir);
  PipeEnd reader(fifo);
  // The buffer is full before the listener starts, so its write to the pipe blocks.
  size_t filler = reader.fill();
  ASSERT_GT(filler, 0u);
  Listener l({"--event-pipe", fifo, "--on-dispatch", "touch " + dir.file("ran")});
  ASSERT_TRUE(l.ready()) << l.proc->err();

  auto before = std::chrono::steady_clock::now();
  l.post(R"({"event":"dispatch","intent":"stuck"})");
  auto took = std::chrono::steady_clock::now() - before;
  // The POST is answered only after the pipe write gives up, about half a second or more and under
  // 3 seconds. After that the command runs as if there were no reader.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(l.proc->waitForOutput("event pipe write timed out — treating as no reader\n", 5s));
  EXPECT_TRUE(eventually([&] { return platform::pathExists(dir.file("ran")); }, 5s));

  // The stuck write completes once the reader makes room.
  std::string got = reader.readLines(1);
  // Once the reader drains the pipe, the blocked write completes. The bytes after the filler are
  // exactly the one message.
  EXPECT_EQ(got.substr(filler), streamJSON("[Dispatch] stuck"));
}

TEST(AgentWakeupThoughts, StreamsTheSessionLog) {
  Listener l;
  ASSERT_TRUE(l.ready()) << l.proc->err();
  // A raw connection lets the test see the response headers and the stream's comment lines that an
  // HTTP client would hide.
  RawConnection viewer(l.port);
  ASSERT_TRUE(viewer.send("GET /thoughts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Before the session log exists, the stream sends a comment line, so the viewer sees it is
  // waiting.
  ASSERT_TRUE(viewer.readUntil(": waiting for session\n\n"));
  EXPECT_THAT(viewer.received(), HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(viewer.received(), HasSubstr("Cache-Control: no-cache\r\n"));
  EXPECT_THAT(viewer.received(), HasSubstr("X-Accel-Buffering: no\r\n"));

  {
    std::ofstream log(l.sessionLog());
    // The non-JSON line between the two records does not stop them from reaching the viewer.
    log << R"({"type":"system","subtype":"init","session_id":"s-1"})"
           "\n"
        << "noise\n"
        << R"({"type":"assistant","message":{"role":"assistant","content":"thinking"}})"
           "\n";
  }
  ASSERT_TRUE(viewer.readUntil(": connected\n\n", 5s));
  // Records go out as server-sent data lines holding JSON with sorted keys, each followed by a
  // blank line.
  ASSERT_TRUE(viewer.readUntil(R"(data: {"content":"thinking","kind":"assistant"})"
                               "\n\n"));
  EXPECT_THAT(viewer.received(), HasSubstr(R"(data: {"kind":"init","session_id":"s-1"})"
                                           "\n\n"));

  auto before = std::chrono::steady_clock::now();
  {
    std::ofstream log(l.sessionLog(), std::ios::app);
    log << R"({"type":"result","subtype":"success","result":"fin"})"
           "\n";
  }
  ASSERT_TRUE(viewer.readUntil(R"(data: {"kind":"result","result":"fin","subtype":"success"})"));
  // An append to the log reaches the viewer within 2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// What /activity tells: the listener's start, then the later of the last
// event handed to the session and the last write to the session's log.
TEST(AgentWakeupActivity, DeliveredEventsAndLogLinesMoveItForward) {
  const platform::Time beforeStart = platform::Time::now();
  Listener l({"--events", "dispatch"});
  ASSERT_TRUE(l.ready()) << l.proc->err();
  // Reads last_activity_at as an RFC 3339 time in UTC. Any failure gives a default Time, which
  // makes the comparisons after it fail.
  auto activity = [&l]() -> platform::Time {
    auto r = http("GET", l.port, "/activity");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    if (!r) return {};
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    auto doc = platform::parse(r->body);
    EXPECT_TRUE(doc && doc->is_object()) << r->body;
    if (!doc || !doc->is_object()) return {};
    const std::string text = doc->value("last_activity_at", "");
    EXPECT_TRUE(text.ends_with("Z")) << text;
    auto at = platform::parseRFC3339(text);
    EXPECT_TRUE(at) << text;
    return at ? *at : platform::Time();
  };

  const platform::Time started = activity();
  EXPECT_LE(beforeStart, started);
  EXPECT_LE(started, platform::Time::now());
  // Two reads with no activity give the same time, so the value is stored, not taken from the
  // clock.
  EXPECT_EQ(activity(), started);

  // An event the filter keeps from the session is no sign of its life.
  l.post(R"({"event":"action_run","repo":"o/r"})");
  // This event fails the dispatch filter, so it is not delivered and does not move the time.
  EXPECT_EQ(activity(), started);
  const platform::Time beforeEvent = platform::Time::now();
  l.post(R"({"event":"dispatch","intent":"go"})");
  const platform::Time delivered = activity();
  EXPECT_LE(beforeEvent, delivered);
  EXPECT_LE(delivered, platform::Time::now());

  // File times may lag the clock by a tick: leave one between the two.
  std::this_thread::sleep_for(50ms);
  {
    std::ofstream log(l.sessionLog(), std::ios::app);
    log << R"({"type":"assistant","message":{"role":"assistant","content":"thinking"}})"
           "\n";
  }
  const platform::Time written = activity();
  EXPECT_LT(delivered, written);
  // After a log write, the value equals the session log's modification time, so it is read from
  // the file.
  EXPECT_EQ(written, platform::modifiedTime(l.sessionLog()));
  ASSERT_TRUE(l.stop()) << l.proc->err();
}

TEST(AgentWakeupThoughts, ViewersDoNotDelayOtherRequests) {
  Listener l;
  ASSERT_TRUE(l.ready()) << l.proc->err();
  // Ten viewers keep their streams open while the session log does not exist yet.
  std::vector<std::unique_ptr<RawConnection>> viewers;
  for (int i = 0; i < 10; ++i) {
    viewers.push_back(std::make_unique<RawConnection>(l.port));
    ASSERT_TRUE(viewers.back()->send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(viewers.back()->readUntil(": waiting for session\n\n"));
  }
  // Each POST and each /healthz must still finish within 2 seconds, so the open streams do not
  // hold the server.
  for (int i = 0; i < 20; ++i) {
    auto posted = http("POST", l.port, "/wakeup", R"({"event":"e"})", 2s);
    ASSERT_TRUE(posted && posted->status == 200) << (posted ? "" : posted.error().message());
    auto health = http("GET", l.port, "/healthz", "", 2s);
    ASSERT_TRUE(health && health->status == 200);
  }
  ASSERT_TRUE(l.stop()) << l.proc->err();
}

TEST(AgentWakeupMatrix, ChatMessagesAreWrittenAndRoutedPastTheFilter) {
  TempDir home("matrix-home");
  FakeHttpServer hs;
  // Set only after the event naming the late room is posted, so the late room's message can only
  // arrive once the listener knows that room.
  std::atomic<bool> lateRoomArmed{false};
  auto syncAnswer = [](const std::string& batch,
                       const std::map<std::string, std::vector<platform::Json>>& joined,
                       std::chrono::milliseconds delay = 0ms) {
    return FakeAnswer{
        .status = 200, .body = syncBody(batch, joined), .headers = {}, .delay = delay};
  };
  // The first sync returns b1 with a message from before start, which is never delivered. Sync
  // since b1 delivers hello. Any other sync echoes its own token after 100 ms:
  // "since=b2&timeout=8000" gives substr(6, 2) == "b2", so the loop idles without new events.
  hs.onRequest([&](const testing::RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.path == "/_matrix/client/v3/account/whoami") {
      return FakeAnswer{.status = 200, .body = R"({"user_id":"@slot:x"})"};
    }
    if (r.path != "/_matrix/client/v3/sync") return std::nullopt;
    if (r.query == "timeout=8000") {
      return syncAnswer("b1", {{"!room:x", {matrixText("@u:x", "before start")}}});
    }
    if (r.query == "since=b1&timeout=8000")
      return syncAnswer("b2", {{"!room:x", {matrixText("@u:x", "hello")}}});
    if (r.query == "since=b2&timeout=8000" && lateRoomArmed) {
      return syncAnswer("b3", {{"!late:x", {matrixText("@v:x", "late")}}});
    }
    return syncAnswer(r.query.substr(6, 2), {}, 100ms);
  });
  const std::string slot = testing::uniqueSlotName("e2e");
  // The credentials hold both token and user id under the slot's name, so whoami is never asked.
  home.write(".config/tolvo/credentials.json",
             R"({")" + slot + R"(":{"matrix_token":"mtok","matrix_mxid":"@slot:x"}})");

  TempDir dir("matrix");
  // The homeserver URL ends in "/", and every request must still start with "/_matrix/client/v3/".
  Listener l({"--events", "dispatch", "--on-dispatch", "cat > " + dir.file("routed")},
             runOptions("", {{"TOLVO_SITE_MATRIX_HOMESERVER", hs.url() + "/"}}, home.path()), 0,
             slot);
  ASSERT_TRUE(l.ready()) << l.proc->err();
  ASSERT_TRUE(l.proc->waitForOutput("matrix sync: initial sync complete, entering loop\n", 10s))
      << l.proc->err();
  EXPECT_THAT(l.proc->err(), HasSubstr("matrix sync started as @slot:x\n"));
  EXPECT_THAT(l.proc->err(), HasSubstr("matrix sync: running as @slot:x\n"));

  // A chat message passes the dispatch-only filter, is logged with sorted keys and matrix_source
  // set, and is routed to on-dispatch.
  const std::string hello =
      R"({"comment":"hello","event":"matrix_message","matrix_room_id":"!room:x",)"
      R"("matrix_source":true,"user":"@u:x"})";
  ASSERT_TRUE(eventually([&] { return readFile(l.wakeupLog()) == "WAKEUP " + hello + "\n"; }, 5s))
      << readFile(l.wakeupLog());
  ASSERT_TRUE(eventually([&] { return readFile(dir.file("routed")) == hello; }, 5s));

  // A room named by an event is watched from then on, even when the filter
  // stops the event itself.
  l.post(R"({"event":"issue_comment","matrix_room_id":"!late:x"})");
  // The issue_comment itself is filtered out, yet the room it names is watched from then on.
  lateRoomArmed = true;
  const std::string late =
      R"({"comment":"late","event":"matrix_message","matrix_room_id":"!late:x",)"
      R"("matrix_source":true,"user":"@v:x"})";
  ASSERT_TRUE(eventually(
      [&] { return readFile(l.wakeupLog()) == "WAKEUP " + hello + "\nWAKEUP " + late + "\n"; }, 5s))
      << readFile(l.wakeupLog());

  for (const auto& r : hs.requests()) {
    EXPECT_TRUE(r.path.starts_with("/_matrix/client/v3/")) << r.path;
    EXPECT_EQ(r.header("Authorization"), "Bearer mtok");
  }
  // No whoami call was made, because the user id came from the credentials.
  EXPECT_TRUE(hs.requests("GET", "/_matrix/client/v3/account/whoami").empty());
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(l.stop()) << l.proc->err();
  // Stopping must finish within 5 seconds while the sync loop is running.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(AgentWakeupSoak, HundredThousandEventsMakeWholeLines) {
  Listener l;
  ASSERT_TRUE(l.ready()) << l.proc->err();
  constexpr int kClients = 4;
  constexpr int kPerClient = 25000;
  const std::string pad(60, 'p');
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // Each client thread uses its own HTTP client and counts failures in a shared atomic counter.
    clients.emplace_back([&, c] {
      platform::NetHttpClient client(10s);
      for (int i = 0; i < kPerClient; ++i) {
        std::string body = R"({"event":"soak","client":)" + std::to_string(c) + R"(,"n":)" +
                           std::to_string(i) + R"(,"pad":")" + pad + R"("})";
        auto r = client.send({.method = "POST",
                              .url = l.url(),
                              .headers = {},
                              .body = body,
                              .timeout = std::nullopt});
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);

  // Four clients posting 25,000 bodies each make 100,000 lines. Each line must be whole, start
  // with the marker, parse as JSON and keep its 60-byte pad, so no two writes were interleaved.
  std::string log = readFile(l.wakeupLog());
  std::set<std::pair<int, int>> seen;
  size_t lines = 0, start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = log.substr(start, end - start);
    start = end + 1;
    ++lines;
    ASSERT_TRUE(line.starts_with("WAKEUP {")) << line;
    // Skipping 7 bytes drops "WAKEUP ".
    auto doc = platform::parse(line.substr(7));
    ASSERT_TRUE(doc) << line;
    ASSERT_EQ((*doc)["pad"], pad) << line;
    seen.emplace((*doc)["client"].get<int>(), (*doc)["n"].get<int>());
  }
  EXPECT_EQ(lines, size_t(kClients * kPerClient));
  // Equal to the line count, the set of (client, n) pairs shows no event was logged twice or lost.
  EXPECT_EQ(seen.size(), size_t(kClients * kPerClient));

  // Only the newest events stay queued, and the drop is reported once.
  auto queued = platform::parse(l.pending());
  ASSERT_TRUE(queued);
  // The queue keeps only the newest 10,000 events.
  EXPECT_EQ(queued->size(), 10000u);
  std::string err = l.proc->err();
  const std::string warning = "warning: pending queue full";
  // Equal first and last offsets, with the warning present, mean the overflow was reported exactly
  // once.
  EXPECT_EQ(err.find(warning), err.rfind(warning));
  EXPECT_NE(err.find(warning), std::string::npos);
}

}  // namespace
}  // namespace tolvo
