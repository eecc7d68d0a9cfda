#include "queue/local.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sync.h"
#include "cron/duration.h"
#include "journal/memory.h"
#include "journal/sqlite/sqlite_journal.h"
#include "queue/recheck.h"
#include "queue/retry.h"

namespace brimfetch::queue {
namespace {

// How long a cancelled tool has between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kCancelGrace{10};
// Finished tasks between two rounds of pruning the history, and the rows one
// transaction of a round removes: small, so a submission never waits long.
constexpr int64_t kPruneEvery = 256;
constexpr int64_t kPruneBatch = 500;
// The setting that keeps the pause across restarts.
constexpr const char* kPausedSetting = "paused";
// Stands for every tool in the stored pause.
constexpr const char* kAllTools = "*";

std::string pauseText(const PauseState& p) {
  std::string out = p.all ? kAllTools : "";
  for (const std::string& tool : p.tools) out += (out.empty() ? "" : "\n") + tool;
  return out;
}

PauseState pauseOf(std::string_view text) {
  PauseState p;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view item = text.substr(0, end);
    if (item == kAllTools) {
      p.all = true;
    } else if (!item.empty()) {
      p.tools.emplace(item);
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return p;
}

bool pausedFor(const PauseState& p, const std::string& tool) { return p.all || p.tools.count(tool) != 0; }

// Where the queue's tasks stand between the pools and the book (the journal,
// or the memory without one): it keeps the book in step with the pools (an
// attempt counts once the task's slot is held, the task ends in the history
// once its tool has ended), drops the tasks cancelled while they waited,
// holds those a pause keeps back, and ends the tools of cancelled tasks.
class Ledger final : public process::TaskObserver {
 public:
  Ledger(journal::Journal& book, bool durable, std::stop_token poolStop, PauseState paused)
      : book_(book), durable_(durable), poolStop_(std::move(poolStop)), paused_(std::move(paused)) {}

  void Queued(const process::Task&) override {}
  void Unqueued(const process::Task&) override {}

  Admission Admit(const process::Task& task) override EXCLUDES(mu_) {
    if (task.Id == 0) return Admission::kRun;
    common::MutexLock l(mu_);
    if (cancelled_.erase(task.Id) != 0) return Admission::kDrop;
    if (!pausedFor(paused_, task.Tool)) return Admission::kRun;
    held_.push_back(task);
    return Admission::kHold;
  }

  void Started(const process::Task& task) override {
    if (task.Id == 0) return;
    if (common::Status st = book_.MarkStarted(task.Id); !st) common::log::Error(st.error().Text());
  }

  void Controls(const process::Task& task, std::stop_source terminate, std::stop_source kill) override
      EXCLUDES(mu_) {
    if (task.Id == 0) return;
    bool cancelNow = false;
    {
      common::MutexLock l(mu_);
      Run& run = running_[task.Id];
      run.terminate = std::move(terminate);
      run.kill = std::move(kill);
      // Cancelled between its admission and here.
      cancelNow = cancelled_.erase(task.Id) != 0;
    }
    if (cancelNow) (void)cancelRunning(task.Id);
  }

  void Running(const process::Task& task, const process::ToolProcess& tool) override {
    if (task.Id == 0 || !durable_) return;
    if (common::Status st = book_.MarkRunning(task.Id, tool); !st) common::log::Error(st.error().Text());
  }

  void Finished(const process::Task& task, const process::TaskResult& result) override EXCLUDES(mu_) {
    if (task.Id == 0) return;
    bool cancelled = false;
    {
      common::MutexLock l(mu_);
      if (auto it = running_.find(task.Id); it != running_.end()) {
        cancelled = it->second.cancelled;
        running_.erase(it);
      }
      cancelled_.erase(task.Id);
    }
    // The pool signal cut the run short: the task is not done, and runs
    // again at the next start.
    if (poolStop_.stop_requested() && !cancelled) return;
    const journal::Ending ending = EndingOf(result, cancelled);
    if (ending.state == journal::TaskState::kFailed && retryLater_ && retryLater_(task, ending)) return;
    ended(task, ending);
    if (cancelled) common::log::Info("cancelled " + task.URL, {{"task", std::to_string(task.Id)}});
  }

  // The task ended without a run (cancelled while it waited, or skipped).
  void ended(const process::Task& task, const journal::Ending& ending) EXCLUDES(mu_) {
    if (common::Status st = book_.MarkEnded(task.Id, ending); !st) common::log::Error(st.error().Text());
    bool prune = false;
    {
      common::MutexLock l(mu_);
      prune = ++sincePrune_ >= kPruneEvery;
      if (prune) sincePrune_ = 0;
    }
    if (prune && onPruneDue_) onPruneDue_();
  }

  // Asks the running task's tool to end; false when the task does not run here.
  bool cancelRunning(journal::TaskId id) EXCLUDES(mu_) {
    std::stop_source terminate;
    {
      common::MutexLock l(mu_);
      auto it = running_.find(id);
      if (it == running_.end()) return false;
      it->second.cancelled = true;
      terminate = it->second.terminate;
      deadlines_.emplace(std::chrono::steady_clock::now() + kCancelGrace, id);
    }
    killer_.notify_all();
    terminate.request_stop();
    return true;
  }

  // The task is to be dropped when a worker takes it (it waits in a pool's
  // queue), or, while a pause holds it, now. True when the pause held it.
  bool dropWaiting(journal::TaskId id) EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    auto held = std::find_if(held_.begin(), held_.end(), [id](const process::Task& t) { return t.Id == id; });
    if (held != held_.end()) {
      held_.erase(held);
      return true;
    }
    cancelled_.insert(id);
    return false;
  }

  // A task cancelled just as it started: its Controls or its end catches it.
  void cancelStarting(journal::TaskId id) EXCLUDES(mu_) {
    {
      common::MutexLock l(mu_);
      cancelled_.insert(id);
    }
    (void)cancelRunning(id);
  }

  // Sets the pause; returns the held tasks it no longer holds, oldest first.
  std::vector<process::Task> setPause(PauseState p) EXCLUDES(mu_) {
    std::vector<process::Task> freed;
    common::MutexLock l(mu_);
    paused_ = std::move(p);
    std::deque<process::Task> still;
    for (process::Task& t : held_) {
      if (pausedFor(paused_, t.Tool)) {
        still.push_back(std::move(t));
      } else {
        freed.push_back(std::move(t));
      }
    }
    held_ = std::move(still);
    return freed;
  }

  PauseState paused() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return paused_;
  }

