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
#include "daemon/accounts.h"
#include "daemon/firings.h"
#include "daemon/monitor.h"
#include "daemon/notify.h"
#include "daemon/status.h"
#include "process/pool.h"
#include "daemon/scheduler.h"
#include "daemon/watcher.h"
#include "notify/notifier.h"
#include "process/task.h"
#include "queue/queue.h"
#include "server/events.h"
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
// True when the two configurations pace the same sites alike: the same
// global pacing and, mapping by mapping, the same domains, pacing and caps.
bool samePacing(const config::Config& a, const config::Config& b);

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

  // Builds what Run starts: opens the queue (the journal, or the Redis
  // stream), the first pool and the scheduler. Starts the pool's workers,
  // so signals must already be captured. An error when something could not
  // be built; what was is ended by the destructor. Further calls do nothing
  // once one succeeded.
  common::Status Open() EXCLUDES(mu_);

  // Opens the daemon if Open was not called, starts everything, waits until
  // `stop` fires (or cancel() is called), then shuts down in order. Returns
  // only when the daemon has stopped, with an error when something could not
  // be opened or started. Called once.
  common::Status Run(std::stop_token stop) EXCLUDES(mu_);

  // The configuration in force. A published configuration never changes, so
  // the reference stays usable without the lock.
  std::shared_ptr<const config::Config> currentConfig() const EXCLUDES(mu_);

  // Accepts the tasks of one submission or firing into the queue, which
  // records them together and hands them to the pools (see queue::Queue).
  // Returns how many were accepted; on one machine those a stop refused stay
  // in the journal. An error (kUnavailable) tells that the queue could not
  // take them, or that the daemon does not run yet: nothing was accepted then.
  // Tasks of another account (Task::Account) are never waited for: while
  // the pool's queue is full they are refused (kUnavailable), and beyond the
  // account's socket.max_queued too (kLimit).
  // `ids`, when given, receives the ids of the accepted tasks.
  common::Result<int64_t> accept(std::vector<process::Task> tasks, std::string_view origin,
                                 std::vector<journal::TaskId>* ids = nullptr);

  // Reads the job's URLs and queues a task for each, all resolved against the
  // configuration current at the start. Failures are logged, never returned.
  // Returns the firing's outcome. `index`, the job's place in the configuration it
  // came from, names the firing in the journal; with `due`, the time the
  // firing fell due, it also names the firing for the other daemons of a
  // shared queue.
  FiringOutcome enqueueJob(const config::Job& job, std::optional<size_t> index = std::nullopt,
                         std::optional<cron::Time> due = std::nullopt) EXCLUDES(mu_);

  // Fires the job called `name` now, outside its schedule, as its schedule
  // would (a job without a name answers to its index). Blocks while the
  // pool's queue is full. The answer is the JSON of the firing: job, index,
  // outcome and how many tasks it queued; an error of kind kNotFound when no
  // job answers to the name.
  common::Result<std::string> runJob(const std::string& name) EXCLUDES(mu_);

  // Every job of the configuration in force, as JSON: name, schedule, next
  // and last firing, the last firing's outcome and what became of its tasks.
  std::string jobs() const EXCLUDES(mu_);

  // The status document (see StatusDocument); `full` for a trusted peer.
  std::string status(bool full) const EXCLUDES(mu_);
  // The metrics exposition; without `full` only the counts the restricted
  // status shows.
  std::string metrics(bool full) const;

  // The event stream behind GET /v1/events: publish a change there with
  // events()->Publish(type, fields, owner) (see server::Events); it never
  // blocks the caller.
  const std::shared_ptr<server::Events>& events() const { return events_; }
  // Tells the configured notify targets of `event`, unless none asks for it.
  // For every part of the daemon that has something to report.
  void notifyEvent(const notify::Event& event) const;
  // Tells the event stream and the notify targets of a task cancelled
  // before its tool started.
  void cancelledBeforeStart(const journal::Record& r) const;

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
  // What the submission server may ask of the daemon.
  server::Callbacks serverCallbacks();

  // Offers the task to the current pool and, while reloads replace it, to
  // the pool that replaced it; another account's task goes to accounts_,
  // which offers it in turn. Logs nothing.
  queue::Offered offer(const process::Task& task) EXCLUDES(mu_);
  queue::Offered offerToPool(const process::Task& task) EXCLUDES(mu_);
  common::Result<int64_t> acceptOfAccount(std::vector<process::Task> tasks, std::string_view origin,
                                          std::vector<journal::TaskId>* ids) EXCLUDES(mu_);
  // The queue's answer; a refusal is counted by where the tasks came from.
  common::Result<int64_t> acceptIntoQueue(std::vector<process::Task> tasks, std::string_view origin,
                                          std::vector<journal::TaskId>* ids);
  // `announce`: a stop that was asked for (a signal), which is logged with
  // what it waits for.
  void shutdown(bool announce = false) EXCLUDES(mu_);
  // Takes back what the pools have not started (shutdown.drain: running):
  // tasks with a journal row wait there for the next start, others are
  // dropped with the usual warning. Returns how many were kept.
  int64_t keepQueued() EXCLUDES(mu_);
  // How often a stop that waits for tools says what is left.
  static constexpr std::chrono::seconds kDrainReport{30};
  // Starts the reload timer and the watcher's thread; failures are logged.
  void startWatcher();
  // Loads the file again if its digest changed and publishes the result.
  // Runs only on reloader_'s thread, so reloads never overlap.
  void reload() EXCLUDES(mu_);
  // Serves the certificate and key of `cfg` to new network connections.
  void refreshTls(const config::Config& cfg);
  // Publishes a new pool built from `cfg` and drains the replaced one on a
  // thread of its own.
  void swapPool(const config::Config& cfg) EXCLUDES(mu_);
  // Offers a task a replaced pool left unstarted to the current one.
  void offerLeft(const process::Task& task) EXCLUDES(mu_);

  // Set by Open once everything it builds exists.
  bool opened_ = false;
  // Where accepted tasks wait: opened by Open before any pool exists (it is
  // an observer of every pool), started once the pool exists, stopped by
  // shutdown; destroyed last, after every thread that uses it.
  std::unique_ptr<queue::Queue> queue_;
  // Follows every task of every pool, so it outlives them all.
  const std::shared_ptr<Monitor> monitor_ = std::make_shared<Monitor>();
  // What the event streams tell; fed by the pools and by reloads.
  const std::shared_ptr<server::Events> events_ = std::make_shared<server::Events>();
  const WallTime started_ = std::chrono::system_clock::now();
  // Other accounts' tasks on their way to the pools: set by Open before the
  // first pool (it observes every pool), its feeder started by Run after the
  // queue, closed and stopped by shutdown.
  std::shared_ptr<AccountWork> accounts_;
  // The outcome of every job's last firing's tasks; follows every pool.
  const std::shared_ptr<JobTally> tally_ = std::make_shared<JobTally>();
  std::atomic<int64_t> lastFiring_{0};  // numbers the firings for tally_
  // The notify targets: built by Open from the configuration, replaced in
  // place by reloads, flushed (10 s at most) and stopped by shutdown once
  // the pools have drained.
  std::shared_ptr<notify::Notifier> notify_;
  // The monitor, and the queue's observer when it has one: set by Open
  // before the first pool, read by every pool built afterwards.
  std::shared_ptr<TaskObserver> observer_;

  mutable common::SharedMutex mu_;  // held for one read or write only
  std::shared_ptr<const config::Config> cfg_ GUARDED_BY(mu_);
  // Digest of the configuration in force and when it was loaded.
  std::string cfgDigest_ GUARDED_BY(mu_);
  WallTime cfgLoaded_ GUARDED_BY(mu_) = std::chrono::system_clock::now();
  std::shared_ptr<Pool> pool_ GUARDED_BY(mu_);
  // Created by Open before any thread that reads it exists; hands firings to
  // enqueueJob and joins them during shutdown.
  std::unique_ptr<Scheduler> sched_;
  // The run signal: derived from Run's signal; set by Run before any thread
  // that reads it exists.
  std::optional<common::Canceller> runStop_;
  // The pool signal: independent of the run signal, shared by every pool of
  // this daemon, fired only by shutdown once the current pool has drained.
  common::Canceller poolStop_;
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
    std::shared_ptr<Pool> pool;  // for a stop that keeps what it has queued
  };
  // Touched by swapPool (on reloader_'s thread) and by shutdown once that
  // thread has ended.
  std::vector<Drain> drains_;
  std::atomic<bool> stopping_{false};  // set when shutdown begins; reload then does nothing
  std::atomic<bool> asked_{false};     // a reload was asked for (SIGHUP): say so even when nothing changed
  // Runs reload, settling bursts of changes; stopped first by shutdown, so no
  // reload overlaps the shutdown or follows it.
  DebounceTimer reloader_{[this] { reload(); }, kReloadDelay};
  // Follows the configuration folder; started by Run after the server,
  // ended by shutdown (or when the run signal fires).
  std::jthread watcher_;
};

}  // namespace brimfetch::daemon
