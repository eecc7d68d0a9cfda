// Where a daemon's accepted tasks wait and who hands them to its pool. On
// one machine that is a local journal (or memory) feeding the daemon's own
// pool; in a cluster it is a shared stream that every daemon reads. The
// daemon holds one Queue and never asks which kind it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "config/config.h"
#include "journal/journal.h"
#include "process/pool.h"
#include "process/task.h"

namespace brimfetch::queue {

// How an offer of a task to the daemon's pool ended.
enum class Offered {
  kQueued,
  kCancelled,  // the pool signal fired first
  kDropped,    // the daemon is stopping and its pool is closed
};

// A failed task that runs again later.
struct Retrying {
  int64_t attempt = 0;   // the run it waits for: 2 for the first retry
  int64_t attempts = 0;  // runs the policy allows in all
  std::chrono::nanoseconds wait{0};
  std::chrono::system_clock::time_point due;
  std::string reason;  // why the last run failed
};

// Tasks waiting for their retry, and retries since the start.
struct RetryCounts {
  int64_t waiting = 0;
  int64_t retried = 0;
};

// What a queue needs of its daemon.
struct Hooks {
  // Offers a task to the daemon's current pool, blocking while its queue is full.
  std::function<Offered(const process::Task&)> offer;
  // The daemon's worker count now (it follows reloads).
  std::function<int64_t()> workers;
  // The pool signal: a task it cut short is not done, and its record stays.
  std::stop_token poolStop;
  // The configuration in force (it follows reloads); may be empty.
  std::function<std::shared_ptr<const config::Config>()> config;
  // Told of each task that `once` skipped (its id set); may be empty.
  std::function<void(const process::Task&)> skipped;
  // A failed task waits for a retry; may be empty.
  std::function<void(const process::Task&, const Retrying&)> retrying;
  // A task event daemon `daemon` of the cluster published: its type and
  // its line of JSON as that daemon recorded it; may be empty.
  std::function<void(const std::string& type, const std::string& data, const std::string& daemon)> remoteEvent;
  // Another daemon of the cluster paused (`on`) or resumed `tool` (empty:
  // all); may be empty.
  std::function<void(bool on, const std::string& tool)> pauseChanged;
};

// How a run ended, for the history: cancelled, else done or failed.
journal::Ending EndingOf(const process::TaskResult& result, bool cancelled);

// The shared queue as this daemon last saw it.
struct ClusterStatus {
  std::string queue;     // where: the URL and the stream
  std::string consumer;  // this daemon's name in the group
  std::string error;     // why the queue cannot be reached now; empty when it answers
  journal::ClusterView view;
  size_t held = 0;  // entries this daemon has taken and not yet finished
  // Entries this daemon still runs although another daemon took them over
  // (it was cut off from the server longer than reclaim_after), as stream
  // ids; and how many such losses since the start.
  std::vector<std::string> lostClaims;
  int64_t lostClaimsTotal = 0;
};

// Whether this daemon runs a firing of a scheduled job.
enum class Claim {
  kWon,        // it does
  kElsewhere,  // another daemon of the cluster does
  kMissed,     // nobody can tell: the shared queue cannot be reached
};

// A page of tasks, newest first; `next` is the `before` of the next page,
// nullopt on the last.
struct TaskPage {
  std::vector<journal::Record> tasks;
  std::optional<journal::TaskId> next;
};

// What is paused: everything, or the tasks of some tools.
struct PauseState {
  bool all = false;
  std::set<std::string> tools;
  bool operator==(const PauseState&) const = default;
};

class Queue {
 public:
  virtual ~Queue() = default;

  // Records the tasks of one submission or firing together (all or none)
  // and hands them on. Returns how many were accepted; an error (kind
  // kUnavailable) when the queue cannot take them now, and then nothing of
  // them was accepted. `ids`, when given, receives the ids the tasks got
  // (in their order; none where the queue names tasks otherwise). A task
  // queued with `once` may be skipped (it ends at once, as skipped) or join
  // a task that waits or runs (its id is that task's); neither is counted.
  virtual common::Result<int64_t> Accept(std::vector<process::Task> tasks, std::string_view origin,
                                         std::vector<journal::TaskId>* ids = nullptr) = 0;

