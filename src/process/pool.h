// The one executor: a bounded queue of tasks served by a fixed number of
// worker threads. A worker takes the first task, by priority and then by
// arrival, whose gates are open (process/gates.h: its tool's and site's
// caps, its site's rate and window, its folder's free space), so a task that
// waits for any of them holds no worker and other tasks go by it. The daemon
// and the run command both run their tasks on it. A worker keeps its task's
// slots through the task's delay, so runs of a capped tool are spaced out.
// Every wait in the pool also ends when the pool signal fires, and a pool
// whose tasks wait for nothing but a slot sleeps without a timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/sync.h"
#include "config/config.h"
#include "process/gates.h"
#include "process/runner.h"
#include "process/task.h"

namespace brimfetch::process {

// Runs one task to its end. Production pools use process::Execute; tests and
// benchmarks pass their own to watch the calls without child processes.
using ExecuteFn = std::function<common::Status(const std::stop_token&, const Task&)>;



// How one task ended in a pool.
struct TaskResult {
  common::Status status;
  ToolOutcome outcome;  // exit status, signal and reason, when the tool ran through process::Execute
  std::chrono::nanoseconds took{0};  // from the start of the tool to its end, without the delay
  bool cancelled = false;  // the task's own stop (a cancel) asked its tool to end
};

// Told about every task's way through a pool: queued, started (its slot
// held), finished. Called on the producer's and the workers' threads, so an
// observer locks for itself and must not block. A task is known by the
// address of the pool's copy, which stays put from Started to Finished.
class TaskObserver {
 public:
  virtual ~TaskObserver() = default;
  // Before the task enters the queue; Unqueued follows when the queue refused it.
  virtual void Queued(const Task& task) = 0;
  virtual void Unqueued(const Task& task) = 0;
  virtual void Started(const Task& task) = 0;
  // The task's tool runs as `tool`: told only by a pool that starts tools
  // in groups of their own (ownGroup), whose journal ends a tool left over
  // by a crash; a run's pool spares every start reading its process.
  virtual void Running(const Task& /*task*/, const ToolProcess& /*tool*/) {}
  // Before the tool starts (only when the pool starts tools itself): `live`
  // will hold the last line the tool writes to its captured standard error.
  virtual void Watching(const Task& /*task*/, std::shared_ptr<const LiveLine> /*live*/) {}
  virtual void Finished(const Task& task, const TaskResult& result) = 0;

  // What a worker does with a task it took from the queue, before its slot.
  enum class Admission {
    kRun,
    kDrop,  // cancelled while it waited: it never starts
    kHold,  // paused: the observer that said so has kept a copy to offer again
  };
  virtual Admission Admit(const Task& /*task*/) { return Admission::kRun; }
  // The task left the queue without starting (Admit said kDrop or kHold).
  virtual void Withdrawn(const Task& /*task*/) {}
  // The task's own stops, given before its tool starts (only when the pool
  // starts each tool in a group of its own): `terminate` sends SIGTERM to the
  // tool's group, `kill` SIGKILL. Both end with the task.
  virtual void Controls(const Task& /*task*/, std::stop_source /*terminate*/, std::stop_source /*kill*/) {}
  // Starts are held for want of free space (`why` says where and how much),
  // or no longer (`why` empty). Called with no lock of the pool held.
  virtual void Holding(const std::string& /*why*/) {}
};

// Logs the warning for a task refused by a closed queue.
void logDroppedTask();

// How a pool runs its tasks, beside the tool caps of its configuration.
struct PoolSetup {
  // Ends every wait of the pool (for a task, a slot, a delay, room in the
  // queue) and keeps further tasks from starting.
  std::stop_token stop;
  // Kills a running tool (SIGKILL).
  std::stop_token kill;
  // Asks a running tool to end (SIGTERM).
  std::stop_token terminate;
  int64_t workers = 1;  // at least one is started
  // A task that `stop` reached before its start: false still hands it to
  // the execute function, which starts nothing and whose refusal is logged
  // like any error (the daemon's pools); true leaves it unstarted and
  // unheard of, for whoever offered it to count (a run's "not processed").
  bool quietWhenStopped = false;
  // Each tool leads a process group of its own, so that a stop, or a
  // restart after a crash, ends what the tool started too (the daemon's
  // pools). Without `terminate`: only the kill stop applies. A tool with a
  // time limit gets a group of its own either way (see Execute), reached by
  // `kill` and `terminate` all the same.
  bool ownGroup = false;
  ExecuteFn execute;  // empty: ExecuteWithTerm, which also reports the outcome
  std::shared_ptr<TaskObserver> observer;  // may be null
  common::Env env = common::Env::FromProcess();  // where the tools are looked up
  // The rate, burst and window of sites whose mapping sets none (the
  // mappings' own come with the tools record).
  config::PacingConfig pacing{};
  // Shutdown waits for tasks outside their window or short of space too,
  // rather than leaving them unstarted (a run's list, which nobody keeps).
  bool waitOutHolds = false;
  // The cluster's rates, for sites whose rate_scope is cluster; null: every
  // rate is this pool's alone.
  std::shared_ptr<SharedRates> rates{};
};

class Pool {
 public:
  static constexpr size_t kQueueCapacity = 1000;

  enum class EnqueueResult {
    kQueued,
    kCancelled,  // the pool signal fired first
    kClosed,     // the queue had been closed by Shutdown
  };

