// Mutexes whose use clang's -Wthread-safety checks at compile time: data says
// which mutex guards it (GUARDED_BY), functions say which they need held or
// free (REQUIRES, EXCLUDES). Under g++ the annotations are empty and the
// types cost what std::mutex and std::shared_mutex cost.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BRIMFETCH_TSA(x) __attribute__((x))
#else
#define BRIMFETCH_TSA(x)
#endif

#define CAPABILITY(x) BRIMFETCH_TSA(capability(x))
#define SCOPED_CAPABILITY BRIMFETCH_TSA(scoped_lockable)
#define GUARDED_BY(x) BRIMFETCH_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BRIMFETCH_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRIMFETCH_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRIMFETCH_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BRIMFETCH_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BRIMFETCH_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BRIMFETCH_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRIMFETCH_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRIMFETCH_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRIMFETCH_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BRIMFETCH_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRIMFETCH_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRIMFETCH_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRIMFETCH_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) BRIMFETCH_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRIMFETCH_TSA(no_thread_safety_analysis)

namespace brimfetch::common {

// An exclusive mutex. Lock it through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// A read-write mutex: many readers (ReaderMutexLock) or one writer (MutexLock).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a mutex exclusively for its scope. It is also the lock that a
// std::condition_variable_any waits with: the wait releases and retakes it
// through lock() and unlock(), and is held again whenever the wait returns.
template <typename M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicMutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = BasicMutexLock<Mutex>;
using WriterMutexLock = BasicMutexLock<SharedMutex>;

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace brimfetch::common
