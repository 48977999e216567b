// The built wakeup listener when things go wrong around it: the relay gone
// at a refresh, a stop while viewers stream and clients dawdle, and a WAKEUP
// log that hits the file-size limit.
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/dispatcher_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/listener_files.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A listener under a slot name of its own (so its /tmp files are its own),
// on a free port, registered with a relay of the test's choosing.
class ListenerProcess {
 public:
  // The unique slot keeps this listener's /tmp log files apart from other listeners'. The port is
  // one freePort reported as unused.
  ListenerProcess() {
    slot_ = uniqueSlotName("fault");
    port_ = freePort();
  }
  ~ListenerProcess() {
    // The process is ended first so that no listener is still writing when its log files are
    // removed.
    process_.reset();
    std::filesystem::remove(wakeupLog());
    std::filesystem::remove(sessionLog());
  }
  // Not copyable: each instance owns one listener and deletes that slot's files in its destructor.
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;

  // The listener is given its own /wakeup as --url. extra is appended after the fixed flags.
  // launcher, when given, wraps the command, as the ulimit test does. Returns false if no ready
  // line appears within 10 s.
  bool start(const std::string& relayURL, std::vector<std::string> extra = {},
             const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> args = {
        "agent", "wakeup", "--all",   "--slot", slot_, "--port", std::to_string(port_),
        "--url", url(),    "--relay", relayURL};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.workDir = work_.path();
    process_ = startTolvo(args, options, launcher);
    if (!process_->waitForOutput("wakeup listener ready on :" + std::to_string(port_), 10s)) {
      ADD_FAILURE() << "the listener did not start:\n" << process_->err();
      return false;
    }
    // The ready line alone is not taken as proof of serving. /healthz is polled, 1 s per try,
    // until it answers 200.
    return eventually([&] {
      auto r = call("GET", "/healthz", "", 1s);
      return r && r->status == 200;
    });
  }

  platform::Result<platform::HttpResponse> call(const std::string& method, const std::string& path,
                                                const std::string& body = "",
                                                std::chrono::milliseconds timeout = 5s) const {
    return platform::httpSend({.method = method,
                               .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                               .headers = {},
                               .body = body,
                               .timeout = timeout});
  }
  // Returns 0 when the request failed outright, so an ASSERT_EQ against 200 shows the failure as
  // 0.
  int post(const std::string& body) const {
    auto r = call("POST", "/wakeup", body);
    return r ? r->status : 0;
  }

