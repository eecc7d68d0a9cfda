// Automatic retry of failed tasks: the policy a task runs under (its
// mapping's retry block, else the global one), whether a failure is worth
// another run, and how long the task waits before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "journal/journal.h"
#include "process/task.h"

namespace brimfetch::queue {

inline constexpr std::chrono::seconds kDefaultBackoff{30};
inline constexpr std::chrono::hours kDefaultMaxBackoff{1};

struct RetryPolicy {
  int64_t attempts = 1;  // runs in all; 1: a failure is final
  std::chrono::nanoseconds backoff = kDefaultBackoff;
  std::chrono::nanoseconds maxBackoff = kDefaultMaxBackoff;
  std::vector<int64_t> permanentExit;
  std::vector<std::string> permanent;
};

// The policy of a written block; a text that does not parse (the checks
// refuse it before the daemon runs) keeps its default.
RetryPolicy PolicyOf(const config::RetryConfig& block);

// The policy `task` runs under in `cfg`: the block of the mapping that gives
// its URL the task's tool, when that block is written, else the global one.
RetryPolicy PolicyFor(const config::Config& cfg, const process::Task& task);

// The first retry setting of `cfg` that is wrong ("retry.backoff",
// "tools.map[1].retry.attempts"), for the checks and the daemon's start.
std::optional<journal::BadSetting> CheckRetry(const config::Config& cfg);

// Whether a failure that exited with `exitStatus` (-1: it did not exit by
// itself) saying `reason` is one the policy never retries.
bool IsPermanent(const RetryPolicy& policy, int exitStatus, std::string_view reason);

// The wait before the run that follows failed run `n` (1 for the first):
// backoff × 2^(n−1), at most maxBackoff, plus `jitter` (in [0, 1)) times a
// tenth of that. Never less than the capped doubling.
std::chrono::nanoseconds RetryWait(int64_t n, std::chrono::nanoseconds backoff, std::chrono::nanoseconds maxBackoff,
                                   double jitter);
// The same with a random jitter.
std::chrono::nanoseconds RetryWait(int64_t n, const RetryPolicy& policy);

// A wait as the log shows it: "200ms", "30s", "1m30s", "1h0m0s".
std::string WaitText(std::chrono::nanoseconds wait);

}  // namespace brimfetch::queue
