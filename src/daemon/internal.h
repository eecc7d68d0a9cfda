// Test seams of the daemon. Outside the daemon's own sources only tests
// include this header; the daemon command creates daemons with Daemon::New,
// which has none.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "cron/engine.h"
#include "daemon/daemon.h"
#include "process/pool.h"

namespace brimfetch::daemon {

struct Seams {
  ExecuteFn execute;                        // replaces process::Execute in every pool
  std::function<void()> running;            // called once Run has started everything and waits
  std::function<void()> offering;           // called by submit before each offer to a pool
  std::function<void()> drained;            // called by shutdown once the current pool has drained
  std::shared_ptr<cron::TimeSource> clock;  // times the scheduler; none: the system clock
  bool watch = true;                        // false: no watcher; reloads come only when asked
};

// Like Daemon::New, with the hooks of `seams`.
std::unique_ptr<Daemon> NewDaemon(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths, Seams seams,
                                  ServiceNotifier notifier = ServiceNotifier(),
                                  common::Env env = common::Env::FromProcess());

}  // namespace brimfetch::daemon
