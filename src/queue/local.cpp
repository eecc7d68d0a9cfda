#include "queue/local.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sync.h"
#include "journal/sqlite/sqlite_journal.h"
#include "queue/recheck.h"

namespace brimfetch::queue {
namespace {

// Keeps the journal in step with the pools: a task's attempt counts once its
// slot is held, and its row goes once its tool has ended.
class JournalMarks final : public process::TaskObserver {
 public:
  JournalMarks(journal::Journal& journal, std::stop_token poolStop)
      : journal_(journal), poolStop_(std::move(poolStop)) {}

  void Queued(const process::Task&) override {}
  void Unqueued(const process::Task&) override {}
  void Started(const process::Task& task) override {
    if (task.JournalId == 0) return;
    if (common::Status st = journal_.MarkStarted(task.JournalId); !st) common::log::Error(st.error().Text());
  }
  void Running(const process::Task& task, const process::ToolProcess& tool) override {
    if (task.JournalId == 0) return;
    if (common::Status st = journal_.MarkRunning(task.JournalId, tool); !st) common::log::Error(st.error().Text());
  }
  void Finished(const process::Task& task, const process::TaskResult&) override {
    // The pool signal cut the run short: the task is not done, and runs
    // again at the next start.
    if (task.JournalId == 0 || poolStop_.stop_requested()) return;
    if (common::Status st = journal_.MarkFinished(task.JournalId); !st) common::log::Error(st.error().Text());
  }

 private:
  journal::Journal& journal_;
  const std::stop_token poolStop_;
};

class LocalQueue final : public Queue {
 public:
  // `journal` may be null: tasks then live in memory only. `cfg` makes the
  // resumed tasks again; tasks in `toolStillRuns` wait for the next start.
  LocalQueue(std::unique_ptr<journal::Journal> journal, journal::Reclaimed reclaimed, Hooks hooks,
             config::Config cfg, std::set<journal::TaskId> toolStillRuns = {})
      : journal_(std::move(journal)),
        reclaimed_(std::move(reclaimed)),
        hooks_(std::move(hooks)),
        cfg_(std::move(cfg)),
        toolStillRuns_(std::move(toolStillRuns)) {
    if (journal_) marks_ = std::make_shared<JournalMarks>(*journal_, hooks_.poolStop);
  }
  ~LocalQueue() override { Stop(); }

  common::Result<int64_t> Accept(std::vector<process::Task> tasks, std::string_view origin) override {
    if (journal_ && !tasks.empty()) {
      common::Result<std::vector<journal::TaskId>> ids = journal_->Append(tasks, origin);
      if (!ids) {
        // Accepted means recorded: a task held only in memory would be lost
        // to a crash after its submitter was told it was queued.
        common::log::Error("failed to record tasks in the journal; none of them was queued",
                           {{"error", ids.error().Text()}, {"tasks", std::to_string(tasks.size())}});
        return common::Fail(common::Error(fmt::format("the journal cannot record tasks now: {}", ids.error().Text()),
                                          common::ErrorKind::kUnavailable));
      }
      for (size_t i = 0; i < tasks.size(); ++i) tasks[i].JournalId = (*ids)[i];
    }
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

  Claim ClaimFiring(const config::Job&, size_t, std::chrono::system_clock::time_point) override {
    return Claim::kWon;
  }

  std::shared_ptr<process::TaskObserver> Observer() override { return marks_; }

  common::Status Start() override {
    AnnounceReclaimed(reclaimed_, journal_ ? journal_->Where() : std::string());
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

  void StopTaking() override { stopping_.store(true); }

  void Stop() override {
    StopTaking();
    // The resume meets the closed pool; what it did not queue stays in the journal.
    if (resumer_.joinable()) resumer_.join();
    if (const int64_t kept = kept_.exchange(0); kept > 0) {
      common::log::Warnf("kept {} task(s) in the journal that the stop could not queue; they run at the next start",
                         kept);
    }
  }

  std::optional<ClusterStatus> Cluster() const override { return std::nullopt; }

 private:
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
  const journal::Reclaimed reclaimed_;
  const Hooks hooks_;
  const config::Config cfg_;  // as the daemon started
  std::shared_ptr<JournalMarks> marks_;  // null without a journal
  // Tasks whose previous tool could not be ended: they wait for the next start.
  const std::set<journal::TaskId> toolStillRuns_;
  // Accepted tasks that a stop kept in the journal rather than queue.
  std::atomic<int64_t> kept_{0};
  std::atomic<bool> stopping_{false};
  // Feeds the journal's unfinished tasks to the pools; joined by Stop.
  std::jthread resumer_;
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
  std::set<journal::TaskId> stillRuns = endToolsLeft(reclaimed.toolsLeft);
  return std::make_unique<LocalQueue>(std::move(journal), std::move(reclaimed), std::move(hooks), cfg,
                                      std::move(stillRuns));
}

}  // namespace brimfetch::queue
