/*
 * Sleeps, descriptor waits and semaphore acquires that a stop token can cut short. SleepFor turns
 * its span into a deadline with DeadlineAfter and blocks in WaitStopped. DescriptorWait turns a
 * stop into an eventfd write that wakes poll, while Semaphore waits on its condition variable with
 * the token.
 */
#include "common/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
  // Subtracting d from the limit keeps the check itself from overflowing: with since at max - 5, a
  // d of 5 gives max and 6 gives nullopt.
  if (d > Clock::duration::zero() && since > Clock::duration::max() - d) return std::nullopt;
  if (d < Clock::duration::zero() && since < Clock::duration::min() - d) return Clock::time_point::min();
  return now + d;
}

Result<DescriptorWait> DescriptorWait::Create() {
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.Valid()) return Fail(Error::FromErrno(errno, "eventfd"));
  return DescriptorWait(std::move(wake));
}

Result<DescriptorWait::Outcome> DescriptorWait::Wait(int fd, const std::stop_token& stop, short* revents) {
  const int wake = wake_.Get();
  // Runs at once when the token has already stopped, so poll returns at once too.
  std::stop_callback wakeUp(stop, [wake] {
    const uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    if (fds[1].revents != 0) {
      // A count left by an earlier token's stop is drained and ignored.
      uint64_t count;
      // An undrained count would make poll return at once again and the loop spin. The descriptor
      // is non-blocking, so an empty one cannot hang this read.
      while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    // Asked before looking at fd, so a stop wins over readiness.
    if (stop.stop_requested()) return Outcome::kStopped;
    if (fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return Outcome::kReady;
    }
  }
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
  // One freed slot serves one waiter, so waking one is enough.
  cv_.notify_one();
}

}  // namespace brimfetch::common
