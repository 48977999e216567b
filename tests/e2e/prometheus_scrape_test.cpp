// Both services scraped by Debian's real Prometheus on 127.0.0.1: what a
// test drives through them is what Prometheus reads back from their
// /metrics, and Prometheus reaches nothing but the two of them.
#include "platform/http_client.hpp"
#include "support/dispatcher_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/listener_files.hpp"
#include "support/ports.hpp"
#include "support/prometheus.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;

// Wall-clock seconds since the Unix epoch, with a fractional part, so the value compares directly
// with what PromQL's timestamp() returns for a scraped sample.
double unixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns the HTTP status, or 0 when the send itself failed, so a caller's ASSERT_EQ against 200
// also catches a refused connection or a send that ran past the 10 s limit.
int post(int port, const std::string& path, const std::string& body) {
  auto r = platform::httpSend({.method = "POST",
                               .url = "http://127.0.0.1:" + std::to_string(port) + path,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body,
                               .timeout = 10s});
  return r ? r->status : 0;
}

class PrometheusScrape : public ::testing::Test {
 protected:
  // The order matters. The dispatcher starts with the one slot's flag. The fake relay gets its
  // register and deregister answers before the wakeup listener pointed at it with --relay is
  // launched. SetUp then waits for the listener's ready line, so the test never posts to a port
  // that is not yet bound.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPrometheusBinary))
        << kPrometheusBinary << " is missing; scripts/setup installs it";
    ASSERT_TRUE(dispatcher_.start({slot_.flag()}));

    relay_.on("POST", "/register", {.status = 200});
    relay_.on("DELETE", "/register", {.status = 204});
    listenerSlot_ = uniqueSlotName("prometheus");
    // The port is picked up front because it goes both into --port and into the --url the listener
    // registers.
    listenerPort_ = freePort();
    const std::string port = std::to_string(listenerPort_);
    listener_.emplace(
        std::vector<std::string>{"agent", "wakeup", "--all", "--slot", listenerSlot_, "--port",
                                 port, "--url", "http://127.0.0.1:" + port + "/wakeup", "--relay",
                                 relay_.url(), "--log-file", work_.file("wakeup.log")});
    ASSERT_TRUE(listener_->waitForOutput("wakeup listener ready on :", 10s)) << listener_->err();
  }

  // The wakeup and session log paths are derived from the unique slot name chosen in SetUp.
  void TearDown() override {
    std::filesystem::remove(wakeupLogPath(listenerSlot_));
    std::filesystem::remove(sessionLogPath(listenerSlot_));
  }

  std::string dispatcherTarget() const { return "127.0.0.1:" + std::to_string(dispatcher_.port()); }
  std::string listenerTarget() const { return "127.0.0.1:" + std::to_string(listenerPort_); }

  SlotListener slot_{"a"};
  DispatcherProcess dispatcher_;
  FakeHttpServer relay_;
  TempDir work_{"prometheus-listener"};
  std::string listenerSlot_;
  int listenerPort_ = 0;
  // Optional because the listener can only be built in SetUp, once its slot name and port are
  // known.
  std::optional<Background> listener_;
};