  std::vector<process::Task> takeHeld() EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    std::vector<process::Task> out(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    held_.clear();
    return out;
  }

  // Kills the tools of cancelled tasks that outlived their grace. Runs on
  // the queue's killer thread until `stop`; wakes only for a deadline.
  void killLate(std::stop_token stop) EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    while (!stop.stop_requested()) {
      if (deadlines_.empty()) {
        killer_.wait(l, stop, [this]() REQUIRES(mu_) { return !deadlines_.empty(); });
        continue;
      }
      const auto [due, id] = *deadlines_.begin();
      if (std::chrono::steady_clock::now() < due) {
        killer_.wait_until(l, stop, due, [this, due = due]() REQUIRES(mu_) {
          return !deadlines_.empty() && deadlines_.begin()->first < due;
        });
        continue;
      }
      deadlines_.erase(deadlines_.begin());
      if (auto it = running_.find(id); it != running_.end()) {
        common::log::Warn("the cancelled task's tool outlived its grace; killing it",
                          {{"task", std::to_string(id)}});
        it->second.kill.request_stop();
      }
    }
  }

  void onPruneDue(std::function<void()> f) { onPruneDue_ = std::move(f); }
  // Asked about every failed run: true when the task waits for another.
  void onFailure(std::function<bool(const process::Task&, const journal::Ending&)> f) { retryLater_ = std::move(f); }

 private:
  struct Run {
    std::stop_source terminate;
    std::stop_source kill;
    bool cancelled = false;
  };

  journal::Journal& book_;
  const bool durable_;
  const std::stop_token poolStop_;
  std::function<void()> onPruneDue_;  // set before any pool exists
  std::function<bool(const process::Task&, const journal::Ending&)> retryLater_;  // likewise
  mutable common::Mutex mu_;
  std::condition_variable_any killer_;
  PauseState paused_ GUARDED_BY(mu_);
  std::set<journal::TaskId> cancelled_ GUARDED_BY(mu_);
  std::map<journal::TaskId, Run> running_ GUARDED_BY(mu_);
  std::deque<process::Task> held_ GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, journal::TaskId> deadlines_ GUARDED_BY(mu_);
  int64_t sincePrune_ GUARDED_BY(mu_) = 0;
};

// Holds the tasks that wait for their retry and hands each on when it is
// due. Its thread sleeps until the soonest due time, or without a deadline
// while nothing waits; an earlier arrival and the close wake it.
class DueTimer {
 public:
  explicit DueTimer(std::function<void(process::Task)> due) : due_(std::move(due)) {}

  void Add(std::chrono::system_clock::time_point due, process::Task task) EXCLUDES(mu_) {
    {
      common::MutexLock l(mu_);
      waiting_.emplace(due, std::move(task));
    }
    cv_.notify_all();
  }

