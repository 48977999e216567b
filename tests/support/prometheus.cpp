/*
 * Runs a Prometheus process against a generated scrape config and reads results through its HTTP
 * API. The constructor writes the config into its temporary directory, takes a free port and
 * starts the process; ready then waits for its startup line and a 200 from /-/ready. query and
 * value go through api, which returns the "data" member of a successful answer and otherwise
 * records a test failure and returns null.
 */
#include "support/prometheus.hpp"

#include "platform/http_client.hpp"
#include "platform/url.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace tolvo::testing {

PrometheusServer::PrometheusServer(
    const std::vector<std::pair<std::string, std::string>>& targets) {
  // The timeout may not exceed the interval; both short so that a test
  // waits about a second for a scrape after its last request.
  std::string config =
      "global:\n"
      "  scrape_interval: 1s\n"
      "  scrape_timeout: 1s\n"
      "scrape_configs:\n";
  for (const auto& [job, target] : targets) {
    config +=
        "  - job_name: " + job + "\n    static_configs:\n      - targets: ['" + target + "']\n";
  }
  dir_.write("prometheus.yml", config);
  port_ = freePort();
  RunOptions options;
  options.workDir = dir_.path();
  options.home = dir_.path();
  process_ = std::make_unique<Background>(
      kPrometheusBinary,
      std::vector<std::string>{
          "--config.file=" + dir_.file("prometheus.yml"),
          "--storage.tsdb.path=" + dir_.file("data"),
          "--web.listen-address=127.0.0.1:" + std::to_string(port_),
          // Its own pages would otherwise link to the host name.
          "--web.external-url=http://127.0.0.1:" + std::to_string(port_) + "/",
          "--log.level=info",
      },
      options);
}

bool PrometheusServer::ready(std::chrono::milliseconds timeout) {
  if (process_->pid() < 0) return false;
  // The log line alone does not show that HTTP answers, so /-/ready is polled next; each step gets
  // the full timeout, so the wait can last up to twice it.
  if (!process_->waitForOutput("Server is ready to receive web requests.", timeout)) return false;
  return eventually(
      [&] {
        auto r = platform::httpSend(
            {.url = "http://127.0.0.1:" + std::to_string(port_) + "/-/ready", .timeout = 2s});
        return r && r->status == 200;
      },
      timeout);
}

std::string PrometheusServer::log() const { return process_->err() + process_->out(); }

platform::Json PrometheusServer::api(const std::string& pathAndQuery) const {
  auto r = platform::httpSend(
      {.url = "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery, .timeout = 10s});
  if (!r) {
    ADD_FAILURE() << "GET " << pathAndQuery << ": " << r.error().message();
    return {};
  }
  auto doc = platform::parse(r->body);
  // A 200 is not enough: the JSON "status" must also read "success" before "data" is used.
  if (r->status != 200 || !doc || !doc->is_object() || doc->value("status", "") != "success") {
    ADD_FAILURE() << "GET " << pathAndQuery << ": " << r->status << " " << r->body;
    return {};
  }
  return (*doc)["data"];
}

std::vector<std::pair<std::map<std::string, std::string>, double>> PrometheusServer::query(
    const std::string& promql) const {
  platform::Json data = api("/api/v1/query?query=" + platform::queryEscape(promql));
  std::vector<std::pair<std::map<std::string, std::string>, double>> out;
  // Scalar, matrix and string results are refused too, since only a vector has the
  // labels-and-value shape read below.
  if (!data.is_object() || data.value("resultType", "") != "vector") {
    ADD_FAILURE() << promql << " gave no instant vector: " << platform::dump(data);
    return out;
  }
  for (const auto& series : data["result"]) {
    std::map<std::string, std::string> labels;
    for (const auto& [name, v] : series["metric"].items()) labels[name] = v.get<std::string>();
    // A sample is [unix seconds, "value as text"].
    out.emplace_back(std::move(labels),
                     std::strtod(series["value"][1].get<std::string>().c_str(), nullptr));
  }
  return out;
}

std::optional<double> PrometheusServer::value(const std::string& promql) const {
  auto series = query(promql);
  // No series and several series both give nullopt, so a missing metric and an ambiguous selector
  // look alike.
  if (series.size() != 1) return std::nullopt;
  return series[0].second;
}

std::optional<ExitStatus> PrometheusServer::stop(std::chrono::milliseconds timeout) {
  // When SIGTERM cannot be sent, the status is checked once without waiting.
  if (!process_->signal(SIGTERM)) return process_->wait(0ms);
  return process_->wait(timeout);
}

}  // namespace tolvo::testing
