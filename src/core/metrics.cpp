/*
 * Counts observations in histogram buckets and renders metric families as Prometheus text.
 * Observing touches one bucket and the sum without a lock; snapshot() later adds the buckets up
 * into the cumulative form that MetricsText::histogram prints. All samples pass through
 * sampleLine, which appends to one growing string, so a family's header must be written before its
 * samples.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velmora {

// The array is sized from bounds_, since the parameter has already been moved from; this relies on
// bounds_ being declared before buckets_.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // The first bound at or above the value; past the last bound is the +Inf bucket.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // With bounds 1 and 5, the value 1 lands in bucket 0, 1.5 in bucket 1 and 7 in bucket 2, the
  // +Inf one.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.upperBounds = bounds_;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Stored buckets 2, 3, 1 become 2, 5, 6.
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count is taken from the buckets read, so it always equals the +Inf bucket.
  s.count = running;
  // The sum is loaded separately, so an observation running at the same time may show in the sum
  // but not in the count, or the reverse.
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace {

// Label values escape backslash, double quote and line feed; help texts backslash and line feed.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string formatMetricValue(double value) {
  // NaN and infinities are handled first because fmt would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void MetricsText::sampleLine(std::string_view name, MetricLabels labels, std::string_view extraLabel,
                             std::string_view extraValue, std::string_view value) {
  out_ += name;
  // Without labels the braces are left out altogether; the extra label, when given, comes last.
  if (labels.size() > 0 || !extraLabel.empty()) {
    out_ += '{';
    bool first = true;
    auto add = [&](std::string_view label, std::string_view v) {
      if (!first) out_ += ',';
      first = false;
      out_ += label;
      out_ += "=\"";
      appendEscaped(out_, v, true);
      out_ += '"';
    };
    for (const auto& [label, v] : labels) add(label, v);
    if (!extraLabel.empty()) add(extraLabel, extraValue);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void MetricsText::sample(std::string_view name, MetricLabels labels, double value) {
  sampleLine(name, labels, {}, {}, formatMetricValue(value));
}

void MetricsText::sample(std::string_view name, MetricLabels labels, uint64_t value) {
  sampleLine(name, labels, {}, {}, std::to_string(value));
}

void MetricsText::histogram(std::string_view name, std::string_view help, const Histogram::Snapshot& h) {
  family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < h.cumulative.size(); ++i) {
    // `cumulative` has one entry more than `upperBounds`, and that last one gets the +Inf label.
    const std::string le = i < h.upperBounds.size() ? formatMetricValue(h.upperBounds[i]) : "+Inf";
    sampleLine(bucket, {}, "le", le, std::to_string(h.cumulative[i]));
  }
  sample(std::string(name) + "_sum", h.sum);
  // The count is a uint64_t, so it takes the integer overload and prints exactly, not by way of a
  // double.
  sample(std::string(name) + "_count", h.count);
}

}  // namespace velmora