  // False when the task does not wait here (any more).
  bool Remove(journal::TaskId id) EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& w) { return w.second.Id == id; });
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
  }

  int64_t Size() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return static_cast<int64_t>(waiting_.size());
  }

  // No task is handed on any more; Run returns.
  void Close() EXCLUDES(mu_) {
    {
      common::MutexLock l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // What still waits, once closed.
  std::vector<process::Task> Take() EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    std::vector<process::Task> out;
    for (auto& [due, task] : waiting_) out.push_back(std::move(task));
    waiting_.clear();
    return out;
  }

  void Run(std::stop_token stop) EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    while (!stop.stop_requested() && !closed_) {
      if (waiting_.empty()) {
        cv_.wait(l, stop, [this]() REQUIRES(mu_) { return closed_ || !waiting_.empty(); });
        continue;
      }
      const auto due = waiting_.begin()->first;
      if (std::chrono::system_clock::now() < due) {
        cv_.wait_until(l, stop, due, [this, due]() REQUIRES(mu_) {
          return closed_ || (!waiting_.empty() && waiting_.begin()->first < due);
        });
        continue;
      }
      process::Task task = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      l.unlock();
      due_(std::move(task));
      l.lock();
    }
  }

 private:
  const std::function<void(process::Task)> due_;
  mutable common::Mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::system_clock::time_point, process::Task> waiting_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class LocalQueue final : public Queue {
 public:
  // `journal` may be null: tasks then live in memory only. `cfg` makes the
  // resumed tasks again; tasks in `toolStillRuns` wait for the next start.
  LocalQueue(std::unique_ptr<journal::Journal> journal, journal::Reclaimed reclaimed, Hooks hooks,
             config::Config cfg, HistoryBounds history, PauseState paused,
             std::set<journal::TaskId> toolStillRuns = {})
      : journal_(std::move(journal)),
        memory_(journal_ ? nullptr : journal::NewMemoryJournal()),
        book_(journal_ ? *journal_ : *memory_),
        reclaimed_(std::move(reclaimed)),
        hooks_(std::move(hooks)),
        cfg_(std::move(cfg)),
        history_(history),
        toolStillRuns_(std::move(toolStillRuns)) {
    ledger_ = std::make_shared<Ledger>(book_, journal_ != nullptr, hooks_.poolStop, std::move(paused));
    ledger_->onPruneDue([this] { askPrune(); });
    ledger_->onFailure([this](const process::Task& task, const journal::Ending& failure) {
      return retryLater(task, failure);
    });
  }
  ~LocalQueue() override { Stop(); }

  common::Result<int64_t> Accept(std::vector<process::Task> tasks, std::string_view origin,
                                 std::vector<journal::TaskId>* given) override {
    if (std::any_of(tasks.begin(), tasks.end(), [](const process::Task& t) { return t.Once; })) {
      return acceptOnce(std::move(tasks), origin, given);
    }
    common::Result<std::vector<journal::TaskId>> ids = record(tasks, origin);
    if (!ids) return common::Fail(std::move(ids.error()));
    if (given != nullptr) *given = *ids;
    return offerAll(tasks);
  }

  Claim ClaimFiring(const config::Job&, size_t, std::chrono::system_clock::time_point) override {
    return Claim::kWon;
  }

  std::shared_ptr<process::TaskObserver> Observer() override { return ledger_; }

  common::Status Start() override {
    AnnounceReclaimed(reclaimed_, journal_ ? journal_->Where() : std::string());
    if (const PauseState p = ledger_->paused(); p.all || !p.tools.empty()) {
      common::log::Warn("the queue is paused; no task starts until it is resumed", {{"paused", pauseList(p)}});
    }
    auto killer = common::StartThread<std::jthread>("starting the end of cancelled tools",
                                                    [this](std::stop_token stop) { ledger_->killLate(stop); });
    if (!killer) return common::Fail(std::move(killer.error()));
    killer_ = std::move(*killer);
    if (journal_) loadWaiting();
    auto timer = common::StartThread<std::jthread>("starting the retry timer",
                                                   [this](std::stop_token stop) { timer_.Run(stop); });
    if (!timer) return common::Fail(std::move(timer.error()));
    timerThread_ = std::move(*timer);
    if (journal_) {
      auto pruner = common::StartThread<std::jthread>("starting the pruning of the history",
                                                      [this](std::stop_token stop) { prune(stop); });
      if (!pruner) return common::Fail(std::move(pruner.error()));
      pruner_ = std::move(*pruner);
      askPrune();  // what the previous runs left beyond the bounds
    }
    if (reclaimed_.unfinished == 0) return {};
    auto started = common::StartThread<std::jthread>("starting the resume of unfinished tasks",
                                                     [this](std::stop_token) { resume(); });
    if (started) {
      resumer_ = std::move(*started);
    } else {
      // Without a thread the tasks wait in the journal for the next start.
      common::log::Error(started.error().Text());
    }
    return {};
  }

  void StopTaking() override {
    stopping_.store(true);
    timer_.Close();
  }

  void Stop() override {
    StopTaking();
    if (timerThread_.joinable()) {
      timerThread_.request_stop();
      timerThread_.join();
    }
    if (const std::vector<process::Task> waiting = timer_.Take(); !waiting.empty()) {
      if (journal_) {
        common::log::Warnf("kept {} task(s) waiting for their retry in the journal; they run at the next start",
                           waiting.size());
      } else {
        for (size_t i = 0; i < waiting.size(); ++i) process::logDroppedTask();
      }
    }
    // The resume meets the closed pool; what it did not queue stays in the journal.
    if (resumer_.joinable()) resumer_.join();
    {
      common::MutexLock l(freeMu_);
      freeClosed_ = true;
    }
    freeCv_.notify_all();
    if (freer_.joinable()) freer_.join();
    if (pruner_.joinable()) {
      pruner_.request_stop();
      pruner_.join();
    }
    if (killer_.joinable()) {
      killer_.request_stop();
      killer_.join();
    }
    if (const int64_t kept = kept_.exchange(0); kept > 0) {
      common::log::Warnf("kept {} task(s) in the journal that the stop could not queue; they run at the next start",
                         kept);
    }
    std::vector<process::Task> held = ledger_->takeHeld();
    {
      common::MutexLock l(freeMu_);
      for (process::Task& t : freeing_) held.push_back(std::move(t));
      freeing_.clear();
    }
    if (held.empty()) return;
    if (journal_) {
      common::log::Warnf("kept {} paused task(s) in the journal; they run once the queue is resumed", held.size());
      return;
    }
    for (size_t i = 0; i < held.size(); ++i) process::logDroppedTask();
  }

  std::optional<ClusterStatus> Cluster() const override { return std::nullopt; }

  common::Result<TaskPage> ListTasks(const journal::TaskFilter& filter) override {
    journal::TaskFilter one = filter;
    one.limit = filter.limit + 1;  // one more tells whether a next page exists
    common::Result<journal::Listing> got = book_.ListPage(one);
    if (!got) return common::Fail(std::move(got.error()));
    TaskPage page;
    std::vector<journal::Record>& records = got->records;
    if (records.size() > filter.limit) {
      records.resize(filter.limit);
      if (!records.empty()) page.next = records.back().id;
    } else if (got->resume > 0) {
      page.next = got->resume;  // the search stopped short; the rest lies below
    }
    page.tasks = std::move(records);
    return page;
  }

  common::Result<journal::Record> GetTask(journal::TaskId id) override {
    common::Result<std::optional<journal::Record>> got = book_.GetTask(id);
    if (!got) return common::Fail(std::move(got.error()));
    if (!*got) return common::Fail(fmt::format("no task {}", id), common::ErrorKind::kNotFound);
    return std::move(**got);
  }

  common::Result<journal::Record> CancelTask(journal::TaskId id) override {
    common::Result<journal::Record> task = GetTask(id);
    if (!task) return task;
    if (journal::IsFinished(task->state)) {
      return common::Fail(fmt::format("task {} has already ended ({})", id, journal::StateName(task->state)),
                          common::ErrorKind::kConflict);
    }
    if (task->state == journal::TaskState::kQueued || task->state == journal::TaskState::kWaiting) {
      common::Result<bool> cancelled = book_.CancelWaiting(id);
      if (!cancelled) return common::Fail(std::move(cancelled.error()));
      if (*cancelled) {
        // Taken out of the retry's wait or the pause's hold now, else out
        // of the pool's queue when a worker comes to it.
        if (!timer_.Remove(id)) (void)ledger_->dropWaiting(id);
        common::log::Info("cancelled " + task->url, {{"task", std::to_string(id)}});
        return GetTask(id);
      }
      // It started meanwhile.
    }
    if (!ledger_->cancelRunning(id)) ledger_->cancelStarting(id);
    common::log::Info("cancelling " + task->url + ": asked its tool to end", {{"task", std::to_string(id)}});
    return runningNow(id, *task);
  }

  // The task a cancel asked to end, as it stands: its tool may already have
  // ended, and that end is told as the task's end; the answer still shows it
  // running, so the cancel is not told a second time.
  common::Result<journal::Record> runningNow(journal::TaskId id, const journal::Record& asked) {
    common::Result<journal::Record> now = GetTask(id);
    if (!now || !journal::IsFinished(now->state)) return now;
    journal::Record shown = asked;
    shown.state = journal::TaskState::kRunning;
    return shown;
  }

  common::Result<journal::Record> RetryTask(journal::TaskId id) override {
    common::Result<journal::Record> task = GetTask(id);
    if (!task) return task;
    if (!journal::IsFinished(task->state)) {
      return common::Fail(fmt::format("task {} has not ended ({})", id, journal::StateName(task->state)),
                          common::ErrorKind::kConflict);
    }
    common::Result<std::optional<journal::Entry>> stored = book_.StoredTask(id);
    if (!stored) return common::Fail(std::move(stored.error()));
    if (!*stored) return common::Fail(fmt::format("no task {}", id), common::ErrorKind::kNotFound);
    // Made again from the configuration in force, as at a start: a stored
    // row never chooses what runs.
    std::shared_ptr<const config::Config> cfg = hooks_.config ? hooks_.config() : nullptr;
    common::Result<process::Task> again = RecheckStored(cfg ? *cfg : cfg_, **stored);
    if (!again) {
      return common::Fail(fmt::format("task {} cannot run again: {}", id, again.error().Text()),
                          common::ErrorKind::kConflict);
    }
    again->JournalId = 0;
    again->Id = 0;
    again->Account = accountOf((*stored)->origin);
    std::vector<process::Task> tasks{std::move(*again)};
    common::Result<std::vector<journal::TaskId>> ids = record(tasks, (*stored)->origin);
    if (!ids) return common::Fail(std::move(ids.error()));
    common::log::Info("queued " + tasks.front().URL + " again",
                      {{"task", std::to_string(ids->front())}, {"retry_of", std::to_string(id)}});
    (void)offerAll(tasks);
    return GetTask(ids->front());
  }

  common::Status Pause(const std::string& tool) override {
    PauseState p = ledger_->paused();
    if (tool.empty()) {
      p.all = true;
    } else {
      p.tools.insert(tool);
    }
    return setPause(std::move(p));
  }

  common::Status Resume(const std::string& tool) override {
    PauseState p = ledger_->paused();
    if (tool.empty()) {
      p = PauseState{};
    } else {
      p.tools.erase(tool);
    }
    return setPause(std::move(p));
  }

  PauseState Paused() const override { return ledger_->paused(); }

  RetryCounts Retries() const override { return {timer_.Size(), retried_.load()}; }

 private:
  // Accept for tasks of which some are queued with `once`: each of those is
  // matched against the book first, and the others go as usual.
  common::Result<int64_t> acceptOnce(std::vector<process::Task> tasks, std::string_view origin,
                                     std::vector<journal::TaskId>* given) EXCLUDES(onceMu_) {
    enum class Fate { kRun, kSkip, kJoin };
    std::vector<Fate> fate(tasks.size(), Fate::kRun);
    std::vector<journal::TaskId> idOf(tasks.size(), 0);
    // For a task joining one of the same submission: that task's place.
    std::vector<size_t> sameAs(tasks.size(), 0);
    std::vector<process::Task> toRun;
    {
      // Held from the match to the record, so that two submissions of one
      // URL never both miss each other. Only `once` submissions take it.
      common::MutexLock l(onceMu_);
      std::map<std::tuple<std::string_view, std::string_view, std::string_view>, size_t> fresh;
      for (size_t i = 0; i < tasks.size(); ++i) {
        const process::Task& t = tasks[i];
        if (!t.Once) continue;
        const auto key = std::make_tuple(std::string_view(t.URL), std::string_view(t.Tool),
                                         std::string_view(t.OutputDir));
        if (auto it = fresh.find(key); it != fresh.end()) {
          fate[i] = Fate::kJoin;
          sameAs[i] = it->second;
          continue;
        }
        common::Result<journal::OnceMatch> match = book_.MatchOnce(t);
        if (!match) {
          return common::Fail(common::Error(fmt::format("the journal cannot be read now: {}", match.error().Text()),
                                            common::ErrorKind::kUnavailable));
        }
        if (match->live != 0) {
          fate[i] = Fate::kJoin;
          idOf[i] = match->live;
        } else if (match->done) {
          fate[i] = Fate::kSkip;
        } else {
          fresh.emplace(key, i);
        }
      }
      std::vector<process::Task> recorded;
      std::vector<size_t> at;
      for (size_t i = 0; i < tasks.size(); ++i) {
        if (fate[i] == Fate::kJoin) continue;
        recorded.push_back(tasks[i]);
        at.push_back(i);
      }
      common::Result<std::vector<journal::TaskId>> ids = record(recorded, origin);
      if (!ids) return common::Fail(std::move(ids.error()));
      for (size_t k = 0; k < recorded.size(); ++k) {
        idOf[at[k]] = (*ids)[k];
        if (fate[at[k]] == Fate::kRun) {
          toRun.push_back(std::move(recorded[k]));
          continue;
        }
        skip(recorded[k]);
      }
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (fate[i] == Fate::kJoin && idOf[i] == 0) idOf[i] = idOf[sameAs[i]];
    }
    if (given != nullptr) *given = std::move(idOf);
    return offerAll(toRun);
  }

  // A `once` task whose last run succeeded: it ends without a run.
  void skip(const process::Task& task) {
    ledger_->ended(task, journal::Ending{journal::TaskState::kSkipped, -1, 0, "already downloaded"});
    common::log::Info("skipped " + task.URL + ": already downloaded", {{"task", std::to_string(task.Id)}});
    if (hooks_.skipped) hooks_.skipped(task);
  }

  static std::string pauseList(const PauseState& p) {
    std::string out = p.all ? "all" : "";
    for (const std::string& t : p.tools) out += (out.empty() ? "" : ",") + t;
    return out;
  }

  // The account a stored task counts against: another account's submission
  // ("uid N", neither root nor the daemon's own) counts against it again.
  static int64_t accountOf(const std::string& origin) {
    if (!origin.starts_with("uid ")) return -1;
    const int64_t uid = std::atoll(origin.c_str() + 4);
    if (uid == 0 || uid == static_cast<int64_t>(::geteuid())) return -1;
    return uid;
  }

  // Gives the tasks their ids: recorded in the journal (durably, all or
  // none) or in memory.
  common::Result<std::vector<journal::TaskId>> record(std::vector<process::Task>& tasks, std::string_view origin) {
    if (tasks.empty()) return std::vector<journal::TaskId>();
    common::Result<std::vector<journal::TaskId>> ids = book_.Append(tasks, origin);
    if (!ids) {
      // Accepted means recorded: a task held only in memory would be lost
      // to a crash after its submitter was told it was queued.
      common::log::Error("failed to record tasks in the journal; none of them was queued",
                         {{"error", ids.error().Text()}, {"tasks", std::to_string(tasks.size())}});
      return common::Fail(common::Error(fmt::format("the journal cannot record tasks now: {}", ids.error().Text()),
                                        common::ErrorKind::kUnavailable));
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      tasks[i].Id = (*ids)[i];
      if (journal_) tasks[i].JournalId = (*ids)[i];
    }
    return ids;
  }

  int64_t offerAll(const std::vector<process::Task>& tasks) {
    int64_t accepted = 0;
    int64_t kept = 0;
    for (const process::Task& task : tasks) {
      const Offered offered = hooks_.offer(task);
      if (offered == Offered::kQueued) {
        ++accepted;
      } else if (task.JournalId != 0) {
        // Runs at the next start; Stop reports them all at once.
        ++kept;
      } else if (offered == Offered::kDropped) {
        process::logDroppedTask();
      }
    }
    kept_.fetch_add(kept);
    return accepted;
  }

  common::Status setPause(PauseState p) {
    const PauseState before = ledger_->paused();
    if (p == before) return {};
    if (common::Status st = book_.WriteSetting(kPausedSetting, pauseText(p)); !st) return st;
    std::vector<process::Task> freed = ledger_->setPause(p);
    if (p.all || !p.tools.empty()) {
      common::log::Info("paused the queue", {{"paused", pauseList(p)}});
    } else {
      common::log::Info("resumed the queue");
    }
    if (!freed.empty()) free(std::move(freed));
    return {};
  }

  // Offers the tasks a resume freed to the pools again, on a thread of its
  // own: an offer may wait for room in the pool's queue.
  void free(std::vector<process::Task> tasks) {
    {
      common::MutexLock l(freeMu_);
      for (process::Task& t : tasks) freeing_.push_back(std::move(t));
      if (!freer_.joinable() && !freeClosed_) {
        auto started = common::StartThread<std::jthread>("starting the release of paused tasks",
                                                         [this](std::stop_token) { feedFreed(); });
        if (!started) {
          common::log::Error(started.error().Text());
          return;
        }
        freer_ = std::move(*started);
      }
    }
    freeCv_.notify_all();
  }

  void feedFreed() {
    for (;;) {
      process::Task task;
      {
        common::MutexLock l(freeMu_);
        freeCv_.wait(l, [this]() REQUIRES(freeMu_) { return freeClosed_ || !freeing_.empty(); });
        if (freeClosed_) return;
        task = std::move(freeing_.front());
        freeing_.pop_front();
      }
      if (hooks_.offer(task) != Offered::kQueued) {
        // The daemon is stopping: the task is held again, for Stop to report.
        common::MutexLock l(freeMu_);
        freeing_.push_front(std::move(task));
        return;
      }
    }
  }

  // Keeps a failed task for another run when its policy allows one; false
  // when its failure is final.
  bool retryLater(const process::Task& task, const journal::Ending& failure) {
    const std::shared_ptr<const config::Config> now = hooks_.config ? hooks_.config() : nullptr;
    const RetryPolicy policy = PolicyFor(now ? *now : cfg_, task);
    if (policy.attempts <= 1) return false;
    common::Result<std::optional<journal::Record>> record = book_.GetTask(task.Id);
    if (!record || !*record) return false;
    const int64_t runs = (*record)->attempts;
    if (runs >= policy.attempts) return false;
    if (IsPermanent(policy, failure.exitStatus, failure.reason)) {
      common::log::Info("not retrying " + task.URL + ": the failure is permanent",
                        {{"task", std::to_string(task.Id)}, {"reason", failure.reason}});
      return false;
    }
    Retrying r;
    r.attempt = runs + 1;
    r.attempts = policy.attempts;
    r.wait = RetryWait(runs, policy);
    r.due = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(r.wait);
    r.reason = failure.reason;
    common::Result<bool> marked = book_.MarkWaiting(task.Id, r.due, failure);
    if (!marked) {
      common::log::Error("cannot keep the failed task for its retry",
                         {{"task", std::to_string(task.Id)}, {"error", marked.error().Text()}});
      return false;
    }
    if (!*marked) return false;
    // Counted before the line is logged: whoever reads it finds the task waiting.
    retried_.fetch_add(1);
    timer_.Add(r.due, task);
    common::log::Warn(fmt::format("retrying {} in {}", task.URL, WaitText(r.wait)),
                      {{"attempt", fmt::format("{}/{}", r.attempt, r.attempts)},
                       {"reason", r.reason},
                       {"task", std::to_string(task.Id)}});
    if (hooks_.retrying) hooks_.retrying(task, r);
    return true;
  }

  // A waiting task is due: queued again, unless it was cancelled meanwhile.
  void due(process::Task task) {
    common::Result<bool> queued = book_.MarkDue(task.Id);
    if (!queued) {
      common::log::Error("cannot queue the task for its retry",
                         {{"task", std::to_string(task.Id)}, {"error", queued.error().Text()}});
      return;
    }
    if (!*queued) return;
    std::vector<process::Task> one;
    one.push_back(std::move(task));
    free(std::move(one));
  }

  // The tasks a previous run left waiting for their retry wait again, each
  // until its own due time (one already past runs at once).
  void loadWaiting() {
    common::Result<std::vector<journal::Entry>> waiting = journal_->ListWaiting();
    if (!waiting) {
      common::log::Error("failed to read the tasks waiting for their retry", {{"error", waiting.error().Text()}});
      return;
    }
    for (const journal::Entry& e : *waiting) {
      if (toolStillRuns_.count(e.id) != 0) continue;
      common::Result<process::Task> task = RecheckStored(cfg_, e);
      if (!task) {
        setAside(e, task.error());
        continue;
      }
      timer_.Add(e.due, std::move(*task));
    }
    if (!waiting->empty()) common::log::Infof("{} task(s) wait for their retry", waiting->size());
  }

  void askPrune() {
    {
      common::MutexLock l(pruneMu_);
      pruneDue_ = true;
    }
    pruneCv_.notify_all();
  }

  // Removes the history beyond its bounds a small transaction at a time,
  // whenever enough tasks have ended since the last round. Never polls.
  void prune(std::stop_token stop) {
    for (;;) {
      {
        common::MutexLock l(pruneMu_);
        if (!pruneCv_.wait(l, stop, [this]() REQUIRES(pruneMu_) { return pruneDue_; })) return;
        pruneDue_ = false;
      }
      int64_t removed = 0;
      for (;;) {
        if (stop.stop_requested()) return;
        const auto cutoff = std::chrono::system_clock::now() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(history_.keep);
        common::Result<int64_t> n = book_.PruneHistory(cutoff, history_.max, kPruneBatch);
        if (!n) {
          common::log::Error("failed to prune the history", {{"error", n.error().Text()}});
          break;
        }
        removed += *n;
        if (*n < kPruneBatch) break;
      }
      if (removed > 0) common::log::Info("pruned the history", {{"removed", std::to_string(removed)}});
    }
  }

  // Queues the reclaimed tasks, oldest first, a page at a time: there may be
  // more of them than the pool's queue holds.
  void resume() {
    constexpr size_t kPage = 256;  // bounds the memory the resume takes
    int64_t fed = 0;
    int64_t aside = 0;
    journal::TaskId after = 0;
    bool refused = false;
    while (!refused && !stopping_.load()) {
      common::Result<std::vector<journal::Entry>> page = journal_->ListUnfinished(after, reclaimed_.last, kPage);
      if (!page) {
        common::log::Errorf("failed to resume tasks: {}", page.error().Text());
        return;
      }
      if (page->empty()) return;
      for (journal::Entry& e : *page) {
        if (stopping_.load()) {
          refused = true;
          break;
        }
        if (toolStillRuns_.count(e.id) != 0) {
          after = e.id;
          continue;
        }
        common::Result<process::Task> task = RecheckStored(cfg_, e);
        if (!task) {
          setAside(e, task.error());
          after = e.id;
          ++aside;
          continue;
        }
        if (hooks_.offer(*task) != Offered::kQueued) {
          refused = true;
          break;
        }
        after = e.id;
        ++fed;
      }
    }
    common::log::Infof("left {} resumed task(s) in the journal for the next start",
                       reclaimed_.unfinished - fed - aside);
  }

  // A row this configuration would not have produced: reported, and kept
  // where the user can look at it, but never run.
  void setAside(const journal::Entry& e, const common::Error& why) {
    common::log::Error(fmt::format("refused journal task {}: {}; it stays in the journal and never runs", e.id,
                                   why.Text()),
                       {{"id", std::to_string(e.id)},
                        {"url", e.task.URL},
                        {"tool", e.task.Tool},
                        {"origin", e.origin},
                        {"journal", journal_->Where()}});
    if (common::Status st = journal_->SetAside(e.id); !st) common::log::Error(st.error().Text());
  }

  // Destroyed last, after every thread that writes to it.
  const std::unique_ptr<journal::Journal> journal_;
  const std::unique_ptr<journal::Journal> memory_;  // the book without a journal
  journal::Journal& book_;  // journal_ or memory_
  const journal::Reclaimed reclaimed_;
  const Hooks hooks_;
  const config::Config cfg_;  // as the daemon started
  const HistoryBounds history_;
  std::shared_ptr<Ledger> ledger_;
  // Tasks whose previous tool could not be ended: they wait for the next start.
  const std::set<journal::TaskId> toolStillRuns_;
  // Accepted tasks that a stop kept in the journal rather than queue.
  std::atomic<int64_t> kept_{0};
  std::atomic<bool> stopping_{false};
  common::Mutex onceMu_;  // see acceptOnce

  // Tasks a resume freed, on their way back to the pools.
  common::Mutex freeMu_;
  std::condition_variable_any freeCv_;
  std::deque<process::Task> freeing_ GUARDED_BY(freeMu_);
  bool freeClosed_ GUARDED_BY(freeMu_) = false;

  common::Mutex pruneMu_;
  std::condition_variable_any pruneCv_;
  bool pruneDue_ GUARDED_BY(pruneMu_) = false;

  // Feeds the journal's unfinished tasks to the pools; joined by Stop.
  std::jthread resumer_;
  std::jthread freer_;   // feeds freed tasks; started by the first resume that frees any
  std::jthread pruner_;  // prunes the history; with a journal only
  std::jthread killer_;  // kills cancelled tools that outlive their grace

  DueTimer timer_{[this](process::Task task) { due(std::move(task)); }};
  std::atomic<int64_t> retried_{0};
  std::jthread timerThread_;  // hands waiting tasks on when due; joined by Stop
};