TEST_F(PrometheusScrape, ReadsBackWhatWasDrivenThroughBothServices) {
  const auto started = std::chrono::steady_clock::now();
  // Two jobs with one target each; the job names come back in the up{} and timestamp() queries
  // below.
  PrometheusServer prom(
      {{"tolvo-dispatcher", dispatcherTarget()}, {"tolvo-listener", listenerTarget()}});
  ASSERT_TRUE(prom.ready()) << prom.log();

  // It listens on loopback only, and its start-up set up nothing that sends
  // data elsewhere: no remote write queue, no Alertmanager.
  const std::string startLog = prom.log();
  EXPECT_THAT(startLog,
              HasSubstr("msg=\"Listening on\" address=127.0.0.1:" + std::to_string(prom.port())));
  // Strings that appear in Prometheus's start-up log when a remote-write component or a WAL
  // watcher is started.
  for (const char* outward : {"component=remote", "Starting WAL watcher"}) {
    EXPECT_THAT(startLog, ::testing::Not(HasSubstr(outward))) << outward;
  }

  // The dispatcher with one slot: issue 1 takes it, issue 2 waits, and a
  // second comment on issue 1 follows up in the slot that has it.
  ASSERT_EQ(dispatcher_.comment(1, "/claude one"), 200);
  // With one slot, issue 2 cannot be assigned and is queued. The third comment is a follow-up on
  // issue 1. Hence the expected table below: three 200s on /wakeup, one each of assigned, queued
  // and follow-up, a queue length of 1, and one busy slot.
  ASSERT_EQ(dispatcher_.comment(2, "/claude two"), 200);
  ASSERT_EQ(dispatcher_.comment(1, "/claude more on one"), 200);
  // The listener: two comment events and one of a kind it does not know.
  for (const char* body :
       {R"({"event":"issue_comment","repo":"o/r","issue":1})",
        R"({"event":"issue_comment","repo":"o/r","issue":2})", R"({"event":"made-up"})"}) {
    // The made-up event is still answered 200 but counted under type "other". None of the three is
    // consumed, hence tolvo_listener_pending_events is 3.
    ASSERT_EQ(post(listenerPort_, "/wakeup", body), 200);
  }
  // Taken after the last request, so a scrape stamped later than this must have seen all of it.
  const double driven = unixSeconds();

  // Everything above happened before a scrape that started after it.
  for (const char* job : {"tolvo-dispatcher", "tolvo-listener"}) {
    // Polls for up to 15 s per job. Without this wait, the counters could be read from a scrape
    // taken before the requests above were done.
    ASSERT_TRUE(eventually(
        [&] {
          auto at = prom.value(std::string("timestamp(up{job=\"") + job + "\"})");
          return at && *at > driven;
        },
        15s))
        << job << " was not scraped after the last request\n"
        << prom.log();
  }

  // It scrapes the two services and nothing else.
  platform::Json targets = prom.api("/api/v1/targets");
  std::set<std::string> scraped;
  // A target without a scrapeUrl adds "", which makes the set comparison fail.
  for (const auto& t : targets["activeTargets"]) scraped.insert(t.value("scrapeUrl", ""));
  EXPECT_EQ(scraped, (std::set<std::string>{"http://" + dispatcherTarget() + "/metrics",
                                            "http://" + listenerTarget() + "/metrics"}));
  EXPECT_EQ(targets["droppedTargets"].size(), 0u);
  EXPECT_EQ(prom.api("/api/v1/alertmanagers")["activeAlertmanagers"].size(), 0u);

  for (const char* job : {"tolvo-dispatcher", "tolvo-listener"}) {
    // up is 1 only when the job's last scrape succeeded.
    EXPECT_EQ(prom.value(std::string("up{job=\"") + job + "\"}"), 1.0) << job;
  }
  struct Expected {
    std::string promql;
    double value;
  };
  const Expected expected[] = {
      {R"(tolvo_dispatcher_http_requests_total{route="/wakeup",status="200"})", 3},
      {R"(tolvo_dispatcher_dispatches_total{outcome="assigned"})", 1},
      {R"(tolvo_dispatcher_dispatches_total{outcome="queued"})", 1},
      {R"(tolvo_dispatcher_dispatches_total{outcome="follow-up"})", 1},
      {R"(tolvo_dispatcher_queue_length)", 1},
      {R"(tolvo_dispatcher_slots{state="busy"})", 1},
      {R"(tolvo_listener_http_requests_total{route="/wakeup",status="200"})", 3},
      {R"(tolvo_listener_events_received_total{type="issue_comment"})", 2},
      {R"(tolvo_listener_events_received_total{type="other"})", 1},
      {R"(tolvo_listener_pending_events)", 3},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(prom.value(e.promql), e.value) << e.promql;
  }

  auto end = prom.stop();
  // A failed stop and a nonzero exit are reported separately, each with Prometheus's log attached.
  ASSERT_TRUE(end) << "Prometheus did not stop on SIGTERM\n" << prom.log();
  EXPECT_EQ(end->exitCode, 0) << prom.log();
  std::cout << "[ prometheus ] started, scraped and stopped in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s\n";
}

}  // namespace
}  // namespace tolvo::testing
