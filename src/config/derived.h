// A value derived from the record that holds it, made once on first use and
// then shared by every reader on any thread.
#pragma once

#include <atomic>
#include <memory>

namespace brimfetch::config {

// The holding record must not change after the first Get; a copy or an
// assignment starts without the value, so a copy that is then changed never
// reads data derived from its original.
template <typename T>
class Derived {
 public:
  Derived() = default;
  Derived(const Derived&) noexcept {}
  Derived& operator=(const Derived&) noexcept {
    value_.store(nullptr);
    return *this;
  }

  // The value, made by `make()` (a shared_ptr<const T>) on the first call.
  // Threads that race on the first call may each make one; all get the same.
  template <typename Make>
  std::shared_ptr<const T> Get(Make&& make) const {
    auto v = value_.load();
    if (v) return v;
    std::shared_ptr<const T> made = make();
    if (value_.compare_exchange_strong(v, made)) return made;
    return v;  // another thread's value, which compare_exchange loaded
  }

 private:
  mutable std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace brimfetch::config