// How long a tool left by a previous run has to end after SIGTERM, and
// then after SIGKILL.
constexpr std::chrono::seconds kLeftoverGrace{5};

// Ends the tools that a previous run started and never saw end, before any
// task runs again: a second copy must never run beside the first. Ending
// rather than waiting: the restart is bounded (a stalled tool could hold it
// for ever), the old tool runs outside the caps, and its outcome cannot be
// read (it is no child of this process), so the task runs again anyway.
// Returns the tasks whose tool could not be ended; they stay in the journal
// for the next start.
std::set<journal::TaskId> endToolsLeft(const std::vector<journal::Entry>& left) {
  std::set<journal::TaskId> stillRuns;
  for (const journal::Entry& e : left) {
    const common::Result<process::LeftoverEnd> ended = process::EndLeftover(e.tool, kLeftoverGrace, kLeftoverGrace);
    const std::string pid = std::to_string(e.tool.pid);
    const std::string id = std::to_string(e.id);
    if (!ended) {
      common::log::Error("cannot end the tool a previous run left running; the task waits in the journal",
                         {{"url", e.task.URL}, {"tool", e.task.Tool}, {"pid", pid}, {"id", id},
                          {"error", ended.error().Text()}});
      stillRuns.insert(e.id);
      continue;
    }
    switch (*ended) {
      case process::LeftoverEnd::kGone:
        break;
      case process::LeftoverEnd::kTerminated:
      case process::LeftoverEnd::kKilled:
        common::log::Warn("ended the tool a previous run left running rather than wait for it; the task runs again",
                          {{"url", e.task.URL}, {"tool", e.task.Tool}, {"pid", pid}, {"id", id},
                           {"signal", *ended == process::LeftoverEnd::kTerminated ? "SIGTERM" : "SIGKILL"}});
        break;
      case process::LeftoverEnd::kRunning:
        common::log::Error("the tool a previous run left running does not end; the task waits in the journal",
                           {{"url", e.task.URL}, {"tool", e.task.Tool}, {"pid", pid}, {"id", id}});
        stillRuns.insert(e.id);
        break;
    }
  }
  return stillRuns;
}

}  // namespace

