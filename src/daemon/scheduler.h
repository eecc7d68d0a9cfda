// Runs the configured jobs at their times: each job becomes one schedule
// string of a cron engine instance, and every firing hands the job to the
// daemon's enqueueJob. The scheduler never touches URLs, tools or the pool.
#pragma once

#include <memory>
#include <mutex>

#include "config/config.h"
#include "cron/engine.h"

namespace brimfetch::daemon {

class Daemon;

class Scheduler {
 public:
  // Bound to `d`, which must be owned by a shared_ptr (Daemon::New makes
  // sure of that). `clock` times the engines; none means the system clock.
  Scheduler(Daemon& d, std::shared_ptr<cron::TimeSource> clock);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Builds the schedule from the daemon's current configuration and starts
  // it. Does nothing once an engine exists: after Stop only Reload restarts.
  void Start();
  // Stops the current engine, if any, and builds and starts a new one from
  // `cfg`, whatever the state was. Interval jobs count again from now.
  void Reload(std::shared_ptr<const config::Config> cfg);
  // No further firings; firings already running go on and are not waited for.
  void Stop();

 private:
  friend class SchedulerPeer;  // test access

  // Replaces cron_ with a new, stopped engine holding every job of `cfg`
  // that has a valid schedule string. Called with mu_ held.
  void build(const std::shared_ptr<const config::Config>& cfg);

  // The daemon, not owned. Firings run on detached threads that may outlive
  // the daemon (tests destroy it after Run returns), so they reach it only
  // through this weak reference: a firing that locks it keeps the daemon
  // alive until its enqueueJob returns, and one that comes later finds it
  // gone and does nothing.
  const std::weak_ptr<Daemon> d_;
  const std::shared_ptr<cron::TimeSource> clock_;
  // Held for the whole of Start, Reload and Stop (stopping an engine only
  // hands the request to its run thread), so no caller ever sees two engines
  // running.
  std::mutex mu_;  // guards: cron_
  // None until the first Start or Reload; never reset to none, not by Stop.
  std::unique_ptr<cron::Engine> cron_;
};

// A scheduler bound to `d` with nothing built yet.
std::unique_ptr<Scheduler> newScheduler(Daemon& d, std::shared_ptr<cron::TimeSource> clock = nullptr);

}  // namespace brimfetch::daemon
