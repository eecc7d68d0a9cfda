// Concurrency building blocks shared by the one-shot batch and the daemon.
// Cancellation is always a std::stop_token; every wait here also ends when
// its token is stopped, and none of them polls.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/mutex.h"

namespace brimfetch::common {

// A cancellation signal that may be derived from a parent: it fires when
// Cancel() is called or when the parent fires. Not copyable or movable, since
// the link to the parent refers to it.
class Canceller {
 public:
  Canceller() = default;
  explicit Canceller(const std::stop_token& parent)
      : link_(std::in_place, parent, Forward{&source_}) {}
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> link_;
};

// Blocks until `token` stops or, when one is given, until `deadline` has
// passed on its clock. Nothing but the stop or the deadline ends the wait.
// True when the token has stopped.
template <typename Clock, typename Duration>
bool WaitStopped(const std::stop_token& token,
                 const std::optional<std::chrono::time_point<Clock, Duration>>& deadline) {
  Mutex mu;
  std::condition_variable_any cv;  // only the stop token ever notifies it
  MutexLock lock(mu);
  auto never = [] { return false; };
  if (deadline) {
    cv.wait_until(lock, token, *deadline, never);
  } else {
    cv.wait(lock, token, never);
  }
  return token.stop_requested();
}

// Blocks until `token` stops.
inline void WaitStopped(const std::stop_token& token) {
  WaitStopped<std::chrono::steady_clock, std::chrono::steady_clock::duration>(token, std::nullopt);
}

// Starts a thread (std::thread or std::jthread) running `fn`. When the system
// refuses one, an error "<what>: <cause>" instead of an exception.
template <typename Thread = std::thread, typename F>
Result<Thread> StartThread(std::string_view what, F&& fn) {
  try {
    return Thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(Error::FromErrno(e.code().value(), what));
  }
}

// Waits for `d` or until `token` stops; returns false if stopped first. A
// span too long for the clock waits until the stop alone.
bool SleepFor(std::chrono::nanoseconds d, const std::stop_token& token);

// `now + d`, or nullopt when that lies beyond the clock's range (the sum
// would overflow): such a deadline never comes.
std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::nanoseconds d);

// Waits for a descriptor to become readable or for a stop token to stop,
// whichever comes first, sleeping in poll on the descriptor and an eventfd
// that the token's stop writes. Made once and reused by one thread at a time.
class DescriptorWait {
 public:
  enum class Outcome { kReady, kStopped };

  // The error reads "eventfd: ..." when the system has no descriptor to spare.
  static Result<DescriptorWait> Create();

  // kReady when `fd` is readable, hung up or in error (`revents`, when given,
  // gets poll's flags for it); kStopped once `stop` has stopped, which wins
  // when both hold. An error only when poll itself fails.
  Result<Outcome> Wait(int fd, const std::stop_token& stop, short* revents = nullptr);

 private:
  explicit DescriptorWait(UniqueFd wake) : wake_(std::move(wake)) {}
  UniqueFd wake_;
};

