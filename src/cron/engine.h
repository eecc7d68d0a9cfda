// The cron engine: a set of entries (schedule + callbacks) and, while started,
// one run thread that sleeps until the earliest next firing and hands each due
// firing to a small, fixed set of firing threads. It writes nothing to the log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "cron/schedule.h"
#include "cron/zone.h"

namespace brimfetch::cron {

// Where the engine reads the present time and how its run thread sleeps.
// Implementations must be safe to call from several threads.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Time Now() const = 0;
  // Blocks until Now() reaches `deadline` (no deadline: indefinitely) or
  // `wake` is stopped. May return early; the caller looks at Now() again.
  virtual void SleepUntil(std::optional<Time> deadline, std::stop_token wake) = 0;
};

// The system clock; sleeps make no wake-ups before their deadline.
std::shared_ptr<TimeSource> SystemTimeSource();

// Runs firings on at most `limit` threads, started when a firing finds none
// free and kept until Close; firings beyond them wait, in the order given.
// However many firings are due at once, the threads stay bounded. The owner
// closes it (the destructor does too), which joins every thread.
class FiringThreads {
 public:
  static constexpr size_t kDefaultLimit = 8;

  explicit FiringThreads(size_t limit = kDefaultLimit);
  ~FiringThreads();
  FiringThreads(const FiringThreads&) = delete;
  FiringThreads& operator=(const FiringThreads&) = delete;

  // Queues `run`; `done` follows it on the same thread, or replaces it when
  // `drop` has stopped before a thread took the firing (or Close dropped it).
  // An error, with neither called, when no thread exists to run it and none
  // could be started, or after Close.
  common::Status Post(std::function<void()> run, std::function<void()> done, std::stop_token drop)
      EXCLUDES(mu_);

  // Drops the firings not taken yet, waits for those running and joins every
  // thread. Later posts fail.
  void Close() EXCLUDES(mu_);

  // Waits until no firing is waiting or running, at most `bound`; false when
  // the bound passed first. For owners that need every firing so far to have ended.
  bool WaitIdle(std::chrono::nanoseconds bound) EXCLUDES(mu_);

  // Threads started so far.
  size_t Threads() const EXCLUDES(mu_);

 private:
  struct Firing {
    std::function<void()> run;
    std::function<void()> done;
    std::stop_token drop;
  };

  void loop() EXCLUDES(mu_);

  const size_t limit_;
  mutable common::Mutex mu_;
  std::condition_variable_any ready_;  // a firing was queued, or Close
  std::condition_variable_any idle_changed_;
  std::deque<Firing> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// What an entry does when it is due.
struct Callbacks {
  // The firing; runs on one of the firing threads and must not throw. `due`
  // is the time the firing fell due, which a firing that waited for a thread
  // starts after.
  std::function<void(Time due)> fire;
  // On the run thread: the entry fell due while its previous firing was still
  // waiting or running, so this firing is skipped. May be empty.
  std::function<void()> skipped;
  // On the run thread: no thread could run the firing, which is lost. May be empty.
  std::function<void(const common::Error&)> failed;
};

// Entries can be added in any state (an entry added while running is
// scheduled from the moment it is seen). Start and Stop may be called from any
// thread. An entry never has two firings at once: one that falls due while
// the previous is still running is skipped and reported.
class Engine {
 public:
  // Stopped, no entries, real clock, the machine's local time zone, firing
  // threads of its own.
  Engine();
  // `local` is the zone for expressions without a zone prefix. `firings` may
  // be shared by several engines, so that their owner keeps firings running
  // (and joins them) beyond the life of an engine; none: threads of its own.
  Engine(std::shared_ptr<TimeSource> clock, TimeZone local, std::shared_ptr<FiringThreads> firings = nullptr);
  // Stops the run thread and joins it. Firings still running are joined when
  // the last owner of the firing threads lets go of them.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Parses `source` at once; on failure returns the parser's error and adds nothing.
  common::Status Add(std::string_view source, Callbacks callbacks) EXCLUDES(mu_);
  common::Status Add(std::string_view source, std::function<void()> fire) EXCLUDES(mu_);
  // Starts the run thread, timing every entry from this moment; no effect when
  // running. An error when the thread cannot be started; the engine stays stopped.
  common::Status Start() EXCLUDES(control_);
  // Hands the stop request to the run thread and returns once it has taken
  // it; no effect when not running. Firings already running are not waited
  // for; those still waiting for a thread are dropped.
  void Stop() EXCLUDES(control_);
  bool Running() const EXCLUDES(control_);
  // The next firing time of each entry, in the order of Add, as the run
  // thread last planned it; nullopt for an entry not planned yet (the engine
  // has not started, or the entry was added since) or never firing again.
  std::vector<std::optional<Time>> NextTimes() const EXCLUDES(mu_);

 private:
  struct Entry {
    Entry(std::shared_ptr<const Schedule> s, Callbacks c) : schedule(std::move(s)), callbacks(std::move(c)) {}
    const std::shared_ptr<const Schedule> schedule;
    const Callbacks callbacks;
    std::atomic<bool> busy{false};  // a firing is waiting for a thread or running
    // Published by the run thread for NextTimes: ticks of Time since the epoch, kNoNext for none.
    std::atomic<Time::rep> next{kNoNext};
    static constexpr Time::rep kNoNext = std::numeric_limits<Time::rep>::min();
  };

  void run(const std::stop_token& stop, Time start) EXCLUDES(mu_);
  void fire(const std::shared_ptr<Entry>& entry, Time due, const std::stop_token& stop);

  const std::shared_ptr<TimeSource> clock_;
  const TimeZone local_;
  const std::shared_ptr<FiringThreads> firings_;

  mutable common::Mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  // Wake-ups of run threads that are asleep.
  std::vector<std::stop_source*> sleeping_ GUARDED_BY(mu_);

  mutable common::Mutex control_;
  std::jthread run_ GUARDED_BY(control_);  // joinable exactly while the engine is running
};

}  // namespace brimfetch::cron
