// What the daemon has been doing, for the status page and the metrics: it
// follows every task through the pools (as their TaskObserver), counts job
// firings, reloads and submissions, and keeps the last finished tasks in a
// bounded ring. Every method takes one short lock and never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "daemon/progress.h"
#include "process/pool.h"
#include "metrics/metrics.h"

namespace brimfetch::daemon {

using process::ExecuteFn;
using process::logDroppedTask;
using process::NewPool;
using process::Pool;
using process::TaskObserver;
using process::TaskResult;
using process::toolCaps;

using WallTime = std::chrono::system_clock::time_point;

struct RunningTask {
  std::string url, tool, folder;
  WallTime started;
  // What its tool is doing: the last line it wrote (null until the pool
  // starts the tool), and when it started on the clock of file times.
  std::shared_ptr<const process::LiveLine> live;
  int64_t changeMark = 0;
  // Filled by whoever scans the folder for a status request.
  std::optional<int64_t> bytesWritten = std::nullopt;
  int64_t id = 0;  // the task's id in the queue; 0 outside a daemon's queue
  // Filled for a status request: another daemon of the cluster took the
  // task's entry over while its tool runs here.
  bool lostClaim = false;
};

struct FinishedTask {
  std::string url, tool, folder;
  bool ok = false;
  int exitStatus = -1;  // -1: did not exit by itself
  int signal = 0;
  double seconds = 0;
  std::string error;   // the error line's text; empty on success
  std::string reason;  // the tool's last standard-error line, for failures
  WallTime finished;
};

struct ToolCounts {
  int64_t running = 0;
  int64_t waiting = 0;  // queued, or taken by a worker that waits for the tool's slot
};

class Monitor : public TaskObserver {
 public:
  static constexpr size_t kRecentTasks = 50;

  Monitor();

  void Queued(const process::Task& task) override EXCLUDES(mu_);
  void Unqueued(const process::Task& task) override EXCLUDES(mu_);
  void Withdrawn(const process::Task& task) override EXCLUDES(mu_) { Unqueued(task); }
  // Notes the time of the start, for the bytes written later.
  void Started(const process::Task& task) override EXCLUDES(mu_);
  void Watching(const process::Task& task, std::shared_ptr<const process::LiveLine> live) override EXCLUDES(mu_);
  void Finished(const process::Task& task, const TaskResult& result) override EXCLUDES(mu_);

  void JobFired(size_t job, const std::string& outcome);
  void Reloaded(bool ok);
  void Submitted(unsigned httpStatus);
  // The queue could not take the tasks of a submission or firing ("submit" or "job").
  void Refused(const std::string& source);

  struct Snapshot {
    std::map<std::string, ToolCounts> tools;  // tools with tasks running or waiting
    std::vector<RunningTask> running;         // oldest first
    std::vector<FinishedTask> recent;         // oldest first, at most kRecentTasks
    int64_t waiting = 0;
  };
  Snapshot Take() const EXCLUDES(mu_);

  // The metrics exposition: all of it with `full`, else only the gauges of
  // running and queued tasks, which the restricted status shows as well.
  std::string Metrics(bool full = true) const EXCLUDES(mu_);

 private:
  mutable common::Mutex mu_;
  std::map<std::string, ToolCounts> tools_ GUARDED_BY(mu_);
  std::map<const process::Task*, RunningTask> running_ GUARDED_BY(mu_);
  std::deque<FinishedTask> recent_ GUARDED_BY(mu_);
  int64_t waiting_ GUARDED_BY(mu_) = 0;
  int64_t runningCount_ GUARDED_BY(mu_) = 0;

  metrics::Family started_, finished_, firings_, reloads_, submissions_, refusals_;
  metrics::Histogram duration_;
};

}  // namespace brimfetch::daemon
