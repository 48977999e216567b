#include "platform/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tolvo::platform {
namespace {

// HELP text escapes only backslash and line feed.
std::string escapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string labelText(const MetricLabels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first + "=\"" + escapeLabelValue(labels[i].second) + "\"";
  }
  return out + "}";
}

std::string valueText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void MetricsRegistry::counter(std::string name, std::string help, std::vector<MetricLabels> seed) {
  Family f{.name = std::move(name),
           .help = std::move(help),
           .isCounter = true,
           .counts = {},
           .read = {}};
  for (auto& labels : seed) f.counts.emplace(std::move(labels), 0);
  MutexLock lock(mu_);
  families_.push_back(std::move(f));
}

void MetricsRegistry::add(std::string_view name, const MetricLabels& labels, std::uint64_t n) {
  MutexLock lock(mu_);
  auto it = std::find_if(families_.begin(), families_.end(),
                         [&](const Family& f) { return f.isCounter && !f.read && f.name == name; });
  if (it != families_.end()) it->counts[labels] += n;
}

void MetricsRegistry::counterReader(std::string name, std::string help, GaugeReader read) {
  MutexLock lock(mu_);
  families_.push_back(Family{.name = std::move(name),
                             .help = std::move(help),
                             .isCounter = true,
                             .counts = {},
                             .read = std::move(read)});
}

void MetricsRegistry::gauge(std::string name, std::string help, GaugeReader read) {
  MutexLock lock(mu_);
  families_.push_back(Family{.name = std::move(name),
                             .help = std::move(help),
                             .isCounter = false,
                             .counts = {},
                             .read = std::move(read)});
}

std::string MetricsRegistry::render() const {
  // Gauge readers take locks of their own; they run outside mu_ so that
  // nothing they lock can ever wait on the registry.
  std::vector<Family> families;
  {
    MutexLock lock(mu_);
    families = families_;
  }
  std::string out;
  for (const auto& f : families) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, escapeHelp(f.help), f.name,
                       f.isCounter ? "counter" : "gauge");
    if (f.read) {
      for (const auto& sample : f.read()) {
        out += fmt::format("{}{} {}\n", f.name, labelText(sample.labels), valueText(sample.value));
      }
    } else {
      for (const auto& [labels, n] : f.counts) {
        out += fmt::format("{}{} {}\n", f.name, labelText(labels), n);
      }
    }
  }
  return out;
}

}  // namespace tolvo::platform