common::Result<HistoryBounds> historyBounds(const config::HistoryConfig& history) {
  HistoryBounds b;
  if (history.Max < 0) return common::Fail(fmt::format("invalid value {} for history.max: it must not be negative", history.Max));
  if (history.Max > 0) b.max = history.Max;
  if (!history.Keep.empty()) {
    const std::string& text = history.Keep;
    // Days as well, which the duration texts lack: "30d".
    if (text.size() > 1 && text.back() == 'd' &&
        text.find_first_not_of("0123456789") == text.size() - 1) {
      const int64_t days = std::atoll(text.c_str());
      if (days > 365 * 1000) return common::Fail("invalid value " + text + " for history.keep: too long");
      b.keep = std::chrono::hours(24 * days);
    } else {
      common::Result<std::chrono::nanoseconds> d = cron::ParseDuration(text);
      if (!d) return common::Fail(common::Error::Wrap("invalid value for history.keep: ", std::move(d.error())));
      if (d->count() <= 0) return common::Fail("invalid value " + text + " for history.keep: it must be positive");
      b.keep = *d;
    }
  }
  return b;
}

void AnnounceReclaimed(const journal::Reclaimed& reclaimed, const std::string& where) {
  for (const journal::Entry& e : reclaimed.failed) {
    common::log::Error("task failed: its tool was started too often without ending; it stays in the journal",
                       {{"url", e.task.URL},
                        {"tool", e.task.Tool},
                        {"attempts", std::to_string(e.attempts)},
                        {"id", std::to_string(e.id)},
                        {"journal", where}});
  }
  if (reclaimed.unfinished > 0) {
    common::log::Infof("resuming {} task(s) left unfinished by a previous run", reclaimed.unfinished);
  }
}

