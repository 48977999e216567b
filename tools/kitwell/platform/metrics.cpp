/*
 * Keeps every metric family in one vector under a single mutex and renders them as Prometheus
 * text. Counters hold a map from label set to count, gauges and reader-backed counters hold a
 * callback, and histograms hold per-bucket counts and a sum. add and observe find families by name
 * under the lock; render copies the vector before calling any reader.
 */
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
    // Label names are emitted as given and only values are escaped:
    // {{"route","/a"},{"code","200"}} renders as {route="/a",code="200"}.
    out += labels[i].first + "=\"" + escapeLabelValue(labels[i].second) + "\"";
  }
  return out + "}";
}

std::string valueText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Spelled as the text format writes them, which differs from fmt's own nan and inf.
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
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  // Each seed label set starts at 0, so the default seed shows one unlabelled sample at 0;
  // duplicate seeds collapse into one entry.
  for (auto& labels : seed) f.counts.emplace(std::move(labels), 0);
  MutexLock lock(mu_);
  families_.push_back(std::move(f));
}

MetricsRegistry::Family* MetricsRegistry::counterLocked(std::string_view name) {
  auto it = std::find_if(families_.begin(), families_.end(), [&](const Family& f) {
    // Reader-backed counters are skipped since they hold no counts; when a name was declared
    // twice, the first family wins.
    return f.kind == Kind::Counter && !f.read && f.name == name;
  });
  return it == families_.end() ? nullptr : &*it;
}

void MetricsRegistry::add(std::string_view name, const MetricLabels& labels, std::uint64_t n) {
  MutexLock lock(mu_);
  if (Family* f = counterLocked(name)) f->counts[labels] += n;
}

void MetricsRegistry::add(std::string_view name, std::initializer_list<MetricLabelView> labels,
                          std::uint64_t n) {
  MutexLock lock(mu_);
  Family* f = counterLocked(name);
  if (!f) return;
  auto same = [&](const MetricLabels& held) {
    return std::equal(held.begin(), held.end(), labels.begin(), labels.end(),
                      [](const auto& a, const MetricLabelView& b) {
                        return a.first == b.first && a.second == b.second;
                      });
  };
  // The cached entry is compared by value against the views; a hit adds without a map lookup or
  // any allocation.
  if (f->last.set && same(f->last.at->first)) {
    f->last.at->second += n;
    return;
  }
  // LabelsLess is transparent, so the map is searched with the views directly, and strings are
  // built only for a label set not seen before.
  auto it = f->counts.find(labels);
  if (it != f->counts.end()) {
    it->second += n;
  } else {
    MetricLabels owned;
    owned.reserve(labels.size());
    for (const auto& [label, value] : labels) owned.emplace_back(label, value);
    it = f->counts.emplace(std::move(owned), n).first;
  }
  f->last.at = it;
  f->last.set = true;
}

void MetricsRegistry::counterReader(std::string name, std::string help, GaugeReader read) {
  MutexLock lock(mu_);
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.kind = Kind::Counter;
  f.read = std::move(read);
  families_.push_back(std::move(f));
}

void MetricsRegistry::gauge(std::string name, std::string help, GaugeReader read) {
  MutexLock lock(mu_);
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.kind = Kind::Gauge;
  f.read = std::move(read);
  families_.push_back(std::move(f));
}

void MetricsRegistry::histogram(std::string name, std::string help, std::vector<double> bounds) {
  // Sorting here lets observe's binary search work even when bounds arrive out of order; n makes
  // room for one extra bucket for +Inf.
  std::sort(bounds.begin(), bounds.end());
  const std::size_t n = bounds.size() + 1;
  MutexLock lock(mu_);
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.kind = Kind::Histogram;
  f.bounds = std::move(bounds);
  f.buckets.assign(n, 0);
  families_.push_back(std::move(f));
}

void MetricsRegistry::observe(std::string_view name, double value) {
  MutexLock lock(mu_);
  auto it = std::find_if(families_.begin(), families_.end(), [&](const Family& f) {
    return f.kind == Kind::Histogram && f.name == name;
  });
  if (it == families_.end()) return;
  // A value on a bound belongs to that bucket: le is "less or equal".
  const auto bucket = std::lower_bound(it->bounds.begin(), it->bounds.end(), value);
  // With bounds {0.1, 1}, a value of 1 lands at index 1 (le="1") and 5 at index 2, the +Inf
  // bucket, because lower_bound returns the end.
  ++it->buckets[static_cast<std::size_t>(bucket - it->bounds.begin())];
  it->sum += value;
}

std::string MetricsRegistry::render() const {
  // Gauge readers take locks of their own; they run outside mu_ so that
  // nothing they lock can ever wait on the registry.
  std::vector<Family> families;
  {
    MutexLock lock(mu_);
    // Copying the vector drops each family's cached counter entry, since a copied LastCounted
    // starts unset.
    families = families_;
  }
  std::string out;
  for (const auto& f : families) {
    static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram"};
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, escapeHelp(f.help), f.name,
                       kTypes[static_cast<int>(f.kind)]);
    if (f.kind == Kind::Histogram) {
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < f.buckets.size(); ++i) {
        // Stored counts are per bucket and summed as the loop goes: observations 0.05, 1 and 5
        // print 1, 2 and 3, and the final total is the _count.
        cumulative += f.buckets[i];
        const double le = i < f.bounds.size() ? f.bounds[i] : INFINITY;
        out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", f.name, valueText(le), cumulative);
      }
      out += fmt::format("{}_sum {}\n{}_count {}\n", f.name, valueText(f.sum), f.name, cumulative);
    } else if (f.read) {
      // The reader runs here, after the lock is released, once each time the exposition is
      // rendered.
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
