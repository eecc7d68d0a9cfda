// The cron engine: a set of entries (schedule + callback) and, while started,
// one run thread that sleeps until the earliest next firing and starts each
// due callback on a thread of its own. It writes nothing to the log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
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

// Entries can be added in any state (an entry added while running is
// scheduled from the moment it is seen). Start and Stop may be called from any
// thread. Firings run detached from the engine and may outlive it; callbacks
// must not throw.
class Engine {
 public:
  // Stopped, no entries, real clock, the machine's local time zone.
  Engine();
  // `local` is the zone for expressions without a zone prefix.
  explicit Engine(std::shared_ptr<TimeSource> clock, TimeZone local = TimeZone::Local());
  // Stops the run thread and joins it; running firings are left alone.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Parses `source` at once; on failure returns the parser's error and adds nothing.
  common::Status Add(std::string_view source, std::function<void()> callback);
  // Starts the run thread, timing every entry from this moment; no effect when running.
  void Start();
  // Hands the stop request to the run thread and returns once it has taken
  // it; no effect when not running. Firings already started are not waited for.
  void Stop();
  bool Running() const;

 private:
  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    std::shared_ptr<const std::function<void()>> callback;
  };

  void run(const std::stop_token& stop, Time start);

  const std::shared_ptr<TimeSource> clock_;
  const TimeZone local_;

  mutable std::mutex mu_;  // guards: entries_, sleeping_
  std::vector<Entry> entries_;
  std::vector<std::stop_source*> sleeping_;  // wake-ups of run threads that are asleep

  mutable std::mutex control_;  // guards: run_
  std::jthread run_;            // joinable exactly while the engine is running
};

}  // namespace brimfetch::cron
