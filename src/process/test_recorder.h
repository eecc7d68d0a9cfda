// Test support for the pool and the daemon: an Execute stand-in that records
// every call and can hold chosen tasks until the test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "process/pool.h"
#include "process/task.h"

namespace brimfetch::process::testsupport {

using Clock = std::chrono::steady_clock;
// Bound for every wait on another thread; reaching it means the test failed.
inline constexpr auto kBound = std::chrono::seconds(30);

struct Call {
  process::Task task;
  bool stopped = false;  // the pool signal had fired when the call began
  Clock::time_point start;
  std::optional<Clock::time_point> end;
};

class Recorder {
 public:
  // Calls for these URLs fail with "boom <url>".
  void FailOn(std::string url) {
    common::MutexLock lock(mu_);
    failing_.insert(std::move(url));
  }

  // The call for `url` waits until Open(url). Not ended by the pool signal,
  // so a test decides exactly when a held task ends.
  void Hold(std::string url) {
    common::MutexLock lock(mu_);
    held_.insert(std::move(url));
  }
  void Open(const std::string& url) {
    {
      common::MutexLock lock(mu_);
      held_.erase(url);
    }
    cv_.notify_all();
  }

  ExecuteFn Fn() {
    return [this](const std::stop_token& token, const process::Task& task) -> common::Status {
      common::MutexLock lock(mu_);
      const size_t index = calls_.size();
      calls_.push_back(Call{task, token.stop_requested(), Clock::now(), std::nullopt});
      cv_.notify_all();
      // Bounded so a failing test cannot hang its worker forever.
      cv_.wait_for(lock, kBound, [&]() REQUIRES(mu_) { return held_.count(task.URL) == 0; });
      calls_[index].end = Clock::now();
      cv_.notify_all();
      if (failing_.count(task.URL) != 0) return common::Fail("boom " + task.URL);
      return {};
    };
  }

  // Waits until the call for `url` has begun; false after the bound.
  bool WaitStarted(const std::string& url) {
    common::MutexLock lock(mu_);
    return cv_.wait_for(lock, kBound, [&]() REQUIRES(mu_) { return find(url) != nullptr; });
  }

  // Waits until `url` has been called at least `n` times; false after the bound.
  bool WaitCalls(const std::string& url, size_t n) {
    common::MutexLock lock(mu_);
    return cv_.wait_for(lock, kBound, [&]() REQUIRES(mu_) {
      size_t count = 0;
      for (const Call& c : calls_) count += c.task.URL == url ? 1 : 0;
      return count >= n;
    });
  }

  std::vector<Call> Calls() const {
    common::MutexLock lock(mu_);
    return calls_;
  }

  std::optional<Call> CallFor(const std::string& url) const {
    common::MutexLock lock(mu_);
    const Call* c = find(url);
    return c != nullptr ? std::optional<Call>(*c) : std::nullopt;
  }

  std::vector<std::string> Urls() const {
    common::MutexLock lock(mu_);
    std::vector<std::string> urls;
    for (const Call& c : calls_) urls.push_back(c.task.URL);
    return urls;
  }

 private:
  const Call* find(const std::string& url) const REQUIRES(mu_) {
    for (const Call& c : calls_)
      if (c.task.URL == url) return &c;
    return nullptr;
  }

  mutable common::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::set<std::string> held_ GUARDED_BY(mu_);
  std::set<std::string> failing_ GUARDED_BY(mu_);
};

// A one-shot event another thread can wait for with a bound.
class Event {
 public:
  // Notifies under the lock, so a waiter may destroy the event as soon as
  // its Wait returns.
  void Set() {
    common::MutexLock lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    common::MutexLock lock(mu_);
    return set_;
  }
  bool Wait() {
    common::MutexLock lock(mu_);
    return cv_.wait_for(lock, kBound, [&]() REQUIRES(mu_) { return set_; });
  }

 private:
  mutable common::Mutex mu_;
  std::condition_variable_any cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

inline process::Task MakeTask(std::string url, std::string tool,
                              std::chrono::nanoseconds delay = std::chrono::nanoseconds::zero()) {
  process::Task t;
  t.URL = std::move(url);
  t.Tool = std::move(tool);
  t.Delay = delay;
  return t;
}

}  // namespace brimfetch::process::testsupport
