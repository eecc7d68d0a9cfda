/*
 * Turns the short texts of the pacing keys into numbers, durations and minutes of the day, and
 * byte counts back into text. Each parser returns a complete value or fails with an
 * invalid-argument error that quotes the text it was given. The forms a duration or a time zone
 * may take are decided in cron; the code here splits the text around them and checks the range of
 * what comes back. RateScopeOf chooses between two texts before it parses one. No state is kept
 * between calls, so the functions can be used in any order.
 */
#include "config/pacing.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/parse.h"
#include "common/quote.h"
#include "cron/duration.h"

namespace brimfetch::config {
namespace {

// Ignores the locale and accepts any char value, whereas std::isdigit is undefined for a negative
// char.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM" → minutes after midnight.
std::optional<int> minuteOfDay(std::string_view t) {
  // The length is tested first so that the fixed positions exist. Both hour digits are required:
  // "1:00" has four characters and fails.
  if (t.size() != 5 || t[2] != ':' || !isDigit(t[0]) || !isDigit(t[1]) || !isDigit(t[3]) || !isDigit(t[4])) {
    return std::nullopt;
  }
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[3] - '0') * 10 + (t[4] - '0');
  // 24:00 ends a window at midnight.
  if (m > 59 || h > 24 || (h == 24 && m != 0)) return std::nullopt;
  // "06:30" gives 390 and "24:00" gives 1440, one past the last minute of the day.
  return h * 60 + m;
}

}  // namespace

common::Result<Rate> ParseRate(std::string_view text) {
  auto bad = [&] {
    return common::Fail(fmt::format("invalid rate {}: write starts per span, such as 10/1m or 1/30s",
                                    common::Quote(text)),
                        common::ErrorKind::kInvalidArgument);
  };
  // The first slash splits the text; a further one stays in the span and is left to ParseDuration
  // to judge.
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const common::Result<int64_t> count = common::ParseInt64(text.substr(0, slash));
  if (!count || *count <= 0) return bad();
  std::string span(text.substr(slash + 1));
  // A bare unit has no number for ParseDuration to read, so it gets a 1: "100/h" becomes 100
  // starts per "1h". A bare day is rewritten below as 24 hours.
  if (span == "s" || span == "m" || span == "h") span = "1" + span;
  if (span == "d") span = "24h";
  const common::Result<std::chrono::nanoseconds> per = cron::ParseDuration(span);
  // A positive count and span are what let Rate::Interval divide by the count and return a usable
  // spacing.
  if (!per || per->count() <= 0) return bad();
  // Starts closer than a millisecond apart are no pacing at all.
  if (*per / *count < std::chrono::milliseconds(1)) {
    // "1000/1s" is spaced by exactly 1ms and passes; "1000000/1s" comes to 1000ns and ends here.
    return common::Fail(fmt::format("rate {} spaces starts less than 1ms apart", common::Quote(text)),
                        common::ErrorKind::kInvalidArgument);
  }
  return Rate{*count, *per};
}

common::Result<RateScope> ParseRateScope(std::string_view text) {
  if (text == "cluster") return RateScope::kCluster;
  if (text == "daemon") return RateScope::kDaemon;
  return common::Fail(fmt::format("invalid rate_scope {}: write cluster or daemon", common::Quote(text)),
                      common::ErrorKind::kInvalidArgument);
}

RateScope RateScopeOf(const PacingConfig& own, const PacingConfig& global, bool sharedQueue) {
  // Tested before either text is read, so a written "cluster" has no effect on a local queue.
  if (!sharedQueue) return RateScope::kDaemon;
  const std::string& text = !own.RateScope.empty() ? own.RateScope : global.RateScope;
  if (text.empty()) return RateScope::kCluster;
  // The mapping's own text hides the top level's even when it does not parse: the result is then
  // cluster, not the top level's scope.
  return ParseRateScope(text).value_or(RateScope::kCluster);
}

const char* RateScopeName(RateScope scope) { return scope == RateScope::kCluster ? "cluster" : "daemon"; }

