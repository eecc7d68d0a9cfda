// A value derived from the record that holds it, made once on first use and
// then shared by every reader on any thread.
#pragma once

#include <memory>

#include "common/mutex.h"

namespace brimfetch::config {

// The holding record must not change after the first Get; a copy or an
// assignment starts without the value, so a copy that is then changed never
// reads data derived from its original.
//
// A mutex rather than std::atomic<std::shared_ptr>: this standard library's
// atomic shared_ptr locks with a bit of its own that race detectors cannot
// see, and the lock is taken once per resolver, far from any hot loop.
template <typename T>
class Derived {
 public:
  Derived() = default;
  Derived(const Derived&) noexcept {}
  Derived& operator=(const Derived&) noexcept {
    common::MutexLock lock(mu_);
    value_.reset();
    return *this;
  }

  // The value, made by `make()` (a shared_ptr<const T>) on the first call.
  // Threads that race on the first call may each make one, outside the lock;
  // all get the first one stored.
  template <typename Make>
  std::shared_ptr<const T> Get(Make&& make) const {
    {
      common::MutexLock lock(mu_);
      if (value_) return value_;
    }
    std::shared_ptr<const T> made = make();
    common::MutexLock lock(mu_);
    if (!value_) value_ = std::move(made);
    return value_;
  }

 private:
  mutable common::Mutex mu_;
  mutable std::shared_ptr<const T> value_ GUARDED_BY(mu_);
};

}  // namespace brimfetch::config
