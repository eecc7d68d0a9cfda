// The durable record of accepted tasks. A task is appended when the daemon
// accepts it, marked started when its tool starts and removed once the tool
// has ended, so whatever is still in the journal at a start is work that a
// previous run accepted and never finished. Implementations are safe to call
// from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "process/runner.h"
#include "process/task.h"

namespace brimfetch::journal {

// Identifies a task in its journal; grows with every append, so a smaller id
// was accepted earlier. Zero is never an id.
using TaskId = int64_t;

// How often a task's tool may be started before a start finds it unfinished
// again and leaves it in the journal as failed.
inline constexpr int64_t kMaxAttempts = 3;

// A task as the journal holds it.
struct Entry {
  TaskId id = 0;
  process::Task task;  // its JournalId is `id`
  std::string origin;  // who handed it in: "job N" or "uid N"
  std::chrono::system_clock::time_point accepted;
  int64_t attempts = 0;  // how often its tool was started
  process::ToolProcess tool;  // its last tool's process, from MarkRunning; pid 0 when none is known
  // Why its stored fields do not make a task as written (one could not be
  // read whole); empty when they do. Such an entry never runs.
  std::string malformed;
  std::chrono::system_clock::time_point due{};  // when a task waiting for its retry runs again
};

// Where a task stands, as users see it.
enum class TaskState { kQueued, kWaiting, kRunning, kDone, kFailed, kCancelled, kSkipped };

// "queued", "waiting", "running", "done", "failed", "cancelled", "skipped".
std::string_view StateName(TaskState state);
std::optional<TaskState> StateNamed(std::string_view name);
// Whether a task in `state` is over: nothing of it waits or runs.
bool IsFinished(TaskState state);

// How a task's run ended, for its history.
struct Ending {
  TaskState state = TaskState::kDone;  // done, failed or cancelled
  int exitStatus = -1;                 // -1: it did not exit by itself
  int signal = 0;
  std::string reason;
};

// A task as users see it: what it is, where it stands, how it ended.
struct Record {
  TaskId id = 0;
  std::string url, tool, folder, origin;
  TaskState state = TaskState::kQueued;
  int64_t attempts = 0;
  int64_t priority = 0;
  std::chrono::system_clock::time_point queued;
  std::optional<std::chrono::system_clock::time_point> started, ended;
  int exitStatus = -1;
  int signal = 0;
  std::string reason;
  // When a task waiting for its retry runs again (state kWaiting only).
  std::optional<std::chrono::system_clock::time_point> due;
  // The daemon of a cluster that ran it (its consumer name); empty on one
  // machine, and for a task no daemon has started.
  std::string daemon;
};

// What a journal holds of the URL, tool and folder of a task queued with
// `once` (see Journal::MatchOnce).
struct OnceMatch {
  // A task of the same URL, tool and folder, itself queued with `once`, that
  // waits or runs; 0 for none.
  TaskId live = 0;
  // The last run of the same URL, tool and folder that ended, skips aside,
  // succeeded.
  bool done = false;
};

// Which tasks a listing gives: newest first, ids below `before` (0: from the
// newest), at most `limit`.
struct TaskFilter {
  std::optional<TaskState> state;
  std::string urlPart;                // the URL holds it; empty: any
  std::optional<std::string> origin;  // exactly this origin; nullopt: any
  TaskId before = 0;
  size_t limit = 50;
};

// Whether `filter` selects `r` (its limit aside).
bool Matches(const TaskFilter& filter, const Record& r);

// A page of a listing. A search that reads rows one by one stops after a
// bound even when fewer than the limit matched; `resume` is then where the
// next page starts (its `before`), 0 when the search went to the end.
struct Listing {
  std::vector<Record> records;
  TaskId resume = 0;
};

// What Reclaim did with the tasks that a previous run left started.
struct Reclaimed {
  std::vector<Entry> failed;  // started too often; kept in the journal, never listed again
  int64_t unfinished = 0;     // tasks that ListUnfinished will give, old and reclaimed
  TaskId last = 0;            // the newest of them; 0 when there are none
  // Tasks whose tool had started and was never seen ending, failed or not:
  // that tool may still run, and must end before the task runs again.
  std::vector<Entry> toolsLeft;
};

// What a cluster's shared queue holds, for /status and /metrics.
struct ClusterView {
  int64_t length = 0;                       // entries not yet finished, delivered or not
  int64_t pending = 0;                      // delivered and not yet acknowledged
  std::map<std::string, int64_t> pendingBy; // per consumer, only those with entries
  std::vector<std::string> consumers;       // every consumer the group has seen
  std::string lastId;                       // the newest id the stream ever gave
};

// A setting a journal refuses: its key ("queue.reclaim_after") and why, so
// a checker can point at the line that holds it.
struct BadSetting {
  std::string key;
  common::Error error;
};

class Journal {
 public:
  virtual ~Journal() = default;

  // The place of the journal, for messages.
  virtual const std::string& Where() const = 0;

