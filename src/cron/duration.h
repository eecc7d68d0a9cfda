// Duration texts such as "1h30m", "1.5h" or "-500ms": an optional sign, then
// one or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h); a lone "0" is also accepted. No blanks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brimfetch::cron {

// The exact span written in `text`, or an error such as
// `time: invalid duration "1x h"` when it does not follow the grammar above
// or does not fit in 64-bit nanoseconds.
common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A span as the log shows it, to the nearest second from one second on:
// "200ms", "30s", "1m30s", "2h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace brimfetch::cron
