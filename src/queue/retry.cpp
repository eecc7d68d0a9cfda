/*
 * Turns the configuration's retry settings into a policy, then tells from that policy whether a
 * failure is final and how long the next run waits. CheckRetry reports the bad durations that
 * PolicyOf would quietly replace with defaults; both judge them through the same parser, so they
 * agree on what is valid. Nothing here keeps state except one random generator per thread.
 */
#include "queue/retry.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "common/quote.h"
#include "cron/duration.h"
#include "urls/resolve.h"

namespace brimfetch::queue {
namespace {

// Beyond this no run waits: a retry a century out is a mistake, and the
// doubling must not overflow.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);

// Unparsable text, zero, negative values and waits over 365 days all come back as nullopt, so
// callers cannot tell them apart; exactly 365 days still passes.
std::optional<std::chrono::nanoseconds> parsed(const std::string& text) {
  common::Result<std::chrono::nanoseconds> d = cron::ParseDuration(text);
  if (!d || d->count() <= 0 || *d > kLongestWait) return std::nullopt;
  return *d;
}

}  // namespace

RetryPolicy PolicyOf(const config::RetryConfig& block) {
  RetryPolicy p;
  // Zero and negative counts become 1, a single run with no retry.
  p.attempts = std::max<int64_t>(block.Attempts, 1);
  if (!block.Backoff.empty()) p.backoff = parsed(block.Backoff).value_or(p.backoff);
  if (!block.MaxBackoff.empty()) p.maxBackoff = parsed(block.MaxBackoff).value_or(p.maxBackoff);
  p.permanentExit = block.PermanentExit;
  for (const std::string& t : block.Permanent) {
    // An empty text is found in every string, so keeping one would make each failure permanent.
    if (!t.empty()) p.permanent.push_back(t);
  }
  return p;
}

RetryPolicy PolicyFor(const config::Config& cfg, const process::Task& task) {
  const urls::Resolution match = urls::Resolver(cfg).Resolve(task.URL);
  // A mapping's block replaces the global one whole: keys it leaves out take the built-in
  // defaults, not the global values.
  if (match.retry != nullptr && match.retry->Set && match.tool == task.Tool) return PolicyOf(*match.retry);
  return PolicyOf(cfg.Retry);
}

std::optional<journal::BadSetting> CheckRetry(const config::Config& cfg) {
  auto check = [](const config::RetryConfig& r, const std::string& at) -> std::optional<journal::BadSetting> {
    if (!r.Set) return std::nullopt;
    if (r.Attempts < 0) {
      return journal::BadSetting{at + ".attempts",
                                 common::Error(fmt::format("{}.attempts {} is negative: write 1 for no retry", at,
                                                           r.Attempts))};
    }
    for (const auto& [key, text] : {std::pair<const char*, const std::string&>{"backoff", r.Backoff},
                                    std::pair<const char*, const std::string&>{"max_backoff", r.MaxBackoff}}) {
      // An empty text counts as a key left out, which is valid.
      if (!text.empty() && !parsed(text)) {
        return journal::BadSetting{
            at + "." + key, common::Error(fmt::format("invalid {}.{} {}; write a positive duration such as 30s or 1h",
                                                      at, key, common::Quote(text)))};
      }
    }
    return std::nullopt;
  };
  if (auto bad = check(cfg.Retry, "retry")) return bad;
  for (size_t i = 0; i < cfg.Tools.Map.size(); ++i) {
    if (auto bad = check(cfg.Tools.Map[i].Retry, fmt::format("tools.map[{}].retry", i))) return bad;
  }
  return std::nullopt;
}

bool IsPermanent(const RetryPolicy& policy, int exitStatus, std::string_view reason) {
  // The guard keeps a -1 listed in permanentExit from matching a run that did not exit by itself.
  if (exitStatus >= 0 &&
      std::find(policy.permanentExit.begin(), policy.permanentExit.end(), exitStatus) != policy.permanentExit.end()) {
    return true;
  }
  return std::any_of(policy.permanent.begin(), policy.permanent.end(),
                     [reason](const std::string& t) { return reason.find(t) != std::string_view::npos; });
}

std::chrono::nanoseconds RetryWait(int64_t n, std::chrono::nanoseconds backoff, std::chrono::nanoseconds maxBackoff,
                                   double jitter) {
  // Raising a negative maxBackoff to zero keeps the clamp below valid: its lower bound must not
  // exceed its upper one.
  const std::chrono::nanoseconds cap = std::min(std::max(maxBackoff, std::chrono::nanoseconds(0)), kLongestWait);
  std::chrono::nanoseconds wait = std::clamp(backoff, std::chrono::nanoseconds(0), cap);
  // Doubling stops at the cap, so it never overflows.
  for (int64_t i = 1; i < n && wait < cap; ++i) wait = std::min(wait * 2, cap);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // Jitter comes after the cap, so the result may pass maxBackoff: 3600s with jitter 1.0 gives
  // 3960s.
  return wait + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * 0.1 * jitter));
}

std::chrono::nanoseconds RetryWait(int64_t n, const RetryPolicy& policy) {
  // A generator per thread, seeded at its first use, needs no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return RetryWait(n, policy.backoff, policy.maxBackoff, std::uniform_real_distribution<double>(0.0, 1.0)(random));
}

std::string WaitText(std::chrono::nanoseconds wait) { return cron::DurationText(wait); }

}  // namespace brimfetch::queue