  // Records every task of one submission or firing, all or none, durably
  // before returning. The ids follow the order of `tasks`.
  virtual common::Result<std::vector<TaskId>> Append(std::span<const process::Task> tasks,
                                                     std::string_view origin) = 0;

  // Counts an attempt: the task's tool is starting.
  virtual common::Status MarkStarted(TaskId id) = 0;

  // The task's tool runs as `tool`; kept until the next attempt starts or
  // the task leaves the journal. A journal without use for it ignores it.
  virtual common::Status MarkRunning(TaskId /*id*/, const process::ToolProcess& /*tool*/) { return {}; }

  // The task's tool has ended (whatever its outcome): the task leaves the journal.
  virtual common::Status MarkFinished(TaskId id) = 0;

  // Up to `limit` unfinished tasks with after < id <= through, oldest first.
  // Tasks left as failed are not listed.
  virtual common::Result<std::vector<Entry>> ListUnfinished(TaskId after, TaskId through, size_t limit) = 0;

  // Keeps a task in the journal but out of every list: a row that fails the
  // checks of a read-back is never run, and never deleted unseen. Only a
  // journal whose rows are read back on this machine keeps tasks aside.
  virtual common::Status SetAside(TaskId id) {
    return common::Fail("journal " + Where() + " keeps no tasks aside (task " + std::to_string(id) + ")");
  }

  // The tool of the task has ended (or its run was given up) as `ending`
  // says: the task leaves the unfinished ones and, in a journal that keeps
  // them, goes to the history. A journal without a history forgets it.
  virtual common::Status MarkEnded(TaskId id, const Ending& /*ending*/) { return MarkFinished(id); }

  // Ends a task that waits and has not started: it goes to the history as
  // cancelled. False when the task is not waiting (running, finished or unknown).
  virtual common::Result<bool> CancelWaiting(TaskId id) {
    return common::Fail("journal " + Where() + " cannot cancel task " + std::to_string(id));
  }

  // What the journal holds of `task`'s URL, tool and folder, for a task
  // queued with `once`. A journal without a history knows of no run.
  virtual common::Result<OnceMatch> MatchOnce(const process::Task& /*task*/) { return OnceMatch{}; }
  // The task's run failed as `last` says and it runs again at `due`: it
  // waits (state kWaiting) in no queue until MarkDue, across restarts where
  // the journal is durable. False when the task was not running.
  virtual common::Result<bool> MarkWaiting(TaskId id, std::chrono::system_clock::time_point /*due*/,
                                           const Ending& /*last*/) {
    return common::Fail("journal " + Where() + " cannot keep task " + std::to_string(id) + " for a retry");
  }
  // A waiting task is due: it is queued again. False when it no longer
  // waits (it was cancelled meanwhile).
  virtual common::Result<bool> MarkDue(TaskId id) {
    return common::Fail("journal " + Where() + " cannot queue task " + std::to_string(id) + " again");
  }
  // Every task waiting for its retry, with its due time, soonest first.
  virtual common::Result<std::vector<Entry>> ListWaiting() { return std::vector<Entry>(); }

  // Tasks of the history and the unfinished ones, as `filter` selects them.
  virtual common::Result<std::vector<Record>> ListTasks(const TaskFilter& /*filter*/) {
    return common::Fail("journal " + Where() + " keeps no history");
  }
  // The same as a page that may stop short of the limit (see Listing).
  virtual common::Result<Listing> ListPage(const TaskFilter& filter) {
    common::Result<std::vector<Record>> got = ListTasks(filter);
    if (!got) return common::Fail(std::move(got.error()));
    return Listing{std::move(*got), 0};
  }
  // One task; nullopt when the journal does not know it.
  virtual common::Result<std::optional<Record>> GetTask(TaskId /*id*/) {
    return common::Fail("journal " + Where() + " keeps no history");
  }
  // The stored task behind a history row, to run it again; nullopt when unknown.
  virtual common::Result<std::optional<Entry>> StoredTask(TaskId /*id*/) {
    return common::Fail("journal " + Where() + " keeps no history");
  }
  // Removes at most `batch` history rows that ended before `cutoff` or are
  // beyond the newest `keep`, oldest first; returns how many went.
  virtual common::Result<int64_t> PruneHistory(std::chrono::system_clock::time_point /*cutoff*/, int64_t /*keep*/,
                                               int64_t /*batch*/) {
    return int64_t{0};
  }

  // A small named value kept across restarts (the pause); nullopt when unset.
  virtual common::Result<std::optional<std::string>> ReadSetting(const std::string& /*key*/) {
    return std::optional<std::string>();
  }
  virtual common::Status WriteSetting(const std::string& key, const std::string& /*value*/) {
    return common::Fail("journal " + Where() + " keeps no setting " + key);
  }

  // Called once at a start, before anything runs: tasks a previous run left
  // started become unfinished again, except those started `maxAttempts`
  // times already, which are left as failed and returned.
  virtual common::Result<Reclaimed> Reclaim(int64_t maxAttempts) = 0;
};

}  // namespace brimfetch::journal
