// Schedule strings: five-field cron expressions, the descriptors @yearly,
// @annually, @monthly, @weekly, @daily, @midnight, @hourly and "@every <duration>",
// each optionally behind a "TZ=<zone> " or "CRON_TZ=<zone> " prefix.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "cron/zone.h"

namespace brimfetch::cron {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// A parsed schedule string. Immutable, so one instance may be shared by
// threads freely.
class Schedule {
 public:
  virtual ~Schedule() = default;

  // The first firing strictly after `ref`, or nullopt when there is none:
  // cron expressions and descriptors give the earliest matching wall time
  // (second 0) up to the end of the fifth year after the year of `ref`;
  // "@every" gives `ref` cut down to the whole second plus the delay.
  virtual std::optional<Time> Next(Time ref) const = 0;
};

// Parses `source`; cron expressions without a zone prefix are evaluated in
// `local`, and a prefix's zone is read from local.Database(). The error texts
// are the ones users see in the daemon's log.
common::Result<std::shared_ptr<const Schedule>> Parse(std::string_view source, const TimeZone& local);

// Same, with the machine's local time zone as `env` names it.
common::Result<std::shared_ptr<const Schedule>> Parse(std::string_view source, const common::Env& env);

}  // namespace brimfetch::cron
