// Debian's Prometheus server, run by a test on 127.0.0.1 against the
// services it starts, and asked what it scraped through its query API.
//
//   PrometheusServer prom({{"tolvo-dispatcher", "127.0.0.1:18081"}});
//   ASSERT_TRUE(prom.ready()) << prom.log();
//   auto v = prom.value("tolvo_dispatcher_queue_length");
//
// The server gets a free port, a storage directory and working directory of
// its own (removed with the object), a 1 s scrape interval, and nothing but
// the named targets: no remote storage, no Alertmanager, no rules, none of
// the HTTP APIs that change it. It is stopped by its PID.
//
// Not thread-safe.
#pragma once

#include "platform/json.hpp"
#include "support/harness.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::testing {

inline constexpr const char* kPrometheusBinary = "/usr/bin/prometheus";

class PrometheusServer {
 public:
  // One scrape job per entry: job name and its single host:port target.
  explicit PrometheusServer(const std::vector<std::pair<std::string, std::string>>& targets);

  // Waits until the server reports itself ready; false when it does not, or
  // has already exited.
  bool ready(std::chrono::milliseconds timeout = 20s);
  int port() const { return port_; }
  // What the server has logged so far.
  std::string log() const;
  Background& process() { return *process_; }

  // GET path (with its query) on the server; the "data" member of a
  // successful answer, null (with a test failure) otherwise.
  platform::Json api(const std::string& pathAndQuery) const;
  // The instant vector of an expression: each series' labels and value.
  std::vector<std::pair<std::map<std::string, std::string>, double>> query(
      const std::string& promql) const;
  // The value of an expression that selects exactly one series; nullopt
  // when it selects none or several.
  std::optional<double> value(const std::string& promql) const;

  // Sends SIGTERM and waits for the exit; its status, nullopt when it did not
  // end in time (the destructor then kills it).
  std::optional<ExitStatus> stop(std::chrono::milliseconds timeout = 10s);

 private:
  TempDir dir_{"prometheus"};
  int port_ = 0;
  std::unique_ptr<Background> process_;
};

}  // namespace tolvo::testing
