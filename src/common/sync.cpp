#include "common/sync.h"

namespace brimfetch::common {

bool SleepFor(std::chrono::nanoseconds d, const std::stop_token& token) {
  if (d <= std::chrono::nanoseconds::zero()) return !token.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies `cv`: the wait ends at the deadline or at the stop.
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

bool Semaphore::Acquire(const std::stop_token& token) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, token, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace brimfetch::common
