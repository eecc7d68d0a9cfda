/*
 * Keeps metric values in memory and appends them as text to the caller's string. Family maps label
 * values to numbers, and Histogram keeps one count per bucket. Updates and writes of an object
 * share its mutex, so the values in one write belong to the same moment; names, help and bounds
 * are const and are read without it.
 */
#include "metrics/metrics.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace brimfetch::metrics {
namespace {

void writeHead(std::string& out, const std::string& name, const std::string& help, std::string_view type) {
  // HELP text escapes backslash and line feed only.
  std::string h;
  for (char c : help) {
    if (c == '\\') h += "\\\\";
    else if (c == '\n') h += "\\n";
    else h += c;
  }
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, h, name, type);
}

std::string labelSet(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    s += s.empty() ? "{" : ",";
    // A missing value is written as an empty label, and values beyond the names are dropped.
    s += names[i] + "=\"" + EscapeLabel(i < values.size() ? values[i] : "") + "\"";
  }
  if (!s.empty()) s += "}";
  return s;
}

}  // namespace

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatNumber(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Infinities and NaN have returned by now, and the bound keeps the cast within int64_t: 2.0
  // gives "2", while 0.25 falls through.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

void WriteGauge(std::string& out, const std::string& name, const std::string& help, double v) {
  writeHead(out, name, help, "gauge");
  out += name + " " + FormatNumber(v) + "\n";
}

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}

void Family::Add(const std::vector<std::string>& values, double delta) {
  common::MutexLock lock(mu_);
  // A new series starts at 0, so its first Add stores delta itself.
  series_[values] += delta;
}

void Family::Set(const std::vector<std::string>& values, double v) {
  common::MutexLock lock(mu_);
  series_[values] = v;
}

double Family::Get(const std::vector<std::string>& values) const {
  common::MutexLock lock(mu_);
  auto it = series_.find(values);
  // Looking up with find keeps a read from creating a series that Write would then print.
  return it == series_.end() ? 0 : it->second;
}

void Family::Write(std::string& out) const {
  writeHead(out, name_, help_, type_ == Type::kCounter ? "counter" : "gauge");
  common::MutexLock lock(mu_);
  if (labels_.empty() && series_.empty()) out += name_ + " 0\n";
  for (const auto& [values, v] : series_) out += name_ + labelSet(labels_, values) + " " + FormatNumber(v) + "\n";
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), bounds_(std::move(bounds)) {
  common::MutexLock lock(mu_);
  counts_.assign(bounds_.size() + 1, 0);
}

void Histogram::Observe(double v) {
  // A value equal to a bound belongs to that bucket: with bounds 1 and 5, 1 lands in slot 0 and 6
  // in slot 2, the +Inf one.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  common::MutexLock lock(mu_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

void Histogram::Write(std::string& out) const {
  writeHead(out, name_, help_, "histogram");
  common::MutexLock lock(mu_);
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Stored counts 2, 1, 3 are written as 2, 3, 6, the last equal to count_.
    cumulative += counts_[i];
    const double le = i < bounds_.size() ? bounds_[i] : INFINITY;
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name_, FormatNumber(le), cumulative);
  }
  out += fmt::format("{}_sum {}\n{}_count {}\n", name_, FormatNumber(sum_), name_, count_);
}

}  // namespace brimfetch::metrics
