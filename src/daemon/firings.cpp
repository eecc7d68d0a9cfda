/*
 * Two maps under one mutex hold the tally: jobs_ keeps the counts by job index, and byId_ leads
 * from a firing's id to that index. Begin has to run before the tasks of its firing are reported,
 * because find drops events whose id it does not know.
 */
#include "daemon/firings.h"

#include <utility>

namespace brimfetch::daemon {

void JobTally::Begin(size_t index, int64_t id, WallTime when) {
  common::MutexLock lock(mu_);
  // The old id must go before the record is overwritten, or late tasks of firing 1 would be
  // counted for firing 2.
  if (auto it = jobs_.find(index); it != jobs_.end()) byId_.erase(it->second.id);
  FiringTasks& f = jobs_[index];
  f = FiringTasks{};
  f.id = id;
  f.when = when;
  byId_[id] = index;
}

void JobTally::Skipped(size_t index, int64_t id, int64_t n) {
  common::MutexLock lock(mu_);
  if (auto it = jobs_.find(index); it != jobs_.end() && it->second.id == id) it->second.skipped += n;
}

void JobTally::Ended(size_t index, int64_t id, std::string outcome) {
  common::MutexLock lock(mu_);
  if (auto it = jobs_.find(index); it != jobs_.end() && it->second.id == id) it->second.outcome = std::move(outcome);
}

void JobTally::Clear() {
  common::MutexLock lock(mu_);
  jobs_.clear();
  byId_.clear();
}

std::map<size_t, FiringTasks> JobTally::Take() const {
  common::MutexLock lock(mu_);
  return jobs_;
}

FiringTasks* JobTally::find(int64_t id) {
  if (id == 0) return nullptr;
  auto it = byId_.find(id);
  // The lookup by [] adds no entry here: Begin and Clear change both maps together, so an index in
  // byId_ is present in jobs_.
  return it == byId_.end() ? nullptr : &jobs_[it->second];
}

void JobTally::Queued(const process::Task& task) {
  common::MutexLock lock(mu_);
  if (FiringTasks* f = find(task.Firing)) ++f->queued;
}

void JobTally::Unqueued(const process::Task& task) {
  common::MutexLock lock(mu_);
  if (FiringTasks* f = find(task.Firing)) --f->queued;
}

void JobTally::Started(const process::Task& task) {
  common::MutexLock lock(mu_);
  if (FiringTasks* f = find(task.Firing)) {
    --f->queued;
    ++f->running;
  }
}

void JobTally::Finished(const process::Task& task, const TaskResult& result) {
  common::MutexLock lock(mu_);
  if (FiringTasks* f = find(task.Firing)) {
    // Relies on an earlier Started: a task goes from queued 1 to running 1, then to done or
    // failed.
    --f->running;
    ++(result.status ? f->done : f->failed);
  }
}

}  // namespace brimfetch::daemon
