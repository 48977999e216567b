// Counters, gauges and histograms served at /metrics in the Prometheus text format
// (version 0.0.4). Families are listed in the order they were declared;
// samples of a family in label order.
#pragma once

#include "platform/mutex.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::platform {

// Label name and value pairs, in the order the family declares the names.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;
// One such pair as views, for counting a sample without building its labels.
using MetricLabelView = std::pair<std::string_view, std::string_view>;

// The content type of the exposition.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// A label value as it stands between the quotes: backslash, double quote
// and line feed escaped.
std::string escapeLabelValue(std::string_view value);

class MetricsRegistry {
 public:
  struct GaugeSample {
    MetricLabels labels;
    double value = 0;
  };
  using GaugeReader = std::function<std::vector<GaugeSample>()>;

  // Declares a counter family. Each entry of `seed` is a label set shown
  // with 0 before it is first counted, so a rate can start from zero.
  void counter(std::string name, std::string help, std::vector<MetricLabels> seed = {{}});
  // Adds `n` to a counter; an undeclared name is a programming error and is
  // ignored.
  void add(std::string_view name, const MetricLabels& labels = {}, std::uint64_t n = 1);
  // The same for labels written in place (`add(name, {{"route", r}})` comes
  // here): a sample counted before allocates nothing.
  void add(std::string_view name, std::initializer_list<MetricLabelView> labels,
           std::uint64_t n = 1);
  // Declares a counter whose samples someone else keeps, read at each
  // exposition; the reader must only ever return growing values.
  void counterReader(std::string name, std::string help, GaugeReader read);
  // Declares a gauge read at each exposition.
  void gauge(std::string name, std::string help, GaugeReader read);
  // Declares a histogram without labels; `bounds` are the buckets' upper
  // bounds, ascending (the +Inf bucket is implied). Shown from the start
  // with every bucket at 0.
  void histogram(std::string name, std::string help, std::vector<double> bounds);
  // Counts one observation; an undeclared name is ignored, as with add.
  void observe(std::string_view name, double value);

  // The whole exposition.
  std::string render() const;

 private:
  enum class Kind { Counter, Gauge, Histogram };
  // The order of std::vector's own <, also between label sets held as views.
  struct LabelsLess {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            std::string_view xf = x.first;
            std::string_view yf = y.first;
            if (xf != yf) return xf < yf;
            return std::string_view(x.second) < std::string_view(y.second);
          });
    }
  };
  struct Family {
    std::string name;
    std::string help;
    Kind kind = Kind::Counter;
    std::map<MetricLabels, std::uint64_t, LabelsLess> counts;
    // The sample counted last, looked at before the map: a service counts
    // the same route and status many times over. Entries are never erased,
    // so it stays valid; a copy of the family starts without one.
    struct LastCounted {
      std::map<MetricLabels, std::uint64_t, LabelsLess>::iterator at{};
      bool set = false;
      LastCounted() = default;
      LastCounted(const LastCounted&) {}
      LastCounted& operator=(const LastCounted&) {
        set = false;
        return *this;
      }
    } last;
    GaugeReader read;
    // Histograms: per-bucket (not cumulative) counts, the last one for +Inf.
    std::vector<double> bounds;
    std::vector<std::uint64_t> buckets;
    double sum = 0;
  };
  mutable Mutex mu_;
  std::vector<Family> families_ GUARDED_BY(mu_);  // declaration order

  Family* counterLocked(std::string_view name) REQUIRES(mu_);
};

}  // namespace tolvo::platform
