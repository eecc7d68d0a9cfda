/*
 * Each task event moves a task from waiting to running and then into a short list of finished
 * ones, all under mu_, while the metric families are updated outside that lock. Events must arrive
 * in order, Queued before Started or Unqueued, since the counts are adjusted without checks. Take
 * copies the state out for display, and Metrics writes the same totals and the counters as text.
 */
#include "daemon/monitor.h"

#include <algorithm>
#include <utility>

namespace brimfetch::daemon {

namespace {
using Type = metrics::Family::Type;

// Downloads last from seconds to hours: 1 s to 6 h.
std::vector<double> durationBuckets() { return {1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600, 7200, 21600}; }
}  // namespace

// The label names set the order of the values in later Add calls: finished_ takes the tool first,
// then the outcome.
Monitor::Monitor()
    : started_("brimfetch_tasks_started_total", "Tasks whose tool was started, by tool.", Type::kCounter, {"tool"}),
      finished_("brimfetch_tasks_finished_total", "Tasks that ended, by tool and outcome (success or failure).",
                Type::kCounter, {"tool", "outcome"}),
      firings_("brimfetch_job_firings_total", "Scheduled job firings, by job index and outcome.", Type::kCounter,
               {"job", "outcome"}),
      reloads_("brimfetch_reloads_total", "Configuration reloads, by outcome (success or failure).", Type::kCounter,
               {"outcome"}),
      submissions_("brimfetch_submissions_total", "Answers to /submit, by HTTP status.", Type::kCounter, {"status"}),
      refusals_("brimfetch_queue_refusals_total",
                "Submissions and firings whose tasks the queue could not record, so that none of them was queued, "
                "by source (submit or job).",
                Type::kCounter, {"source"}),
      duration_("brimfetch_task_duration_seconds", "Run time of the tools, without the delay after a task.",
                durationBuckets()) {}

void Monitor::Queued(const process::Task& task) {
  common::MutexLock lock(mu_);
  ++tools_[task.Tool].waiting;
  ++waiting_;
}

void Monitor::Unqueued(const process::Task& task) {
  common::MutexLock lock(mu_);
  ToolCounts& c = tools_[task.Tool];
  --c.waiting;
  --waiting_;
  // Dropping idle tools keeps the map to those with work. The reference c is dead after the erase,
  // so nothing may use it below.
  if (c.running == 0 && c.waiting == 0) tools_.erase(task.Tool);
}

void Monitor::Started(const process::Task& task) {
  started_.Add({task.Tool});
  // Taken before the lock, so that waiting for mu_ cannot make the mark later.
  const int64_t mark = ChangeMarkNow();
  common::MutexLock lock(mu_);
  ToolCounts& c = tools_[task.Tool];
  --c.waiting;
  ++c.running;
  --waiting_;
  ++runningCount_;
  // The key is the task's address, which keeps two tasks with the same URL apart. The same object
  // must therefore be passed to Watching and Finished. The live line stays null until Watching
  // supplies it.
  running_[&task] = {task.URL, task.Tool, task.OutputDir, std::chrono::system_clock::now(), nullptr, mark,
                     std::nullopt, task.Id};
}

void Monitor::Watching(const process::Task& task, std::shared_ptr<const process::LiveLine> live) {
  common::MutexLock lock(mu_);
  // A task that has not started or has already finished is not in the map, and its line is
  // ignored.
  if (auto it = running_.find(&task); it != running_.end()) it->second.live = std::move(live);
}

void Monitor::Finished(const process::Task& task, const TaskResult& result) {
  const bool ok = result.status.has_value();
  const double seconds = std::chrono::duration<double>(result.took).count();
  finished_.Add({task.Tool, ok ? "success" : "failure"});
  // Failed runs are observed too. A run of 90 seconds falls between the bounds 60 and 120.
  duration_.Observe(seconds);

  // The record is built before locking, so copying its strings does not hold up other threads.
  FinishedTask done;
  done.url = task.URL;
  done.tool = task.Tool;
  done.folder = task.OutputDir;
  done.ok = ok;
  done.exitStatus = result.outcome.exitStatus;
  done.signal = result.outcome.signal;
  done.seconds = seconds;
  // The error may be read only when the status holds no value, so a success leaves both texts
  // empty.
  if (!ok) {
    done.error = result.status.error().Text();
    done.reason = result.outcome.reason;
  }
  done.finished = std::chrono::system_clock::now();

  common::MutexLock lock(mu_);
  ToolCounts& c = tools_[task.Tool];
  --c.running;
  --runningCount_;
  if (c.running == 0 && c.waiting == 0) tools_.erase(task.Tool);
  running_.erase(&task);
  // Entries are added only here, one at a time, so testing for equality is enough: with 50 kept,
  // the next one pushes out the oldest.
  if (recent_.size() == kRecentTasks) recent_.pop_front();
  recent_.push_back(std::move(done));
}

// This and the next three methods touch only metric families, so they do not take mu_.
void Monitor::JobFired(size_t job, const std::string& outcome) { firings_.Add({std::to_string(job), outcome}); }

void Monitor::Reloaded(bool ok) { reloads_.Add({ok ? "success" : "failure"}); }

void Monitor::Submitted(unsigned httpStatus) { submissions_.Add({std::to_string(httpStatus)}); }

void Monitor::Refused(const std::string& source) { refusals_.Add({source}); }

Monitor::Snapshot Monitor::Take() const {
  Snapshot s;
  common::MutexLock lock(mu_);
  s.tools = tools_;
  s.waiting = waiting_;
  s.running.reserve(running_.size());
  for (const auto& [key, r] : running_) s.running.push_back(r);
  s.recent.assign(recent_.begin(), recent_.end());
  // The map is ordered by task address, which says nothing about age, so the copies are sorted by
  // start time.
  std::stable_sort(s.running.begin(), s.running.end(),
                   [](const RunningTask& a, const RunningTask& b) { return a.started < b.started; });
  return s;
}

std::string Monitor::Metrics(bool full) const {
  int64_t running = 0, waiting = 0;
  {
    // Both gauges are read under one lock and so describe the same moment. The families are
    // written after it is released and may already include later events.
    common::MutexLock lock(mu_);
    running = runningCount_;
    waiting = waiting_;
  }
  std::string out;
  if (full) {
    started_.Write(out);
    finished_.Write(out);
  }
  metrics::WriteGauge(out, "brimfetch_tasks_running", "Tasks whose tool runs now.", static_cast<double>(running));
  metrics::WriteGauge(out, "brimfetch_tasks_queued", "Tasks queued or waiting for their tool's slot.",
                      static_cast<double>(waiting));
  // Outcomes, reloads and the answers given to other accounts are the
  // owner's business, as they are in the status document.
  if (!full) return out;
  duration_.Write(out);
  firings_.Write(out);
  reloads_.Write(out);
  submissions_.Write(out);
  refusals_.Write(out);
  return out;
}

}  // namespace brimfetch::daemon