  Background& process() { return *process_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup"; }
  std::string wakeupLog() const { return wakeupLogPath(slot_); }
  std::string sessionLog() const { return sessionLogPath(slot_); }
  // Reads the whole log in binary mode, so bytes compare exactly.
  std::string readWakeupLog() const {
    std::ifstream in(wakeupLog(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  TempDir work_{"listener-fault"};
  std::string slot_;
  int port_ = 0;
  std::unique_ptr<Background> process_;
};

TEST(ListenerFaults, RelayDownOrRefusingAtStartEndsTheCommandBeforeServing) {
  FakeHttpServer refusing;
  refusing.on("POST", "/register", {.status = 503, .body = "maintenance\n"});
  const std::string downURL = "http://127.0.0.1:" + std::to_string(freePort());
  // downURL is a freePort that nothing listens on, so the register POST gets connection refused.
  // The other relay answers 503, and its body appears in the error followed by an extra newline.
  struct Case {
    std::string relay;
    std::string error;
  } cases[] = {
      {downURL, "Error: registering with relay: Post \"" + downURL +
                    "/register\": connect: connection refused\n"},
      {refusing.url(), "Error: registering with relay: relay returned HTTP 503: maintenance\n\n"},
  };
  TempDir work("listener-start");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    const int port = freePort();
    RunOptions options;
    options.workDir = work.path();
    auto r = runTolvo({"agent", "wakeup", "--all", "--port", std::to_string(port), "--url",
                       "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--relay", c.relay,
                       "--log-file", work.file("wakeup.log")},
                      options);
    // In both cases the command exits 1 without ever printing the ready line.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("wakeup listener ready")));
  }
}

TEST(ListenerFaults, RelayGoneAtRefreshIsWarnedAndListenerRunsOn) {
  // Held in a unique_ptr so the relay can be destroyed mid-test.
  auto relay = std::make_unique<FakeHttpServer>();
  relay->on("POST", "/register", {.status = 200});
  const std::string relayURL = relay->url();
  ListenerProcess l;
  // A 200 ms refresh makes re-registration frequent. One successful refresh is awaited before the
  // relay is taken away.
  ASSERT_TRUE(l.start(relayURL, {"--relay-refresh", "200ms"}));
  ASSERT_TRUE(l.process().waitForOutput("relay registration refreshed\n", 5s)) << l.process().err();

  // With the relay gone, the next refresh gets connection refused and is reported as a warning,
  // not an exit.
  relay.reset();
  ASSERT_TRUE(l.process().waitForOutput("warning: relay re-register failed: Post \"" + relayURL +
                                            "/register\": connect: connection refused\n",
                                        5s))
      << l.process().err();
  // The listener still takes a wakeup and logs it as "WAKEUP " followed by the body.
  EXPECT_EQ(l.post(R"({"event":"issue_comment","issue":5})"), 200);
  EXPECT_EQ(l.readWakeupLog(), "WAKEUP {\"event\":\"issue_comment\",\"issue\":5}\n");
  auto health = l.call("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // On SIGTERM the listener sends DELETE /register. The dead relay turns that into a warning, yet
  // the exit status is still 0.
  ASSERT_TRUE(l.process().signal(SIGTERM));
  auto end = l.process().wait(5s);
  ASSERT_TRUE(end) << l.process().err();
  EXPECT_EQ(end->exitCode, 0) << l.process().err();
  EXPECT_THAT(l.process().err(), HasSubstr("warning: deregister failed: Delete \"" + relayURL +
                                           "/register\": connect: connection refused\n"));
}

TEST(ListenerFaults, SigtermWithStreamsAndSlowClientsExitsPromptlyAndKeepsEveryEvent) {
  FakeHttpServer relay;
  ListenerProcess l;
  {
    // An init line with session_id s-1 is written before start. The viewers below wait for that id
    // on /thoughts.
    std::ofstream session(l.sessionLog());
    session << R"({"type":"system","subtype":"init","session_id":"s-1"})"
            << "\n";
  }
  ASSERT_TRUE(l.start(relay.url()));
  // Both viewers read until s-1 arrives, so their streams are open when SIGTERM comes.
  RawConnection viewer1(l.port());
  RawConnection viewer2(l.port());
  for (auto* v : {&viewer1, &viewer2}) {
    ASSERT_TRUE(v->send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(v->readUntil(R"("session_id":"s-1")"));
  }
  // halfBody announces 500 body bytes but sends 4; halfHeader stops inside a header. Both stay
  // stalled through shutdown.
  RawConnection halfBody(l.port());
  ASSERT_TRUE(
      halfBody.send("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n{\"ev"));
  RawConnection halfHeader(l.port());
  ASSERT_TRUE(halfHeader.send("GET /healthz HTTP/1.1\r\nHo"));

  std::string expected;
  // Twenty acknowledged events, and expected collects their log lines in order.
  for (int i = 1; i <= 20; ++i) {
    std::string body = R"({"event":"dispatch","issue":)" + std::to_string(i) + "}";
    ASSERT_EQ(l.post(body), 200);
    expected += "WAKEUP " + body + "\n";
  }

  const auto signalled = Clock::now();
  ASSERT_TRUE(l.process().signal(SIGTERM));
  auto end = l.process().wait(5s);
  ASSERT_TRUE(end) << "still running 5 s after SIGTERM\n" << l.process().err();
  // The exit must come within 5 s despite open streams and stalled clients.
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(end->exitCode, 0) << l.process().err();
  // Every acknowledged event is in the log, in order. (The half-sent body
  // may follow as a fragment: a body cut short is announced as read.)
  EXPECT_THAT(l.readWakeupLog(), ::testing::StartsWith(expected));
  EXPECT_THAT(l.process().err(), HasSubstr("deregistered\n"));
  // The streams were ended, not left hanging.
  EXPECT_TRUE(viewer1.readUntilClosed(1s));
  // Both viewer streams must be closed by the listener within 1 s.
  EXPECT_TRUE(viewer2.readUntilClosed(1s));
}

TEST(ListenerFaults, WakeupLogPastTheFileSizeLimitDoesNotEndTheListener) {
  FakeHttpServer relay;
  ListenerProcess l;
  // bash sets the file-size limit to 4 blocks of 1024 bytes and then execs the tolvo command
  // passed as $0 and "$@". Writes past the limit fail, and by default raise SIGXFSZ. The listener
  // must answer 200 and keep running regardless.
  ASSERT_TRUE(l.start(relay.url(), {}, {"/bin/bash", "-c", "ulimit -f 4 && exec \"$0\" \"$@\""}));
  // 8 events of 1 KiB each: the log reaches its 4 KiB limit half way.
  const std::string filler(1000, 'x');
  for (int i = 1; i <= 8; ++i) {
    std::string body = R"({"event":"issue_comment","issue":)" + std::to_string(i) +
                       R"(,"comment":")" + filler + R"("})";
    ASSERT_EQ(l.post(body), 200) << "event " << i << "\n" << l.process().err();
  }
  EXPECT_TRUE(l.process().running());
  // 4 × 1024 = 4096 bytes.
  EXPECT_LE(l.readWakeupLog().size(), 4096u);
  // Everything is still kept for /pending.
  auto pending = l.call("GET", "/pending");
  ASSERT_TRUE(pending);
  auto events = platform::parse(pending->body);
  ASSERT_TRUE(events && events->is_array()) << pending->body;
  EXPECT_EQ(events->size(), 8u);
}

}  // namespace
}  // namespace tolvo::testing