  // Whether this daemon runs the firing of job `index` (`job` as configured)
  // that fell due at `due`. A queue on one machine always says kWon.
  virtual Claim ClaimFiring(const config::Job& job, size_t index, std::chrono::system_clock::time_point due) = 0;

  // What the pools tell the queue of its tasks; null when it needs nothing.
  virtual std::shared_ptr<process::TaskObserver> Observer() = 0;

  // Starts handing tasks to the pool, those a previous run left first.
  // Called once, after the daemon's first pool exists.
  virtual common::Status Start() = 0;
  // No more tasks are taken from where they wait; those handed out finish.
  virtual void StopTaking() = 0;
  // Ends the queue's threads. Called once the pools have drained and no
  // producer is left, so what the stop kept back is counted in full.
  virtual void Stop() = 0;

  // The tasks, waiting, running and finished, as `filter` selects them.
  virtual common::Result<TaskPage> ListTasks(const journal::TaskFilter& /*filter*/) {
    return common::Fail(unsupported("listing tasks"));
  }
  // One task; an error of kind kNotFound when unknown.
  virtual common::Result<journal::Record> GetTask(journal::TaskId /*id*/) {
    return common::Fail(unsupported("reading a task"));
  }
  // Ends a task: one that waits never starts, a running one's tool is asked
  // to end (SIGTERM to its group, SIGKILL after a grace). Either way it ends
  // as cancelled. kConflict for a task already finished.
  virtual common::Result<journal::Record> CancelTask(journal::TaskId /*id*/) {
    return common::Fail(unsupported("cancelling a task"));
  }
  // Queues a finished task again as a new task (the history keeps the
  // earlier run); kConflict for one still waiting or running.
  virtual common::Result<journal::Record> RetryTask(journal::TaskId /*id*/) {
    return common::Fail(unsupported("retrying a task"));
  }
  // No task (of `tool`, empty: of any tool) starts until the matching
  // Resume; running ones go on. Kept across restarts where the queue is durable.
  virtual common::Status Pause(const std::string& /*tool*/) { return common::Fail(unsupported("pausing the queue")); }
  virtual common::Status Resume(const std::string& /*tool*/) { return common::Fail(unsupported("resuming the queue")); }
  virtual PauseState Paused() const { return {}; }
  // The tasks waiting for their retry and the retries so far.
  virtual RetryCounts Retries() const { return {}; }
  // A task event this daemon published (`data`, its line of JSON), for the
  // other daemons of a cluster; a queue on one machine has no use for it.
  virtual void ShareEvent(const std::string& /*type*/, const std::string& /*data*/) {}

  // The cluster as the queue's own threads last saw it; nothing for a
  // queue on one machine. Does no I/O, so it never waits on a server.
  virtual std::optional<ClusterStatus> Cluster() const = 0;

  // The rates the daemons of a cluster share (rate_scope: cluster), for
  // every pool of this daemon; null for a queue on one machine.
  virtual std::shared_ptr<process::SharedRates> Rates() { return nullptr; }

 protected:
  // The answer of a queue that does not offer `what`.
  virtual common::Error unsupported(std::string_view what) const {
    return common::Error(fmt::format("{} is not available with this queue", what), common::ErrorKind::kUnsupported);
  }
};

// The queue `cfg` asks for: shared through Redis when queue.redis is set,
// else the SQLite journal under state.dir when the journal is on, else
// memory. What a previous run left is reclaimed here. An error for a
// setting CheckSettings refuses or a journal that cannot be opened; an
// unreachable Redis is not one (the queue retries).
common::Result<std::unique_ptr<Queue>> OpenQueue(const config::Config& cfg, Hooks hooks);

// The queue setting of `queue` that OpenQueue would refuse, if any.
std::optional<journal::BadSetting> CheckSettings(const config::QueueConfig& queue);

}  // namespace brimfetch::queue