common::Result<std::unique_ptr<Queue>> OpenLocalQueue(const config::Config& cfg, Hooks hooks) {
  if (std::optional<journal::BadSetting> bad = CheckRetry(cfg)) return common::Fail(std::move(bad->error));
  std::unique_ptr<journal::Journal> journal;
  journal::Reclaimed reclaimed;
  if (cfg.Journal && !cfg.State.Dir.empty()) {
    common::Result<std::unique_ptr<journal::Journal>> opened = journal::OpenSqliteJournal(
        cfg.State.Dir, cfg.State.Journal.empty() ? journal::kJournalFileName : cfg.State.Journal);
    if (!opened) return common::Fail(std::move(opened.error()));
    journal = std::move(*opened);
    common::Result<journal::Reclaimed> r = journal->Reclaim(journal::kMaxAttempts);
    if (!r) return common::Fail(std::move(r.error()));
    reclaimed = std::move(*r);
  }
  common::Result<HistoryBounds> history = historyBounds(cfg.History);
  if (!history) return common::Fail(std::move(history.error()));
  PauseState paused;
  if (journal) {
    common::Result<std::optional<std::string>> stored = journal->ReadSetting(kPausedSetting);
    if (!stored) return common::Fail(std::move(stored.error()));
    if (*stored) paused = pauseOf(**stored);
  }
  std::set<journal::TaskId> stillRuns = endToolsLeft(reclaimed.toolsLeft);
  return std::make_unique<LocalQueue>(std::move(journal), std::move(reclaimed), std::move(hooks), cfg, *history,
                                      std::move(paused), std::move(stillRuns));
}

}  // namespace brimfetch::queue
