// The long-lived service behind the daemon command. It owns the configuration
// in force and the current worker pool, starts the activities that run beside
// each other in a fixed order, and stops them in a fixed order, draining the
// pool's queue completely before the downloads are told to stop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/sync.h"
#include "common/env.h"
#include "config/config.h"
#include "daemon/feeder.h"
#include "daemon/monitor.h"
#include "daemon/notify.h"
#include "daemon/status.h"
#include "daemon/pool.h"
#include "daemon/scheduler.h"
#include "daemon/watcher.h"
#include "journal/journal.h"
#include "journal/redis/redis_journal.h"
#include "process/task.h"
#include "server/server.h"

namespace brimfetch::daemon {

class DaemonPeer;  // test access
struct Seams;      // test hooks, in daemon/internal.h

// SHA-256 of the file's bytes as 64 lower-case hex digits; empty when the
// file cannot be read.
std::string configHash(const std::string& path);

// True when both give the same per-tool caps (see toolCaps): domains, args,
// proxies, the default tool and the order of the mappings do not count.
bool sameToolCaps(const config::ToolsConfig& a, const config::ToolsConfig& b);

// How often a task's tool may be started before a start finds it unfinished
// again and leaves it in the journal as failed.
inline constexpr int64_t kMaxAttempts = 3;

class Daemon {
 public:
  // Nothing is started. `paths` are where `cfg` was loaded from; the file's
  // digest is taken here, after the load that may just have written the example.
  // `notifier` hears when the daemon is ready, reloading and stopping.
  // `env` names where tools are looked up and the local time zone.
  static std::unique_ptr<Daemon> New(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths,
                                     ServiceNotifier notifier = ServiceNotifier(),
                                     common::Env env = common::Env::FromProcess());

  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts everything, waits until `stop` fires (or cancel() is called), then
  // shuts down in order. Returns only when the daemon has stopped, with an
  // error when something could not be started. Called once.
  common::Status Run(std::stop_token stop) EXCLUDES(mu_);

  // The configuration in force. A published configuration never changes, so
  // the reference stays usable without the lock.
  std::shared_ptr<const config::Config> currentConfig() const EXCLUDES(mu_);

  // Hands the task to the current pool, blocking while its queue is full.
  // True when it was queued; false when there is no pool yet, or the task was
  // dropped during shutdown.
  bool submit(process::Task task) EXCLUDES(mu_);

  // Accepts the tasks of one submission or firing: records them in the
  // journal together, then queues them one by one as submit does. Returns how
  // many were queued; those a stop refused stay in the journal.
  int64_t submitAll(std::vector<process::Task> tasks, std::string_view origin) EXCLUDES(mu_);

  // Like submitAll; with a shared queue the tasks go to the queue instead of
  // this daemon's pool, and an error (kUnavailable) tells that the queue
  // could not take them: nothing was accepted then.
  common::Result<int64_t> accept(std::vector<process::Task> tasks, std::string_view origin) EXCLUDES(mu_);

  // Reads the job's URLs and queues a task for each, all resolved against the
  // configuration current at the start. Failures are logged, never returned.
  // Returns the firing's outcome: "ok", "input_error" (the input could not
  // be read), "url_error" (some URL did not resolve) or "dropped" (the
  // daemon is stopping). `index`, the job's place in the configuration it
  // came from, names the firing in the journal; with `due`, the time the
  // firing fell due, it also names the firing for the other daemons of a
  // shared queue.
  std::string enqueueJob(const config::Job& job, std::optional<size_t> index = std::nullopt,
                         std::optional<cron::Time> due = std::nullopt) EXCLUDES(mu_);

  // The status document (see StatusDocument); `full` for a trusted peer.
  std::string status(bool full) const EXCLUDES(mu_);
  // The metrics exposition.
  std::string metrics() const;

  // Where the configuration is loaded from, for every reload of this daemon.
  const config::ConfigPaths& configPaths() const { return paths_; }

  // Fires the run signal: Run then shuts the daemon down. For a serving
  // failure of the socket server.
  void cancel();

  // Reloads the configuration file at once (SIGHUP), through the same path
  // as a change the watcher saw. Ignored once the daemon is stopping; a
  // request before Run is honoured once Run has started the reloads.
  void requestReload();

 private:
  friend class DaemonPeer;
  friend std::unique_ptr<Daemon> NewDaemon(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths,
                                           Seams seams, ServiceNotifier notifier, common::Env env);

  Daemon(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths, std::string hash,
         std::unique_ptr<const Seams> seams, ServiceNotifier notifier, common::Env env);

  std::shared_ptr<Pool> currentPool() const EXCLUDES(mu_);
  // The shared queue as it stands; asks the server.
  ClusterStatus clusterStatus() const;

