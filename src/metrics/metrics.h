// Counters, gauges and histograms written in the Prometheus text exposition
// format (version 0.0.4). Each metric is safe to update from any thread;
// updates take a short lock and never block otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace brimfetch::metrics {

// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as written between the double quotes: backslash, double
// quote and line feed escaped.
std::string EscapeLabel(std::string_view value);

// A number as the format writes it: integers without a fraction, "+Inf".
std::string FormatNumber(double v);

// A gauge without labels, with its HELP and TYPE lines: for values read at
// the moment of writing.
void WriteGauge(std::string& out, const std::string& name, const std::string& help, double v);

// Counters or gauges of one name, one series per combination of label values.
class Family {
 public:
  enum class Type { kCounter, kGauge };

  Family(std::string name, std::string help, Type type, std::vector<std::string> labels);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // `values` holds one value per label name, in their order.
  void Add(const std::vector<std::string>& values, double delta = 1) EXCLUDES(mu_);
  void Set(const std::vector<std::string>& values, double v) EXCLUDES(mu_);
  double Get(const std::vector<std::string>& values) const EXCLUDES(mu_);
  // HELP, TYPE and one line per series (a family without labels always has one).
  void Write(std::string& out) const EXCLUDES(mu_);

 private:
  const std::string name_, help_;
  const Type type_;
  const std::vector<std::string> labels_;
  mutable common::Mutex mu_;
  std::map<std::vector<std::string>, double> series_ GUARDED_BY(mu_);
};

// Observations counted into fixed cumulative buckets, with their sum and count.
class Histogram {
 public:
  // `bounds` ascending; the +Inf bucket is added.
  Histogram(std::string name, std::string help, std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v) EXCLUDES(mu_);
  void Write(std::string& out) const EXCLUDES(mu_);

 private:
  const std::string name_, help_;
  const std::vector<double> bounds_;
  mutable common::Mutex mu_;
  std::vector<uint64_t> counts_ GUARDED_BY(mu_);  // per bucket, not cumulative; last one is +Inf
  double sum_ GUARDED_BY(mu_) = 0;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace brimfetch::metrics
