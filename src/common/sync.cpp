#include "common/sync.h"

namespace brimfetch::common {

bool SleepFor(std::chrono::nanoseconds d, const std::stop_token& token) {
  using Steady = std::chrono::steady_clock;
  if (d <= std::chrono::nanoseconds::zero()) return !token.stop_requested();
  const Steady::time_point now = Steady::now();
  // now + d would overflow for spans of some 290 years; none of them ends.
  std::optional<Steady::time_point> deadline;
  if (d < Steady::time_point::max() - now) deadline = now + std::chrono::duration_cast<Steady::duration>(d);
  return !WaitStopped(token, deadline);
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