  enum class Offered { kQueued, kCancelled, kDropped };
  // Offers the task to the current pool and, while reloads replace it, to
  // the pool that replaced it. Logs nothing.
  Offered offer(const process::Task& task) EXCLUDES(mu_);
  // Opens the journal when the configuration asks for one and reclaims what a
  // previous run left started.
  common::Status openJournal();
  // Opens the shared queue of `cfg.Queue`; an unreachable server is not an
  // error (the feeder retries), a configuration that does not parse is.
  common::Status openSharedQueue(const config::Config& cfg);
  // Starts the feeder of the shared queue, resuming this consumer's own
  // entries first.
  common::Status startFeeder(const journal::Reclaimed& reclaimed);
  // Logs the tasks a start found started too often.
  void logFailed(const journal::Reclaimed& reclaimed) const;
  // True when this daemon won the cluster-wide claim of the firing of job
  // `index` scheduled for `when`; false (logged) when another daemon did or
  // the queue could not be asked.
  bool claimFiring(const config::Job& job, size_t index, std::chrono::system_clock::time_point when,
                   std::string& outcome);
  // Queues the reclaimed tasks, oldest first, on a thread of its own: there
  // may be more of them than the queue holds.
  void startResume(const journal::Reclaimed& reclaimed);
  void shutdown() EXCLUDES(mu_);
  // Starts the reload timer and the watcher's thread; failures are logged.
  void startWatcher();
  // Loads the file again if its digest changed and publishes the result.
  // Runs only on reloader_'s thread, so reloads never overlap.
  void reload() EXCLUDES(mu_);
  // Publishes a new pool built from `cfg` and drains the replaced one on a
  // thread of its own.
  void swapPool(const config::Config& cfg) EXCLUDES(mu_);

  // Opened by Run before any pool exists; destroyed last, after every thread
  // that writes to it. Null when there is none.
  std::unique_ptr<journal::Journal> journal_;
  // The shared queue when the configuration names one: journal_ then points
  // to the same object. Its health and feeder live as long.
  journal::RedisJournal* shared_ = nullptr;
  std::unique_ptr<QueueHealth> health_;
  // Set by Run before the first pool (it is an observer of every pool);
  // started once the pool exists, stopped by shutdown.
  std::shared_ptr<Feeder> feeder_;
  // Accepted tasks that shutdown kept in the journal rather than queue.
  std::atomic<int64_t> kept_{0};
  // Feeds the journal's unfinished tasks to the pools; joined by shutdown.
  std::jthread resumer_;
  // Follows every task of every pool, so it outlives them all.
  const std::shared_ptr<Monitor> monitor_ = std::make_shared<Monitor>();
  const WallTime started_ = std::chrono::system_clock::now();
  // The monitor, and the journal's marks when there is a journal: set by Run
  // before the first pool, read by every pool built afterwards.
  std::shared_ptr<TaskObserver> observer_;

  mutable common::SharedMutex mu_;  // held for one read or write only
  std::shared_ptr<const config::Config> cfg_ GUARDED_BY(mu_);
  // Digest of the configuration in force and when it was loaded.
  std::string cfgDigest_ GUARDED_BY(mu_);
  WallTime cfgLoaded_ GUARDED_BY(mu_) = std::chrono::system_clock::now();
  std::shared_ptr<Pool> pool_ GUARDED_BY(mu_);
  // Created by Run before any thread that reads it exists; hands firings to
  // enqueueJob and joins them during shutdown.
  std::unique_ptr<Scheduler> sched_;
  // The run signal: derived from Run's signal; set by Run before any thread
  // that reads it exists.
  std::optional<common::Canceller> ctx_;
  // The pool signal: independent of the run signal, shared by every pool of
  // this daemon, fired only by shutdown once the current pool has drained.
  common::Canceller poolCtx_;
  // The submission server: set by Run once it listens, before any thread
  // that reads it exists; destroyed by shutdown once nothing blocks it.
  std::unique_ptr<server::Server> server_;
  // Where the configuration is loaded from, resolved once for the daemon's life.
  const config::ConfigPaths paths_;
  // Digest of the configuration file as last loaded. Read and written by
  // reload alone, which runs on reloader_'s thread only.
  std::string lastHash_;
  const std::unique_ptr<const Seams> seams_;  // never null; empty in production
  const ServiceNotifier notifier_;
  const common::Env env_;  // the pools' tool lookup and the scheduler's local zone

  // A replaced pool finishing its queue. `done` tells that the thread has
  // ended and may be joined without waiting.
  struct Drain {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Touched by swapPool (on reloader_'s thread) and by shutdown once that
  // thread has ended.
  std::vector<Drain> drains_;
  std::atomic<bool> stopping_{false};  // set when shutdown begins; reload then does nothing
  // Runs reload, settling bursts of changes; stopped first by shutdown, so no
  // reload overlaps the shutdown or follows it.
  DebounceTimer reloader_{[this] { reload(); }, kReloadDelay};
  // Follows the configuration folder; started by Run after the server,
  // ended by shutdown (or when the run signal fires).
  std::jthread watcher_;
};

}  // namespace brimfetch::daemon