  // Shuts the pool down if Shutdown was not called, so no worker outlives it.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the task behind those of its priority and higher, blocking while
  // the queue is full. Logs nothing: a task
  // refused by a closed queue is the caller's to offer to another pool or to
  // drop with the warning of logDroppedTask; when the pool signal fires first
  // it is dropped silently. The task is moved from only when it is queued, so
  // a refused one is still the caller's whole.
  EnqueueResult Offer(Task&& task);
  // The same with a copy, for a caller that keeps its task.
  EnqueueResult Offer(const Task& task) { return Offer(Task(task)); }

  // True while the queue holds kQueueCapacity tasks: an Offer now would wait.
  bool Full() const;

  // The rates, holds and waits of the pool's gates, for /status and /metrics.
  GatesView Pacing() const;

  // Closes the queue and returns once the workers have run every task still
  // queued (each with its delay) and ended. Tasks that wait for their
  // window or for free space are not waited for (unless waitOutHolds): they
  // are told Unqueued and handed back, as are those the pool signal left.
  // Further calls return at once, with nothing.
  std::vector<Task> Shutdown();

  // Closes the queue and takes back the tasks no worker has taken yet, each
  // told Unqueued to the observer: only the tasks already taken run on. A
  // Shutdown afterwards waits for those alone.
  std::vector<Task> Discard();

 private:
  friend common::Result<std::unique_ptr<Pool>> NewPool(const config::ToolsConfig&, PoolSetup);

  Pool(const config::ToolsConfig& tools, PoolSetup setup);
  // Starts `n` workers; on failure the ones started are left for Shutdown.
  common::Status start(int64_t n);
  void worker();
  // Runs a task taken from the queue; false when it never started.
  bool run(const Task& task);

  struct Waiting {
    Task task;
    uint64_t seq = 0;      // arrival order, to put a task back where it was
    uint8_t counted = 0;   // the kinds of wait counted for it so far
  };
  struct Lane {
    int64_t priority = 0;
    std::deque<Waiting> items;
  };
  // The next task whose gates are open, its slots taken; nothing once the
  // pool signal fires, or once the queue is closed and holds no task that
  // could still start.
  std::optional<Task> take() EXCLUDES(mu_);
  // Puts a task taken by `take` back in its place, its slots given back.
  void putBack(Task&& task, uint64_t seq) EXCLUDES(mu_);
  // The task's tool has ended (its delay too), or it never started
  // (`refund`: its start of the rate is given back): its slots are free again.
  void done(const Task& task, bool refund) EXCLUDES(mu_);
  // Looks at the free space of the task's folder before its start; false
  // (the task put back) when it is below the task's floor.
  bool roomFor(Task& task, uint64_t seq);
  // Asks the cluster for a start of the task's site, with no lock held;
  // false (the task put back, its site deferred) when the cluster refused.
  bool clusterAllows(Task& task, const SharedStart& start, uint64_t seq);
  Lane& laneFor(int64_t priority) REQUIRES(mu_);
  std::deque<Task> takeAll() REQUIRES(mu_);

  const std::stop_token poolStop_;
  const std::stop_token killStop_;
  const std::stop_token termStop_;
  const bool quietWhenStopped_;
  const bool ownGroup_;
  const bool waitOutHolds_;
  mutable common::Mutex mu_;
  std::condition_variable_any work_;  // a task may be startable
  std::condition_variable_any room_;  // the queue has room
  // By ascending priority; the last is served first. Empty lanes are dropped.
  std::vector<Lane> lanes_ GUARDED_BY(mu_);
  size_t size_ GUARDED_BY(mu_) = 0;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // Raised with every notice to the workers, so that a worker knows it was
  // woken rather than only a time passing.
  uint64_t wakes_ GUARDED_BY(mu_) = 0;
  Gates gates_ GUARDED_BY(mu_);
  // The earliest time a waiting worker wakes by itself; max while none does.
  std::chrono::steady_clock::time_point timer_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::max();
  // Tasks taken and not yet done, which may still free slots.
  int64_t active_ GUARDED_BY(mu_) = 0;
  const ExecuteFn execute_;  // empty: ExecuteWithTerm, which also reports the outcome
  const std::shared_ptr<TaskObserver> observer_;  // may be null
  const common::Env env_;  // where the tools are looked up
  std::once_flag shutdown_;
  std::vector<std::thread> workers_;  // owned; joined by Shutdown
  const std::shared_ptr<SharedRates> rates_;  // may be null
};

// A pool with the slots of `tools`' caps whose setup.workers workers (at
// least one) are already running. An error when the count is above
// kMaxWorkers or a worker thread cannot be started; no thread is left
// running then.
common::Result<std::unique_ptr<Pool>> NewPool(const config::ToolsConfig& tools, PoolSetup setup);

// The daemon's pool: cfg.Workers.Num workers; `poolSignal` is shared with
// the daemon and its other pools, ends every wait and kills the running
// tools. `execute` empty means process::Execute, with the tools looked up
// on the PATH of `env` (the daemon passes the one it was given).
// `observer`, when given, hears of every task. `rates`: the cluster's, when
// the daemon shares its queue.
common::Result<std::unique_ptr<Pool>> NewPool(std::stop_token poolSignal, const config::Config& cfg,
                                              ExecuteFn execute = {}, std::shared_ptr<TaskObserver> observer = {},
                                              common::Env env = common::Env::FromProcess(),
                                              std::shared_ptr<SharedRates> rates = {});

}  // namespace brimfetch::process
