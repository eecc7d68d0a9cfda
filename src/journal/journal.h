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

  // Called once at a start, before anything runs: tasks a previous run left
  // started become unfinished again, except those started `maxAttempts`
  // times already, which are left as failed and returned.
  virtual common::Result<Reclaimed> Reclaim(int64_t maxAttempts) = 0;
};

}  // namespace brimfetch::journal
