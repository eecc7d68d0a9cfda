// What became of the tasks of each job's last firing: a job whose firing
// went fine may still have had every download fail, and the jobs list says
// so. Follows the tasks as a TaskObserver; every method takes one short lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "daemon/monitor.h"

namespace brimfetch::daemon {

struct FiringTasks {
  int64_t id = 0;  // the firing, as Task::Firing names it
  WallTime when;
  std::string outcome;    // the firing's own outcome; empty while it queues
  int64_t queued = 0;     // accepted, waiting for a worker or a slot
  int64_t running = 0;
  int64_t done = 0;
  int64_t failed = 0;
  int64_t skipped = 0;    // URLs that gave no task, or that the queue did not take
};

class JobTally final : public TaskObserver {
 public:
  // A new firing of job `index` (of the configuration in force) replaces
  // what its previous firing left: later news of older tasks is ignored.
  void Begin(size_t index, int64_t id, WallTime when) EXCLUDES(mu_);
  void Skipped(size_t index, int64_t id, int64_t n) EXCLUDES(mu_);
  void Ended(size_t index, int64_t id, std::string outcome) EXCLUDES(mu_);
  // A reload may number the jobs differently: what was kept is forgotten.
  void Clear() EXCLUDES(mu_);
  std::map<size_t, FiringTasks> Take() const EXCLUDES(mu_);

  void Queued(const process::Task& task) override EXCLUDES(mu_);
  void Unqueued(const process::Task& task) override EXCLUDES(mu_);
  void Started(const process::Task& task) override EXCLUDES(mu_);
  void Finished(const process::Task& task, const TaskResult& result) override EXCLUDES(mu_);

 private:
  // The tally of the firing `id`, or null when it is not a job's last one.
  FiringTasks* find(int64_t id) REQUIRES(mu_);

  mutable common::Mutex mu_;
  std::map<size_t, FiringTasks> jobs_ GUARDED_BY(mu_);
  std::map<int64_t, size_t> byId_ GUARDED_BY(mu_);  // last firings only
};

}  // namespace brimfetch::daemon
