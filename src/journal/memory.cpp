/*
 * Keeps a journal in process memory, with unfinished tasks in a map by id and ended ones in a
 * bounded deque. Append puts a task in the map, the Mark calls move it between queued, running and
 * waiting, and every ending goes through one private helper that shifts it to the deque. Listings
 * merge the two containers by id. One mutex guards all state that changes, so a check and the
 * change that depends on it happen under a single lock.
 */
#include "journal/memory.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "common/mutex.h"

namespace brimfetch::journal {
namespace {

// The same task in two forms: `entry` is handed back to run it, `record` is shown to users. A
// value that both hold, such as the due time, has to be set in both.
struct Item {
  Entry entry;
  Record record;
};

bool matches(const TaskFilter& f, const Record& r) {
  if (f.before != 0 && r.id >= f.before) return false;
  if (f.state && *f.state != r.state) return false;
  if (f.origin && *f.origin != r.origin) return false;
  return f.urlPart.empty() || r.url.find(f.urlPart) != std::string::npos;
}

class MemoryJournal final : public Journal {
 public:
  explicit MemoryJournal(size_t history) : history_(history) {}

  const std::string& Where() const override { return where_; }

  common::Result<std::vector<TaskId>> Append(std::span<const process::Task> tasks, std::string_view origin) override
      EXCLUDES(mu_) {
    const auto now = std::chrono::system_clock::now();
    std::vector<TaskId> ids;
    ids.reserve(tasks.size());
    common::MutexLock l(mu_);
    for (const process::Task& t : tasks) {
      // Incremented before use, so the first id is 1 and zero stays free to mean none. Holding the
      // lock over the whole loop gives one submission consecutive ids.
      const TaskId id = ++last_;
      Item item;
      item.entry.id = id;
      item.entry.task = t;
      item.entry.task.Id = id;
      item.entry.origin = std::string(origin);
      item.entry.accepted = now;
      item.record.id = id;
      item.record.url = t.URL;
      item.record.tool = t.Tool;
      item.record.folder = t.OutputDir;
      item.record.origin = item.entry.origin;
      item.record.queued = now;
      item.record.priority = t.Priority;
      live_.emplace(id, std::move(item));
      ids.push_back(id);
    }
    return ids;
  }

  common::Status MarkStarted(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    // An unknown id changes nothing and still reports success.
    if (auto it = live_.find(id); it != live_.end()) {
      it->second.record.state = TaskState::kRunning;
      ++it->second.record.attempts;
      it->second.record.started = std::chrono::system_clock::now();
    }
    return {};
  }

  // A default Ending means done, so a task finished this way enters the history as done with exit
  // status -1.
  common::Status MarkFinished(TaskId id) override { return MarkEnded(id, Ending{}); }

  common::Status MarkEnded(TaskId id, const Ending& ending) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    end(id, ending);
    return {};
  }

  common::Result<bool> CancelWaiting(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    // Checked under the same lock as the move below, so the task cannot be marked started in
    // between.
    if (it->second.record.state != TaskState::kQueued && it->second.record.state != TaskState::kWaiting) return false;
    end(id, Ending{TaskState::kCancelled, -1, 0, "cancelled"});
    return true;
  }

  common::Result<bool> MarkWaiting(TaskId id, std::chrono::system_clock::time_point due,
                                   const Ending& last) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    auto it = live_.find(id);
    // Only a running task can wait for a retry; one that was ended meanwhile is no longer in
    // `live_` and gives false.
    if (it == live_.end() || it->second.record.state != TaskState::kRunning) return false;
    Record& r = it->second.record;
    r.state = TaskState::kWaiting;
    r.due = due;
    r.exitStatus = last.exitStatus;
    r.signal = last.signal;
    r.reason = last.reason;
    // ListWaiting returns entries and sorts by this copy, not by the record's.
    it->second.entry.due = due;
    return true;
  }

