// The texts of the pacing keys (rate, timeout, min_free, window) read into
// values, and what a task of a given URL gets of them. The load checks the
// texts with the Check functions, so whoever reads a loaded configuration
// meets only texts that parse.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "config/config.h"
#include "cron/zone.h"

namespace brimfetch::config {

// rate: at most `count` starts per `per`.
struct Rate {
  int64_t count = 0;
  std::chrono::nanoseconds per{0};
  // The spacing of evenly paced starts.
  std::chrono::nanoseconds Interval() const { return per / count; }
};

// "10/1m", "1/30s", "100/h": a positive count, "/", a duration or a bare
// unit (s, m, h, d).
common::Result<Rate> ParseRate(std::string_view text);
// rate_scope: whose starts a site's rate counts.
enum class RateScope {
  kDaemon,   // this daemon's alone
  kCluster,  // every daemon's sharing the queue (queue.redis)
};
// "cluster" or "daemon".
common::Result<RateScope> ParseRateScope(std::string_view text);
// The scope of a site's rate: its mapping's rate_scope, else the top
// level's, else cluster when the queue is shared. Without a shared queue
// there is no cluster to count, so every rate is the daemon's.
RateScope RateScopeOf(const PacingConfig& own, const PacingConfig& global, bool sharedQueue);
const char* RateScopeName(RateScope scope);

// "5GiB", "500MB", "1.5TiB", "4096": bytes, with the units of 1000 (kB, MB,
// GB, TB) and of 1024 (KiB, MiB, GiB, TiB).
common::Result<uint64_t> ParseSize(std::string_view text);
// A positive duration such as "2h" or "90m".
common::Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

// window: the minutes of the day from `start` up to `end` (wrapping past
// midnight when end < start), in `zone`.
struct Window {
  int start = 0;  // minutes after midnight
  int end = 0;
  std::string zoneName;  // empty: the machine's zone
  bool operator==(const Window&) const = default;
};
// "01:00-07:00", or "TZ=Europe/Berlin 01:00-07:00" (CRON_TZ= too).
common::Result<Window> ParseWindow(std::string_view text);

// For the decoder: the error of parse `Parse` (ParseRate, ParseSize...), or none.
template <auto Parse>
common::Status CheckOf(std::string_view text) {
  if (auto r = Parse(text); !r) return common::Fail(std::move(r.error()));
  return {};
}

// A size as the log shows it: "1.2GiB", "512MiB", "900B".
std::string SizeText(uint64_t bytes);

}  // namespace brimfetch::config