// First-in-first-out queue with a fixed capacity that can be closed. A closed
// queue refuses new items but still hands out the ones it holds.
template <typename T>
class BoundedQueue {
 public:
  enum class PushResult { kPushed, kClosed, kCancelled };

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while the queue is full. `item` is moved from only when it is
  // pushed: a refused item stays with its caller, who may offer it elsewhere.
  PushResult Push(T&& item, const std::stop_token& token = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool ready = not_full_.wait(lock, token, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    if (!ready) return PushResult::kCancelled;
    if (closed_) return PushResult::kClosed;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return PushResult::kPushed;
  }
  PushResult Push(const T& item, const std::stop_token& token = {}) EXCLUDES(mu_) {
    T copy(item);
    return Push(std::move(copy), token);
  }

  // Blocks until an item is there; nullopt once the queue is closed and
  // empty, or when `token` stops first.
  std::optional<T> Pop(const std::stop_token& token = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool ready = not_empty_.wait(lock, token, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (!ready || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Closes the queue and hands back what it still held, in order: nothing
  // more is popped or pushed afterwards.
  std::deque<T> CloseAndTake() EXCLUDES(mu_) {
    std::deque<T> left;
    {
      MutexLock lock(mu_);
      closed_ = true;
      left.swap(items_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    return left;
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A BoundedQueue whose items carry a priority: Pop hands out the highest
// priority first, and items of one priority in the order they came. The
// bound counts every item whatever its priority. A queue whose items all
// share one priority behaves, and costs, like a BoundedQueue.
template <typename T>
class BoundedPriorityQueue {
 public:
  using PushResult = typename BoundedQueue<T>::PushResult;

  explicit BoundedPriorityQueue(size_t capacity) : capacity_(capacity) { lanes_.emplace_back(); }
  BoundedPriorityQueue(const BoundedPriorityQueue&) = delete;
  BoundedPriorityQueue& operator=(const BoundedPriorityQueue&) = delete;

  // Blocks while the queue is full. `item` is moved from only when it is
  // pushed: a refused item stays with its caller.
  PushResult Push(T&& item, int64_t priority, const std::stop_token& token = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool ready = not_full_.wait(lock, token, [&]() REQUIRES(mu_) { return closed_ || size_ < capacity_; });
    if (!ready) return PushResult::kCancelled;
    if (closed_) return PushResult::kClosed;
    laneFor(priority).items.push_back(std::move(item));
    ++size_;
    lock.unlock();
    not_empty_.notify_one();
    return PushResult::kPushed;
  }

  // Blocks until an item is there; nullopt once the queue is closed and
  // empty, or when `token` stops first.
  std::optional<T> Pop(const std::stop_token& token = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool ready = not_empty_.wait(lock, token, [&]() REQUIRES(mu_) { return closed_ || size_ != 0; });
    if (!ready || size_ == 0) return std::nullopt;
    std::deque<T>& first = lanes_.back().items;
    T item = std::move(first.front());
    first.pop_front();
    --size_;
    if (first.empty() && lanes_.size() > 1) lanes_.pop_back();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Closes the queue and hands back what it still held, in the order Pop
  // would have given it.
  std::deque<T> CloseAndTake() EXCLUDES(mu_) {
    std::deque<T> left;
    {
      MutexLock lock(mu_);
      closed_ = true;
      for (auto lane = lanes_.rbegin(); lane != lanes_.rend(); ++lane) {
        for (T& item : lane->items) left.push_back(std::move(item));
      }
      lanes_.clear();
      lanes_.emplace_back();
      size_ = 0;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    return left;
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return size_;
  }

 private:
  struct Lane {
    int64_t priority = 0;
    std::deque<T> items;
  };

  Lane& laneFor(int64_t priority) REQUIRES(mu_) {
    // The common case: the priority of the lane served first, which is the
    // only lane while every item has the same priority.
    Lane& top = lanes_.back();
    if (top.priority == priority) return top;
    if (size_ == 0) {  // the one lane is empty: it takes the new priority
      top.priority = priority;
      return top;
    }
    auto at = std::lower_bound(lanes_.begin(), lanes_.end(), priority,
                               [](const Lane& l, int64_t p) { return l.priority < p; });
    if (at != lanes_.end() && at->priority == priority) return *at;
    return *lanes_.insert(at, Lane{priority, {}});
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  // By ascending priority; the last is served first. Every lane holds items,
  // except the one lane of an empty queue, kept so that its storage stays.
  std::vector<Lane> lanes_ GUARDED_BY(mu_);
  size_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Counting semaphore whose Acquire also ends when a token stops.
class Semaphore {
 public:
  explicit Semaphore(long slots) : free_(slots) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // True when a slot was taken, false when `token` stopped first.
  bool Acquire(const std::stop_token& token) EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  long free_ GUARDED_BY(mu_);
};

// A held slot of a Semaphore, given back when destroyed. Empty when no slot
// was taken (nothing to wait for, or the wait was stopped).
class SemaphoreSlot {
 public:
  SemaphoreSlot() = default;
  explicit SemaphoreSlot(Semaphore* sem) : sem_(sem) {}
  SemaphoreSlot(SemaphoreSlot&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  SemaphoreSlot& operator=(SemaphoreSlot&&) = delete;
  ~SemaphoreSlot() {
    if (sem_ != nullptr) sem_->Release();
  }
  bool held() const { return sem_ != nullptr; }

 private:
  Semaphore* sem_ = nullptr;
};

}  // namespace brimfetch::common
