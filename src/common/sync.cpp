#include "common/sync.h"

namespace brimfetch::common {

bool SleepFor(std::chrono::nanoseconds d, const std::stop_token& token) {
  using Steady = std::chrono::steady_clock;
  if (d <= std::chrono::nanoseconds::zero()) return !token.stop_requested();
  return !WaitStopped(token, DeadlineAfter(Steady::now(), d));
}

std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto since = now.time_since_epoch();
  if (d > Clock::duration::zero() && since > Clock::duration::max() - d) return std::nullopt;
  if (d < Clock::duration::zero() && since < Clock::duration::min() - d) return Clock::time_point::min();
  return now + d;
}

bool Semaphore::Acquire(const std::stop_token& token) {
  MutexLock lock(mu_);
  if (!cv_.wait(lock, token, [&]() REQUIRES(mu_) { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  {
    MutexLock lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace brimfetch::common
