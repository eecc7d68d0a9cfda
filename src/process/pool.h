// The one executor: a bounded queue of tasks served by a fixed number of
// worker threads, with a counting semaphore per capped tool. The daemon and
// the run command both run their tasks on it. A worker keeps its tool's slot
// through the task's delay, so runs of a capped tool are spaced out. Every
// wait in the pool also ends when the pool signal fires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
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
#include "common/sync.h"
#include "config/config.h"
#include "process/caps.h"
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

  // Closes the queue and returns once the workers have run every task still
  // queued (each with its delay) and ended. Further calls return at once.
  void Shutdown();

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
  void run(const Task& task);

  const std::stop_token poolStop_;
  const std::stop_token killStop_;
  const std::stop_token termStop_;
  const bool quietWhenStopped_;
  const bool ownGroup_;
  // Highest priority first, in the order offered within one priority.
  common::BoundedPriorityQueue<Task> tasks_{kQueueCapacity};
  // Filled at construction and never changed, so workers share it without a lock.
  ToolSlots slots_;
  const ExecuteFn execute_;  // empty: ExecuteWithTerm, which also reports the outcome
  const std::shared_ptr<TaskObserver> observer_;  // may be null
  const common::Env env_;  // where the tools are looked up
  std::once_flag shutdown_;
  std::vector<std::thread> workers_;  // owned; joined by Shutdown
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
// `observer`, when given, hears of every task.
common::Result<std::unique_ptr<Pool>> NewPool(std::stop_token poolSignal, const config::Config& cfg,
                                              ExecuteFn execute = {}, std::shared_ptr<TaskObserver> observer = {},
                                              common::Env env = common::Env::FromProcess());

}  // namespace brimfetch::process
