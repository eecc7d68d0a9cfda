// Runs the configured jobs at their times: each job becomes one schedule
// string of a cron engine instance, and every firing hands the job to the
// callback given at creation (the daemon's enqueueJob). The scheduler never
// touches URLs, tools or the pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "common/mutex.h"
#include "config/config.h"
#include "cron/engine.h"

namespace brimfetch::daemon {

// How a firing ended. Its name is the job's last outcome in /status and the
// outcome label of the firings counter.
enum class FiringOutcome {
  kOk,
  kInputError,  // the job's input could not be read
  kURLError,    // some URL did not resolve
  kDropped,     // the daemon was stopping
  kMissed,      // the shared queue could not be reached
  kElsewhere,   // another daemon of the cluster ran the firing
};
std::string_view FiringOutcomeName(FiringOutcome outcome);

// Called on a firing thread with a job record of the configuration the
// schedule was built from, its index there and the time the firing fell due
// (it may start later when every firing thread is busy); it may block while
// the download queue is full. Returns the firing's outcome.
using FireFn = std::function<FiringOutcome(const config::Job&, size_t index, cron::Time due)>;

// Told, on the firing thread, of each firing's end: the job's index in its
// configuration and the name of the outcome FireFn returned.
using FiredFn = std::function<void(size_t job, const std::string& outcome)>;

// One scheduled job as the status page shows it.
struct JobStatus {
  size_t index = 0;      // in the configuration's job list
  std::string schedule;  // the schedule string handed to the engine
  std::optional<cron::Time> next, last;
  std::string lastOutcome;  // empty until the first firing has ended
};

class Scheduler {
 public:
  // At most this many firings run at once, whatever number falls due together;
  // later ones wait for a free firing thread in the order they fell due.
  static constexpr size_t kFiringThreads = 8;

  // `clock` times the engines; none means the system clock. `fired` may be empty.
  // Each build reads the local zone afresh through `env`.
  Scheduler(FireFn fire, std::shared_ptr<cron::TimeSource> clock, FiredFn fired = {},
            common::Env env = common::Env::FromProcess());
  // Stops and waits for the firings still running.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Builds the schedule from `cfg` (the daemon's current configuration) and
  // starts it. Does nothing once an engine exists: after Stop only Reload
  // restarts. An error when the schedule's thread cannot be started.
  common::Status Start(std::shared_ptr<const config::Config> cfg) EXCLUDES(mu_);
  // Stops the current engine, if any, and builds and starts a new one from
  // `cfg`, whatever the state was. Interval jobs count again from now.
  common::Status Reload(std::shared_ptr<const config::Config> cfg) EXCLUDES(mu_);
  // No further firings; firings already running go on and are not waited for.
  void Stop() EXCLUDES(mu_);
  // Waits until the firings still running have returned and ends the firing
  // threads. Call it after Stop, once their callback returns promptly (the
  // download queue refuses tasks); a Reload after it schedules nothing that runs.
  void Wait();

  // Every job of the current schedule, in configuration order. Firing times
  // and outcomes start afresh with each Start or Reload.
  std::vector<JobStatus> Jobs() const EXCLUDES(mu_);

 private:
  // What a job's firings leave behind for Jobs(); shared with the firings.
  struct Record {
    Record(size_t i, std::string s) : index(i), schedule(std::move(s)) {}
    const size_t index;
    const std::string schedule;
    mutable common::Mutex mu;
    std::optional<cron::Time> last GUARDED_BY(mu);
    std::string outcome GUARDED_BY(mu);
  };

  friend class SchedulerPeer;  // test access

  // Replaces cron_ with a new, stopped engine holding every job of `cfg`
  // that has a valid schedule string.
  void build(const std::shared_ptr<const config::Config>& cfg) REQUIRES(mu_);

  const FireFn fire_;
  const FiredFn fired_;
  const std::shared_ptr<cron::TimeSource> clock_;
  const common::Env env_;  // names the local time zone
  // Shared by every engine of this scheduler: firings of a replaced or
  // stopped engine finish on them, and Wait or the destructor joins them.
  const std::shared_ptr<cron::FiringThreads> firings_;
  // Held for the whole of Start, Reload and Stop (stopping an engine only
  // hands the request to its run thread), so no caller ever sees two engines
  // running.
  mutable common::Mutex mu_;
  // None until the first Start or Reload; never reset to none, not by Stop.
  std::unique_ptr<cron::Engine> cron_ GUARDED_BY(mu_);
  // One per entry of cron_, in the same order.
  std::vector<std::shared_ptr<Record>> records_ GUARDED_BY(mu_);
};

// A scheduler with nothing built yet that hands every firing to `fire`.
std::unique_ptr<Scheduler> newScheduler(FireFn fire, std::shared_ptr<cron::TimeSource> clock = nullptr,
                                        FiredFn fired = {}, common::Env env = common::Env::FromProcess());

}  // namespace brimfetch::daemon
