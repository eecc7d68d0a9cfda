// A TimeSource for tests: time stands still until the test moves it, and the
// test can wait until a thread sleeps with a given deadline, which shows what
// next firing time the engine computed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/mutex.h"
#include "cron/engine.h"

namespace brimfetch::cron {

class FakeTimeSource final : public TimeSource {
 public:
  explicit FakeTimeSource(Time start) : now_(start) {}

  Time Now() const override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return now_;
  }

  void SleepUntil(std::optional<Time> deadline, std::stop_token wake) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    sleepers_.push_back(deadline);
    changed_.notify_all();
    changed_.wait(lock, wake, [&]() REQUIRES(mu_) { return deadline && now_ >= *deadline; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), deadline));
    changed_.notify_all();
  }

  void Set(Time t) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    now_ = t;
    changed_.notify_all();
  }
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    now_ += d;
    changed_.notify_all();
  }

  // True once some thread sleeps with exactly `deadline` (nullopt: without
  // one); false if that does not happen within `bound`.
  bool AwaitSleeper(std::optional<Time> deadline, std::chrono::seconds bound = std::chrono::seconds(30))
      EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return changed_.wait_for(lock, bound, [&]() REQUIRES(mu_) {
      return std::find(sleepers_.begin(), sleepers_.end(), deadline) != sleepers_.end();
    });
  }

  size_t Sleepers() const EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return sleepers_.size();
  }

 private:
  mutable common::Mutex mu_;
  std::condition_variable_any changed_;
  Time now_ GUARDED_BY(mu_);
  std::vector<std::optional<Time>> sleepers_ GUARDED_BY(mu_);
};

}  // namespace brimfetch::cron