  common::Result<std::vector<Entry>> ListWaiting() override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    std::vector<Entry> out;
    for (const auto& [id, item] : live_) {
      if (item.record.state == TaskState::kWaiting) out.push_back(item.entry);
    }
    // `live_` is walked by ascending id and the sort is stable, so tasks due at the same moment
    // stay in the order they were accepted.
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.due < b.due; });
    return out;
  }

  common::Result<bool> MarkDue(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    auto it = live_.find(id);
    if (it == live_.end() || it->second.record.state != TaskState::kWaiting) return false;
    it->second.record.state = TaskState::kQueued;
    it->second.record.due.reset();
    return true;
  }

  // Nothing outlives the process, so there is never work of a previous run to list; Reclaim
  // reports none for the same reason.
  common::Result<std::vector<Entry>> ListUnfinished(TaskId, TaskId, size_t) override {
    return std::vector<Entry>();
  }

  common::Result<Reclaimed> Reclaim(int64_t) override { return Reclaimed(); }

  common::Result<std::vector<Record>> ListTasks(const TaskFilter& filter) override EXCLUDES(mu_) {
    std::vector<Record> out;
    common::MutexLock l(mu_);
    // A task may finish before an older one: both lists are merged by id.
    auto live = live_.rbegin();
    auto done = done_.rbegin();
    // The limit counts matches, not rows looked at, so a narrow filter may walk both containers to
    // their ends.
    while (out.size() < filter.limit && (live != live_.rend() || done != done_.rend())) {
      const Record* next = nullptr;
      // Takes the larger id of the two heads: live 9 and 4 with done 7 gives 9, 7, 4. This relies
      // on both being sorted by id.
      if (live != live_.rend() && (done == done_.rend() || live->first > done->first.id)) {
        next = &(live++)->second.record;
      } else {
        next = &(done++)->first;
      }
      if (matches(filter, *next)) out.push_back(*next);
    }
    return out;
  }

  common::Result<std::optional<Record>> GetTask(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    if (auto it = live_.find(id); it != live_.end()) return std::optional<Record>(it->second.record);
    for (const auto& [r, e] : done_) {
      if (r.id == id) return std::optional<Record>(r);
    }
    return std::optional<Record>();
  }

  common::Result<OnceMatch> MatchOnce(const process::Task& task) override EXCLUDES(mu_) {
    auto same = [&task](const Entry& e) {
      return e.task.URL == task.URL && e.task.Tool == task.Tool && e.task.OutputDir == task.OutputDir;
    };
    OnceMatch m;
    common::MutexLock l(mu_);
    for (const auto& [id, item] : live_) {
      // A live match needs `Once` on the queued task as well, and it returns at once, leaving
      // `done` false. The history search below ignores `Once`.
      if (item.entry.task.Once && same(item.entry) && !IsFinished(item.record.state)) {
        m.live = id;
        return m;
      }
    }
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      // Skipped runs are passed over, and the first other match from the highest id down decides:
      // skipped, failed, done in that order gives false, because the loop stops at the failed one.
      if (it->first.state == TaskState::kSkipped || !same(it->second)) continue;
      m.done = it->first.state == TaskState::kDone;
      break;
    }
    return m;
  }

  common::Result<std::optional<Entry>> StoredTask(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    if (auto it = live_.find(id); it != live_.end()) return std::optional<Entry>(it->second.entry);
    for (const auto& [r, e] : done_) {
      if (r.id == id) return std::optional<Entry>(e);
    }
    return std::optional<Entry>();
  }

  common::Result<std::optional<std::string>> ReadSetting(const std::string& key) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    auto it = settings_.find(key);
    if (it == settings_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  common::Status WriteSetting(const std::string& key, const std::string& value) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    settings_[key] = value;
    return {};
  }

 private:
  // The one way out of `live_`. An id that is not there is ignored, so ending a task twice keeps
  // the first outcome.
  void end(TaskId id, const Ending& ending) REQUIRES(mu_) {
    auto it = live_.find(id);
    if (it == live_.end()) return;
    // Moved out before the erase, which destroys the map's node.
    Item item = std::move(it->second);
    live_.erase(it);
    item.record.state = ending.state;
    item.record.exitStatus = ending.exitStatus;
    item.record.signal = ending.signal;
    item.record.reason = ending.reason;
    item.record.due.reset();
    item.record.ended = std::chrono::system_clock::now();
    // With no history the task is forgotten here, already erased from `live_`.
    if (history_ == 0) return;
    // Kept in the order of their ids, which is what listings walk.
    auto at = done_.end();
    while (at != done_.begin() && std::prev(at)->first.id > id) --at;
    done_.emplace(at, std::move(item.record), std::move(item.entry));
    // Drops the smallest id, whichever task ended first. One insertion adds one row, so one
    // removal restores the bound.
    if (done_.size() > history_) done_.pop_front();
  }

  const std::string where_ = "memory";
  const size_t history_;
  // `where_` and `history_` are const and are read without it.
  common::Mutex mu_;
  TaskId last_ GUARDED_BY(mu_) = 0;
  std::map<TaskId, Item> live_ GUARDED_BY(mu_);
  std::deque<std::pair<Record, Entry>> done_ GUARDED_BY(mu_);  // by id, oldest first
  std::map<std::string, std::string> settings_ GUARDED_BY(mu_);
};

}  // namespace

// `history` bounds only ended tasks; the number of unfinished ones has no limit here.
std::unique_ptr<Journal> NewMemoryJournal(size_t history) { return std::make_unique<MemoryJournal>(history); }

}  // namespace brimfetch::journal
