// Counters, one latency histogram type, and the Prometheus text exposition (format 0.0.4) in
// which the admin API's "/metrics" hands them to a scraper.
//
// The parts that count (the message pipeline, the model gateway, the webhooks, the WhatsApp
// channel) own their counters as members and describe them through a `writeMetrics(MetricsText&)`
// of their own, so no metric lives in a global and a test can build any part alone. Counting is
// one relaxed atomic add: it sits on the message path and orders nothing. A scrape reads each
// value on its own, so the figures of one scrape are not a snapshot taken at a single instant.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// A monotonically increasing count. Thread-safe.
class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// One counter per value of an enum whose values run 0..N-1. Thread-safe.
template <class Enum, size_t N>
class CounterSet {
 public:
  void add(Enum e, uint64_t n = 1) { counters_[static_cast<size_t>(e)].add(n); }
  uint64_t value(Enum e) const { return counters_[static_cast<size_t>(e)].value(); }

 private:
  std::array<Counter, N> counters_;
};

// Observations sorted into buckets by fixed upper bounds, with their count and sum.
// Thread-safe; observe() is a few relaxed atomic operations.
class Histogram {
 public:
  // upperBounds: ascending, finite; the "+Inf" bucket is implied.
  explicit Histogram(std::vector<double> upperBounds);

  void observe(double value);

  struct Snapshot {
    std::vector<double> upperBounds;
    std::vector<uint64_t> cumulative;  // per bound, then the +Inf bucket
    uint64_t count = 0;                // equals the +Inf bucket
    double sum = 0;
  };
  // The buckets as a scraper sees them: each counts the observations at or below its bound.
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // one per bound plus +Inf, not cumulative
  std::atomic<double> sum_{0};
};

// One label of a sample: name and value (the value is escaped on output).
using MetricLabel = std::pair<std::string_view, std::string_view>;
using MetricLabels = std::initializer_list<MetricLabel>;

// Builds a text exposition: families, each opened by its HELP and TYPE lines and followed by its
// samples. Names must be valid metric and label names (they are written as given); label values
// and help texts are escaped.
class MetricsText {
 public:
  // "# HELP <name> <help>" and "# TYPE <name> <type>"; type is counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line. `name` is the family's name or, for a histogram, name + _bucket/_sum/_count.
  void sample(std::string_view name, MetricLabels labels, double value);
  void sample(std::string_view name, MetricLabels labels, uint64_t value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  void sample(std::string_view name, uint64_t value) { sample(name, {}, value); }
  // A whole histogram family: buckets (with "le"), sum and count.
  void histogram(std::string_view name, std::string_view help, const Histogram::Snapshot& h);

  const std::string& text() const { return out_; }

 private:
  void sampleLine(std::string_view name, MetricLabels labels, std::string_view extraLabel,
                  std::string_view extraValue, std::string_view value);

  std::string out_;
};

// A sample value as the format writes it: "+Inf", "-Inf", "NaN", or the shortest decimal that
// reads back as the same double.
std::string formatMetricValue(double value);

// The Content-Type of the text exposition.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace velmora