common::Result<uint64_t> ParseSize(std::string_view text) {
  auto bad = [&] {
    return common::Fail(fmt::format("invalid size {}: write a number of bytes with a unit, such as 5GiB or 500MB",
                                    common::Quote(text)),
                        common::ErrorKind::kInvalidArgument);
  };
  size_t i = 0;
  while (i < text.size() && (isDigit(text[i]) || text[i] == '.')) ++i;
  const std::string number(text.substr(0, i));
  // The empty test must come first, as front and back need a character. A sign stops the scan at
  // once, so "-5GiB" has an empty number. Without a dot both searches give npos and agree; they
  // differ only when there are two or more.
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      number.find('.') != number.rfind('.')) {
    return bad();
  }
  std::string_view unit = text.substr(i);
  // One blank may stand before the unit, as in "2 MiB"; a second one stays in the unit and matches
  // no name.
  if (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  // Names match by exact case, so "gb" is refused. The empty name makes a bare number a count of
  // bytes.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"", 1.0},       {"B", 1.0},          {"k", 1e3},          {"kB", 1e3},         {"K", 1e3},
      {"KB", 1e3},     {"KiB", 1024.0},     {"M", 1e6},          {"MB", 1e6},         {"MiB", 1048576.0},
      {"G", 1e9},      {"GB", 1e9},         {"GiB", 1073741824.0}, {"T", 1e12},       {"TB", 1e12},
      {"TiB", 1099511627776.0},
  };
  for (const auto& [name, factor] : kUnits) {
    if (name != unit) continue;
    const double bytes = std::strtod(number.c_str(), nullptr) * factor;
    // Converting a double beyond the range of uint64_t is undefined, so the limit sits just under
    // 2^64, about 1.845e19.
    if (!std::isfinite(bytes) || bytes >= 1.8e19) return bad();
    // The fraction of a byte is dropped: "1.5KiB" is 1536, "1.5B" is 1.
    return static_cast<uint64_t>(bytes);
  }
  return bad();
}

common::Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  const common::Result<std::chrono::nanoseconds> d = cron::ParseDuration(text);
  // Refusing zero leaves it free to mean "no limit" in Routes::Limits.
  if (!d || d->count() <= 0) {
    return common::Fail(fmt::format("invalid timeout {}: write a positive duration such as 2h or 90m",
                                    common::Quote(text)),
                        common::ErrorKind::kInvalidArgument);
  }
  return *d;
}

common::Result<Window> ParseWindow(std::string_view text) {
  Window w;
  std::string_view span = text;
  if (span.starts_with("TZ=") || span.starts_with("CRON_TZ=")) {
    const size_t eq = span.find('=');
    const size_t blank = span.find(' ', eq);
    if (blank == std::string_view::npos) {
      return common::Fail(fmt::format("window {} names a time zone but no hours", common::Quote(text)),
                          common::ErrorKind::kInvalidArgument);
    }
    w.zoneName = std::string(span.substr(eq + 1, blank - eq - 1));
    // The zone is loaded only to prove that the name exists; the window keeps the name.
    if (common::Result<cron::TimeZone> zone = cron::TimeZone::Load(w.zoneName); !zone) {
      return common::Fail(fmt::format("window {}: unknown time zone {}", common::Quote(text), common::Quote(w.zoneName)),
                          common::ErrorKind::kInvalidArgument);
    }
    span = span.substr(blank + 1);
    while (span.starts_with(' ')) span.remove_prefix(1);
  }
  // The zone is already cut off here, so a dash in its name cannot be taken for the one between
  // the hours.
  const size_t dash = span.find('-');
  const std::optional<int> start = dash == std::string_view::npos ? std::nullopt : minuteOfDay(span.substr(0, dash));
  // The npos test matters here: npos + 1 wraps to 0, and the whole text would be read as the end.
  const std::optional<int> end = dash == std::string_view::npos ? std::nullopt : minuteOfDay(span.substr(dash + 1));
  if (!start || !end || *start == 24 * 60) {
    return common::Fail(fmt::format("invalid window {}: write the hours it is open, such as 01:00-07:00",
                                    common::Quote(text)),
                        common::ErrorKind::kInvalidArgument);
  }
  // A whole day is written 00:00-24:00, which gives 0 and 1440 and so differs. An end before the
  // start is accepted and wraps past midnight.
  if (*start == *end) {
    return common::Fail(fmt::format("window {} is never open: its start and its end are the same", common::Quote(text)),
                        common::ErrorKind::kInvalidArgument);
  }
  w.start = *start;
  w.end = *end;
  return w;
}

std::string SizeText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{}B", bytes);
  double v = static_cast<double>(bytes) / 1024.0;
  size_t u = 0;
  // Each step divides by 1024 and moves one unit up: 1288490188 bytes pass through 1228.8MiB to
  // 1.2GiB. The bound on u keeps the index inside the table.
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  std::string text = fmt::format("{:.1f}", v);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + kUnits[u];
}

}  // namespace brimfetch::config
