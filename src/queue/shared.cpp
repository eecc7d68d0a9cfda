#include "queue/shared.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/mutex.h"
#include "common/sync.h"
#include "journal/redis/redis_journal.h"
#include "journal/redis/redis_rates.h"
#include "queue/feeder.h"
#include "queue/local.h"
#include "queue/recheck.h"

namespace brimfetch::queue {
namespace {

// How long the claim of a firing is kept: far longer than the clocks of the
// daemons of a cluster may disagree, far shorter than memory would notice.
constexpr std::chrono::seconds kFiringClaimTTL{3600};

// Names a job by what it does, so that daemons whose files differ elsewhere
// (socket, consumer) still agree on their common jobs.
std::string jobDigest(const config::Job& job) {
  std::string text;
  for (const std::string* f : {&job.Occurrence, &job.Interval, &job.Input.File, &job.Input.URL, &job.Output.Folder,
                               &job.Proxy.URL, &job.Download.Tool, &job.Download.Args}) {
    text += std::to_string(f->size()) + ":" + *f + ";";
  }
  text += std::to_string(job.Input.Delay) + ";";
  for (const std::string& a : job.Download.ArgList) text += std::to_string(a.size()) + ":" + a + ";";
  return common::SHAHash(text).substr(0, 16);
}


// Bounds every text of an entry: a URL or argument longer than this is no
// submission's.
constexpr size_t kMostFieldBytes = 64 * 1024;
constexpr size_t kMostArguments = 4096;

// Why the texts of an entry cannot be a task's: too long or not UTF-8.
std::optional<std::string> badTexts(const journal::Entry& e) {
  const process::Task& t = e.task;
  auto bad = [](std::string_view text) -> std::optional<std::string> {
    if (text.size() > kMostFieldBytes) return fmt::format("longer than {} bytes", kMostFieldBytes);
    for (size_t i = 0; i < text.size();) {
      char32_t c = 0;
      const size_t n = common::DecodeUTF8(text, i, c);
      if (n == 0) return std::string("not UTF-8");
      i += n;
    }
    return std::nullopt;
  };
  if (t.ArgList.size() > kMostArguments) return fmt::format("its argument list has more than {} items", kMostArguments);
  const std::pair<const char*, const std::string*> fields[] = {
      {"url", &t.URL}, {"tool", &t.Tool}, {"args", &t.Args}, {"folder", &t.OutputDir}, {"proxy", &t.Proxy},
      {"origin", &e.origin}};
  for (const auto& [name, text] : fields) {
    if (auto why = bad(*text)) return fmt::format("its {} is {}", name, *why);
  }
  for (const std::string& a : t.ArgList) {
    if (auto why = bad(a)) return fmt::format("an argument of its list is {}", *why);
  }
  return std::nullopt;
}

// Anyone who can write the stream can add an entry, so an entry is trusted
// no more than a stored row whose origin may lie: this daemon runs only the
// task its own configuration gives for the entry's URL.
common::Result<process::Task> judge(const config::Config& cfg, const RecheckRules& rules, const journal::Entry& e) {
  if (!e.malformed.empty()) return common::Fail(e.malformed);
  if (std::optional<std::string> why = badTexts(e)) return common::Fail(std::move(*why));
  return RecheckStored(cfg, e, rules);
}

// How long a cancelled tool has between SIGTERM and SIGKILL, as on one machine.
constexpr std::chrono::seconds kCancelGrace{10};
// Task events waiting to be published; beyond it the oldest are dropped.
constexpr size_t kMostOutgoing = 4096;
// How long the first task event of a batch waits for others, and how many
// end the wait early.
constexpr std::chrono::milliseconds kGatherEvents{5};
constexpr size_t kGatheredEnough = 64;
// The most event lines one message of the events channel carries.
constexpr size_t kMostMessageBytes = 256 * 1024;

bool pausedFor(const PauseState& p, const std::string& tool) { return p.all || p.tools.count(tool) != 0; }

PauseState pauseOf(const std::set<std::string>& members) {
  PauseState p;
  for (const std::string& m : members) {
    if (m == journal::kAllTools) {
      p.all = true;
    } else {
      p.tools.insert(m);
    }
  }
  return p;
}

std::string pauseList(const PauseState& p) {
  std::string out = p.all ? "all" : "";
  for (const std::string& t : p.tools) out += (out.empty() ? "" : ",") + t;
  return out;
}

// Stands between the pools and the feeder for what the cluster asks of the
// tasks this daemon holds: a paused tool's tasks wait here (their entries
// stay this daemon's), and a cancelled task's tool is ended as on one
// machine (SIGTERM to its group, SIGKILL after the grace).
class Steward final : public process::TaskObserver {
 public:
  explicit Steward(std::shared_ptr<Feeder> feeder) : feeder_(std::move(feeder)) {}

  void Queued(const process::Task& task) override { feeder_->Queued(task); }
  void Unqueued(const process::Task& task) override { feeder_->Unqueued(task); }
  void Started(const process::Task& task) override { feeder_->Started(task); }

  Admission Admit(const process::Task& task) override EXCLUDES(mu_) {
    if (task.JournalId != 0) {
      common::MutexLock l(mu_);
      if (pausedFor(paused_, task.Tool)) {
        parked_.push_back(task);
        feeder_->Park(task.JournalId);
        return Admission::kHold;
      }
    }
    const Admission a = feeder_->Admit(task);
    if (a == Admission::kRun && task.JournalId != 0) {
      common::MutexLock l(mu_);
      running_[task.JournalId].url = task.URL;
    }
    return a;
  }

  void Withdrawn(const process::Task& task) override EXCLUDES(mu_) {
    {
      common::MutexLock l(mu_);
      if (isParked(task.JournalId)) return;
    }
    feeder_->Withdrawn(task);
  }

  void Controls(const process::Task& task, std::stop_source terminate, std::stop_source kill) override
      EXCLUDES(mu_) {
    if (task.JournalId == 0) return;
    {
      common::MutexLock l(mu_);
      Run& run = running_[task.JournalId];
      run.terminate = std::move(terminate);
      run.kill = std::move(kill);
      run.controlled = true;
      // Cancelled between its admission and here.
      if (!run.cancelled) return;
      deadlines_.emplace(std::chrono::steady_clock::now() + kCancelGrace, task.JournalId);
      terminate = run.terminate;
    }
    killer_.notify_all();
    terminate.request_stop();
  }

  void Finished(const process::Task& task, const process::TaskResult& result) override EXCLUDES(mu_) {
    {
      common::MutexLock l(mu_);
      running_.erase(task.JournalId);
    }
    feeder_->Finished(task, result);
  }

  // Ends the task here: a waiting one is dropped (its entry released), a
  // running one's tool is asked to end. False when this daemon neither
  // holds it waiting nor runs it (a task still on its way to a worker is
  // caught by its start, whose record says it was cancelled).
  bool Cancel(journal::TaskId id) EXCLUDES(mu_) {
    std::stop_source terminate;
    std::optional<process::Task> dropped;
    {
      common::MutexLock l(mu_);
      auto held = std::find_if(parked_.begin(), parked_.end(), [id](const process::Task& t) { return t.JournalId == id; });
      if (held != parked_.end()) {
        dropped = std::move(*held);
        parked_.erase(held);
      } else {
        auto it = running_.find(id);
        if (it == running_.end()) return false;
        if (it->second.cancelled) return true;
        it->second.cancelled = true;
        // Its tool is not started yet: Controls ends it.
        if (!it->second.controlled) return true;
        terminate = it->second.terminate;
        common::log::Info("cancelling " + it->second.url + ": asked its tool to end", {{"id", journal::StreamIdOf(id)}});
        deadlines_.emplace(std::chrono::steady_clock::now() + kCancelGrace, id);
      }
    }
    if (dropped) {
      feeder_->Withdrawn(*dropped);
      common::log::Info("cancelled " + dropped->URL, {{"id", journal::StreamIdOf(id)}});
      return true;
    }
    killer_.notify_all();
    terminate.request_stop();
    return true;
  }

  // The tasks this daemon's tools run now.
  std::vector<journal::TaskId> RunningIds() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    std::vector<journal::TaskId> out;
    for (const auto& [id, run] : running_) out.push_back(id);
    return out;
  }

  // Sets the pause; returns the tasks it no longer holds, oldest first.
  std::vector<process::Task> SetPause(PauseState p) EXCLUDES(mu_) {
    std::vector<process::Task> freed;
    common::MutexLock l(mu_);
    paused_ = std::move(p);
    feeder_->HoldTaking(paused_.all);
    std::deque<process::Task> still;
    for (process::Task& t : parked_) {
      if (pausedFor(paused_, t.Tool)) {
        still.push_back(std::move(t));
      } else {
        feeder_->Unpark(t.JournalId);
        freed.push_back(std::move(t));
      }
    }
    parked_ = std::move(still);
    return freed;
  }

  PauseState Paused() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return paused_;
  }

  size_t Parked() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return parked_.size();
  }

  // Kills the tools of cancelled tasks that outlived their grace; wakes
  // only for a deadline.
  void KillLate(const std::stop_token& stop) EXCLUDES(mu_) {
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
        common::log::Warn("the cancelled task's tool outlived its grace; killing it", {{"id", journal::StreamIdOf(id)}});
        it->second.kill.request_stop();
      }
    }
  }

 private:
  struct Run {
    std::stop_source terminate;
    std::stop_source kill;
    std::string url;
    bool controlled = false;  // Controls gave its stops
    bool cancelled = false;
  };

  bool isParked(journal::TaskId id) const REQUIRES(mu_) {
    return std::any_of(parked_.begin(), parked_.end(), [id](const process::Task& t) { return t.JournalId == id; });
  }

  const std::shared_ptr<Feeder> feeder_;
  mutable common::Mutex mu_;
  std::condition_variable_any killer_;
  PauseState paused_ GUARDED_BY(mu_);
  std::deque<process::Task> parked_ GUARDED_BY(mu_);
  std::map<journal::TaskId, Run> running_ GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, journal::TaskId> deadlines_ GUARDED_BY(mu_);
};

class SharedQueue final : public Queue {
 public:
  SharedQueue(const config::Config& cfg, std::unique_ptr<journal::RedisJournal> journal,
              std::unique_ptr<QueueHealth> health, journal::Reclaimed reclaimed, Hooks hooks)
      : journal_(std::move(journal)),
        health_(std::move(health)),
        reclaimed_(std::move(reclaimed)),
        skipped_(std::move(hooks.skipped)),
        rates_(std::make_shared<journal::RedisRates>(journal_->Options().address, journal_->Options().stream,
                                                     journal_->Where())),
        cfg_(cfg),
        offer_(hooks.offer),
        config_(std::move(hooks.config)),
        remoteEvent_(std::move(hooks.remoteEvent)),
        pauseChanged_(std::move(hooks.pauseChanged)),
        ownPrefix_("{\"daemon\":" +
                   nlohmann::json(journal_->Options().consumer)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                   ",\"type\":") {
    feeder_ = std::make_shared<Feeder>(
        *journal_, *health_,
        [offer = std::move(hooks.offer)](const process::Task& task) { return offer(task) == Offered::kQueued; },
        std::move(hooks.workers), std::numeric_limits<journal::TaskId>::max(), hooks.poolStop,
        [this](const journal::ClusterView& view) { saw(view); },
        // As the daemon started, as a local journal's rows are rechecked.
        [cfg, rules = RecheckRules{false, cfg.Queue.AllowTools}](const journal::Entry& e) {
          return judge(cfg, rules, e);
        });
    steward_ = std::make_shared<Steward>(feeder_);
  }
  ~SharedQueue() override { Stop(); }

 protected:
  common::Error unsupported(std::string_view what) const override {
    return common::Error(fmt::format("{} is not available with queue.redis yet", what),
                         common::ErrorKind::kUnsupported);
  }

 public:

  common::Result<int64_t> Accept(std::vector<process::Task> tasks, std::string_view origin,
                                 std::vector<journal::TaskId>* given) override {
    if (tasks.empty()) return 0;
    if (stopping_.load()) return common::Fail("the daemon is stopping", common::ErrorKind::kUnavailable);
    // The stream keeps no priority yet: a job's key was warned of at the start.
    for (process::Task& t : tasks) t.Priority = 0;
    if (std::any_of(tasks.begin(), tasks.end(), [](const process::Task& t) { return t.Once; })) {
      return acceptOnce(std::move(tasks), origin, given);
    }
    common::Result<std::vector<journal::TaskId>> ids = journal_->Append(tasks, origin);
    if (!ids) return common::Fail(cannotTake(ids.error()));
    health_->Ok();
    wantView();
    const auto accepted = static_cast<int64_t>(ids->size());
    if (given != nullptr) *given = std::move(*ids);
    return accepted;
  }

  Claim ClaimFiring(const config::Job& job, size_t index, std::chrono::system_clock::time_point due) override {
    // Firings fall due at whole seconds (cron at second 0, intervals on
    // whole seconds), so every daemon names a cron firing alike, however
    // late a busy firing thread starts it.
    const auto at = std::chrono::floor<std::chrono::seconds>(due).time_since_epoch().count();
    const std::string key = fmt::format("{}:firing:{}:{}:{}", journal_->Options().stream, jobDigest(job), index, at);
    common::Result<bool> won = journal_->ClaimOnce(key, kFiringClaimTTL);
    if (!won) {
      if (won.error().Is(common::ErrorKind::kUnavailable)) health_->Failed(won.error());
      common::log::Error(fmt::format("missed a firing of job {}: the shared queue cannot be reached", index),
                         {{"job", std::to_string(index)}, {"error", won.error().Text()}});
      return Claim::kMissed;
    }
    health_->Ok();
    if (!*won) {
      common::log::Info(fmt::format("job {} fired on another daemon of the cluster", index),
                        {{"job", std::to_string(index)}});
      return Claim::kElsewhere;
    }
    return Claim::kWon;
  }

  std::shared_ptr<process::SharedRates> Rates() override { return rates_; }

  // The feeder acknowledges the stream's entries itself; the steward holds
  // what the pause keeps back and ends what a cancel asks to.
  std::shared_ptr<process::TaskObserver> Observer() override { return steward_; }

  common::Status Start() override {
    AnnounceReclaimed(reclaimed_, journal_->Where());
    // The pause before anything is taken; an unreachable server is asked
    // again once the control channel is subscribed, and one the opening
    // found unreachable is not waited on a second time here.
    if (health_->Reason().empty()) readPauseAtStart();
    for (auto [thread, what, body] :
         {std::tuple{&killer_, "starting the end of cancelled tools",
                     std::function<void(std::stop_token)>([this](std::stop_token stop) { steward_->KillLate(stop); })},
          std::tuple{&freer_, "starting the release of paused tasks",
                     std::function<void(std::stop_token)>([this](std::stop_token stop) { feedFreed(stop); })},
          std::tuple{&publisher_, "starting the cluster's task events",
                     std::function<void(std::stop_token)>([this](std::stop_token stop) { publishLoop(stop); })},
          std::tuple{&listener_, "starting the cluster's control channel",
                     std::function<void(std::stop_token)>([this](std::stop_token stop) { listenLoop(stop); })}}) {
      auto started = common::StartThread<std::jthread>(what, std::move(body));
      if (!started) return common::Fail(std::move(started.error()));
      *thread = std::move(*started);
    }
    if (common::Status st = feeder_->Start(); !st) return st;
    auto viewer = common::StartThread<std::jthread>("starting the shared queue's view",
                                                    [this](std::stop_token stop) { viewLoop(stop); });
    if (!viewer) return common::Fail(std::move(viewer.error()));
    viewer_ = std::move(*viewer);
    wantView();
    return {};
  }

  void StopTaking() override {
    stopping_.store(true);
    // Entries held stay fresh while they drain.
    feeder_->StopTaking();
  }

  void Stop() override {
    StopTaking();
    for (std::jthread* t : {&listener_, &freer_}) {
      if (t->joinable()) {
        t->request_stop();
        t->join();
      }
    }
    feeder_->Stop();
    for (std::jthread* t : {&viewer_, &killer_, &publisher_}) {
      if (t->joinable()) {
        t->request_stop();
        t->join();
      }
    }
    if (stopped_.exchange(true)) return;
    size_t kept = steward_->Parked();
    {
      common::MutexLock lock(freeMu_);
      kept += freeing_.size();
    }
    if (kept > 0) {
      common::log::Warnf("kept {} paused task(s) in the shared queue; they run once the queue is resumed", kept);
    }
  }

  common::Result<TaskPage> ListTasks(const journal::TaskFilter& filter) override {
    journal::TaskFilter one = filter;
    one.limit = filter.limit + 1;  // one more tells whether a next page exists
    common::Result<journal::Listing> got = journal_->ListPage(one);
    if (!got) return common::Fail(reached(got.error()));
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
    common::Result<std::optional<journal::Record>> got = journal_->GetTask(id);
    if (!got) return common::Fail(reached(got.error()));
    if (!*got) return common::Fail(fmt::format("no task {}", id), common::ErrorKind::kNotFound);
    return std::move(**got);
  }

  common::Result<journal::Record> CancelTask(journal::TaskId id) override {
    common::Result<journal::Record> task = GetTask(id);
    if (!task) return task;
    if (journal::IsFinished(task->state)) return common::Fail(ended(*task));
    const std::string me = journal_->Options().consumer;
    const std::string message =
        nlohmann::json{{"from", me}, {"cancel", journal::StreamIdOf(id)}}.dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace);
    common::Result<journal::Cancelled> c = journal_->Cancel(id, message);
    if (!c) return common::Fail(reached(c.error()));
    switch (c->what) {
      case journal::Cancelled::What::kUnknown:
        return common::Fail(fmt::format("no task {}", id), common::ErrorKind::kNotFound);
      case journal::Cancelled::What::kEnded: {
        common::Result<journal::Record> now = GetTask(id);
        if (!now) return now;
        return common::Fail(ended(*now));
      }
      case journal::Cancelled::What::kDone:
        (void)steward_->Cancel(id);
        common::log::Info("cancelled " + task->url, {{"task", std::to_string(id)}});
        break;
      case journal::Cancelled::What::kRunning:
        if (c->daemon == me) {
          (void)steward_->Cancel(id);
        } else {
          common::log::Info("cancelling " + task->url + ": asked the daemon running it to end its tool",
                            {{"task", std::to_string(id)}, {"daemon", c->daemon}});
        }
        if (c->heard == 0) {
          common::log::Warn("no daemon of the cluster hears its control channel now; the cancel stays in the task's "
                            "record, and the task ends as cancelled once its daemon hears again or another takes it over",
                            {{"task", std::to_string(id)}, {"daemon", c->daemon}});
        }
        // Its end is told by the daemon whose tool ended: the answer shows
        // it running even when that end came first.
        task->state = journal::TaskState::kRunning;
        return task;
    }
    return GetTask(id);
  }

  common::Result<journal::Record> RetryTask(journal::TaskId id) override {
    common::Result<journal::Record> task = GetTask(id);
    if (!task) return task;
    if (!journal::IsFinished(task->state)) {
      return common::Fail(fmt::format("task {} has not ended ({})", id, journal::StateName(task->state)),
                          common::ErrorKind::kConflict);
    }
    common::Result<std::optional<journal::Entry>> stored = journal_->StoredTask(id);
    if (!stored) return common::Fail(reached(stored.error()));
    if (!*stored) return common::Fail(fmt::format("no task {}", id), common::ErrorKind::kNotFound);
    // Made again from the configuration in force: a stored record never
    // chooses what runs.
    const std::shared_ptr<const config::Config> now = config_ ? config_() : nullptr;
    const config::Config& cfg = now ? *now : cfg_;
    common::Result<process::Task> again = judge(cfg, RecheckRules{false, cfg.Queue.AllowTools}, **stored);
    if (!again) {
      return common::Fail(fmt::format("task {} cannot run again: {}", id, again.error().Text()),
                          common::ErrorKind::kConflict);
    }
    again->JournalId = 0;
    again->Id = 0;
    std::vector<process::Task> tasks{std::move(*again)};
    common::Result<std::vector<journal::TaskId>> ids = journal_->Append(tasks, (*stored)->origin);
    if (!ids) return common::Fail(reached(ids.error()));
    common::log::Info("queued " + tasks.front().URL + " again",
                      {{"task", std::to_string(ids->front())}, {"retry_of", std::to_string(id)}});
    wantView();
    return GetTask(ids->front());
  }

  common::Status Pause(const std::string& tool) override { return changePause(true, tool); }
  common::Status Resume(const std::string& tool) override { return changePause(false, tool); }
  PauseState Paused() const override { return steward_->Paused(); }

  void ShareEvent(const std::string& type, const std::string& data) override EXCLUDES(outMu_) {
    const auto text = [](const std::string& v) {
      return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string message = ownPrefix_ + text(type) + ",\"data\":" + data + "}";
    bool wake = false;
    {
      common::MutexLock lock(outMu_);
      if (outgoing_.size() >= kMostOutgoing) {
        outgoing_.pop_front();
        ++outDropped_;
      }
      outgoing_.push_back(std::move(message));
      // The publisher wakes for the first of a batch and when it is full.
      wake = outgoing_.size() == 1 || outgoing_.size() == kGatheredEnough;
    }
    if (wake) outAdded_.notify_one();
  }

  std::optional<ClusterStatus> Cluster() const override {
    ClusterStatus c;
    c.queue = journal_->Where();
    c.consumer = journal_->Options().consumer;
    c.held = feeder_->Held();
    for (journal::TaskId id : feeder_->LostClaims()) c.lostClaims.push_back(journal::StreamIdOf(id));
    c.lostClaimsTotal = feeder_->LostClaimsTotal();
    c.error = health_->Reason();
    {
      common::MutexLock lock(viewMu_);
      c.view = view_;
    }
    // The next one sees what this one could not.
    wantView();
    return c;
  }

 private:
  void readPauseAtStart() {
    common::Result<std::set<std::string>> paused = journal_->Paused();
    if (!paused) {
      if (paused.error().Is(common::ErrorKind::kUnavailable)) health_->Failed(paused.error());
      return;
    }
    applyPause(pauseOf(*paused), false);
    if (const PauseState p = steward_->Paused(); p.all || !p.tools.empty()) {
      common::log::Warn("the queue is paused; no task starts until it is resumed", {{"paused", pauseList(p)}});
    }
  }

  common::Error cannotTake(const common::Error& err) const {
    if (err.Is(common::ErrorKind::kUnavailable)) health_->Failed(err);
    return common::Error(fmt::format("the shared queue cannot take tasks now: {}", err.Text()),
                         common::ErrorKind::kUnavailable);
  }

  // A submission with `once` tasks: matched against the whole cluster's
  // tasks in the same step that queues them. Joined and skipped tasks are
  // not counted as accepted, as on one machine.
  common::Result<int64_t> acceptOnce(std::vector<process::Task> tasks, std::string_view origin,
                                     std::vector<journal::TaskId>* given) {
    common::Result<std::vector<journal::Appended>> fates = journal_->AppendOnce(tasks, origin);
    if (!fates) return common::Fail(cannotTake(fates.error()));
    health_->Ok();
    wantView();
    int64_t accepted = 0;
    std::vector<journal::TaskId> ids;
    for (size_t i = 0; i < tasks.size(); ++i) {
      const journal::Appended& a = (*fates)[i];
      ids.push_back(a.id);
      if (a.fate == journal::OnceFate::kQueued) ++accepted;
      if (a.fate != journal::OnceFate::kSkipped) continue;
      common::log::Info("skipped " + tasks[i].URL + ": already downloaded", {{"url", tasks[i].URL}});
      if (skipped_) skipped_(tasks[i]);
    }
    if (given != nullptr) *given = std::move(ids);
    return accepted;
  }

  // `err` as the API answers it: one for want of the server is kUnavailable.
  static common::Error reached(const common::Error& err) {
    if (!err.Is(common::ErrorKind::kUnavailable)) return err;
    return common::Error(fmt::format("the shared queue cannot be reached now: {}", err.Text()),
                         common::ErrorKind::kUnavailable);
  }

  static common::Error ended(const journal::Record& task) {
    return common::Error(fmt::format("task {} has already ended ({})", task.id, journal::StateName(task.state)),
                         common::ErrorKind::kConflict);
  }

  common::Status changePause(bool on, const std::string& tool) {
    common::Result<std::set<std::string>> now = journal_->ChangePaused(on, tool.empty() ? journal::kAllTools : tool);
    if (!now) {
      if (now.error().Is(common::ErrorKind::kUnavailable)) health_->Failed(now.error());
      return common::Fail(reached(now.error()));
    }
    applyPause(pauseOf(*now), false);
    return {};
  }

  // Applies the cluster's pause here; `elsewhere`: a change this daemon did
  // not make, announced as the daemon announces its own.
  void applyPause(const PauseState& p, bool elsewhere) EXCLUDES(pauseMu_) {
    std::vector<process::Task> freed;
    {
      common::MutexLock lock(pauseMu_);
      const PauseState before = steward_->Paused();
      if (p == before) return;
      freed = steward_->SetPause(p);
      if (p.all || !p.tools.empty()) {
        common::log::Info("paused the queue", {{"paused", pauseList(p)}});
      } else {
        common::log::Info("resumed the queue");
      }
      if (elsewhere && pauseChanged_) {
        if (p.all != before.all) pauseChanged_(p.all, "");
        for (const std::string& t : p.tools) {
          if (!before.tools.contains(t)) pauseChanged_(true, t);
        }
        for (const std::string& t : before.tools) {
          if (!p.tools.contains(t)) pauseChanged_(false, t);
        }
      }
    }
    if (freed.empty()) return;
    {
      common::MutexLock lock(freeMu_);
      for (process::Task& t : freed) freeing_.push_back(std::move(t));
    }
    freeAdded_.notify_one();
  }

  // Offers the tasks a resume freed to the pool again: an offer may wait
  // for room in the pool's queue.
  void feedFreed(const std::stop_token& stop) EXCLUDES(freeMu_) {
    for (;;) {
      process::Task task;
      {
        common::MutexLock lock(freeMu_);
        if (!freeAdded_.wait(lock, stop, [this]() REQUIRES(freeMu_) { return !freeing_.empty(); })) return;
        task = std::move(freeing_.front());
        freeing_.pop_front();
      }
      // Refused only while the daemon stops: the entry stays this daemon's,
      // delivered again at its next start.
      if (offer_(task) != Offered::kQueued) steward_->Withdrawn(task);
    }
  }

  // Publishes this daemon's task events for the others, a batch per round trip.
  void publishLoop(const std::stop_token& stop) EXCLUDES(outMu_) {
    const std::string channel = journal::EventsChannel(journal_->Options().stream);
    for (;;) {
      std::vector<std::string> batch;
      int64_t dropped = 0;
      {
        common::MutexLock lock(outMu_);
        if (!outAdded_.wait(lock, stop, [this]() REQUIRES(outMu_) { return !outgoing_.empty(); })) return;
        // Events come a few at a time, from every worker: gathered for a
        // moment, a busy daemon's go out a batch per PUBLISH instead of one
        // each. Only while events flow, so an idle daemon still sleeps.
        outAdded_.wait_for(lock, stop, kGatherEvents,
                           [this]() REQUIRES(outMu_) { return outgoing_.size() >= kGatheredEnough; });
        batch.assign(std::make_move_iterator(outgoing_.begin()), std::make_move_iterator(outgoing_.end()));
        outgoing_.clear();
        dropped = std::exchange(outDropped_, 0);
      }
      if (dropped > 0) common::log::Warnf("dropped {} task event(s) the cluster's channel could not take in time", dropped);
      // One message carries many events, a line each: a busy daemon sends
      // one PUBLISH per batch, and its peers wake once per batch.
      std::vector<std::string> messages;
      for (std::string& event : batch) {
        if (messages.empty() || messages.back().size() + event.size() > kMostMessageBytes) {
          messages.push_back(std::move(event));
          continue;
        }
        messages.back() += '\n';
        messages.back() += event;
      }
      // Events are news, not records: what the server cannot take is lost.
      if (common::Status st = journal_->Publish(channel, messages); !st) {
        if (st.error().Is(common::ErrorKind::kUnavailable)) health_->Failed(st.error());
      }
    }
  }

  // Hears the cluster's commands and the other daemons' task events, as
  // long as the daemon runs; blocked in the server while nothing is said.
  void listenLoop(const std::stop_token& stop) {
    const std::string control = journal::ControlChannel(journal_->Options().stream);
    const std::string events = journal::EventsChannel(journal_->Options().stream);
    Backoff backoff;
    while (!stop.stop_requested()) {
      common::Status st = journal_->Listen(
          {control, events},
          [&] {
            backoff.Reset();
            heardAgain();
          },
          [&](const std::string& channel, const std::string& message) {
            if (channel == control) {
              heardControl(message);
            } else {
              heardEvent(message);
            }
          },
          stop);
      if (stop.stop_requested()) return;
      if (!st) health_->Failed(st.error());
      if (!common::SleepFor(backoff.Next(), stop)) return;
    }
  }

  // What was said while the channel was not heard is read from where it is
  // kept: the pause, and the cancels of the tasks running here.
  void heardAgain() {
    common::Result<std::set<std::string>> paused = journal_->Paused();
    if (!paused) {
      health_->Failed(paused.error());
      return;
    }
    health_->Ok();
    applyPause(pauseOf(*paused), true);
    const std::vector<journal::TaskId> running = steward_->RunningIds();
    common::Result<std::vector<journal::TaskId>> asked = journal_->CancelRequested(running);
    if (!asked) {
      health_->Failed(asked.error());
      return;
    }
    for (journal::TaskId id : *asked) (void)steward_->Cancel(id);
  }

  void heardControl(const std::string& message) {
    common::Result<nlohmann::ordered_json> j = common::DecodeJSONValue(message);
    if (!j || !j->is_object()) return;
    const std::string from = j->value("from", "");
    if (auto c = j->find("cancel"); c != j->end() && c->is_string()) {
      if (common::Result<journal::TaskId> id = journal::TaskIdOf(c->get<std::string>())) (void)steward_->Cancel(*id);
    }
    if (auto p = j->find("paused"); p != j->end() && p->is_array()) {
      std::set<std::string> members;
      for (const auto& m : *p) {
        if (m.is_string()) members.insert(m.get<std::string>());
      }
      applyPause(pauseOf(members), from != journal_->Options().consumer);
    }
  }

  void heardEvent(const std::string& message) {
    if (!remoteEvent_) return;
    // This daemon's own batches come back too: known by their first line.
    if (message.starts_with(ownPrefix_)) return;
    std::string_view rest(message);
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      heardOneEvent(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }

  void heardOneEvent(std::string_view message) {
    common::Result<nlohmann::ordered_json> j = common::DecodeJSONValue(message);
    if (!j || !j->is_object()) return;
    const std::string from = j->value("daemon", "");
    const std::string type = j->value("type", "");
    auto data = j->find("data");
    if (from.empty() || from == journal_->Options().consumer || type.empty() || data == j->end() ||
        !data->is_object()) {
      return;
    }
    remoteEvent_(type, data->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), from);
  }

  // Asks the view's thread to read the stream again; never waits.
  void wantView() const EXCLUDES(viewMu_) {
    {
      common::MutexLock lock(viewMu_);
      viewWanted_ = true;
    }
    viewAsked_.notify_one();
  }

  void saw(const journal::ClusterView& view) EXCLUDES(viewMu_) {
    common::MutexLock lock(viewMu_);
    view_ = view;
  }

  // Reads the stream whenever a status or an acceptance asked since the
  // last read: an idle daemon nobody asks makes no wake-ups.
  void viewLoop(const std::stop_token& stop) EXCLUDES(viewMu_) {
    while (true) {
      {
        common::MutexLock lock(viewMu_);
        if (!viewAsked_.wait(lock, stop, [this]() REQUIRES(viewMu_) { return viewWanted_; })) return;
        viewWanted_ = false;
      }
      common::Result<journal::ClusterView> view = journal_->View();
      if (!view) {
        if (view.error().Is(common::ErrorKind::kUnavailable)) health_->Failed(view.error());
        continue;
      }
      health_->Ok();
      saw(*view);
    }
  }

  // Destroyed last, after every thread that uses it.
  const std::unique_ptr<journal::RedisJournal> journal_;
  const std::unique_ptr<QueueHealth> health_;
  const journal::Reclaimed reclaimed_;
  const std::function<void(const process::Task&)> skipped_;  // may be empty
  // Its own connections: a start asks it, never a thread of the queue.
  const std::shared_ptr<journal::RedisRates> rates_;
  const config::Config cfg_;  // as the daemon started
  const std::function<Offered(const process::Task&)> offer_;
  const std::function<std::shared_ptr<const config::Config>()> config_;  // may be empty
  const std::function<void(const std::string&, const std::string&, const std::string&)> remoteEvent_;
  const std::function<void(bool, const std::string&)> pauseChanged_;
  // How this daemon's event lines begin: {"daemon":NAME,"type":
  const std::string ownPrefix_;
  std::shared_ptr<Feeder> feeder_;
  std::shared_ptr<Steward> steward_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};

  common::Mutex pauseMu_;  // one change of the pause at a time

  common::Mutex freeMu_;
  std::condition_variable_any freeAdded_;
  std::deque<process::Task> freeing_ GUARDED_BY(freeMu_);

  common::Mutex outMu_;
  std::condition_variable_any outAdded_;
  std::deque<std::string> outgoing_ GUARDED_BY(outMu_);
  int64_t outDropped_ GUARDED_BY(outMu_) = 0;

  mutable common::Mutex viewMu_;
  mutable std::condition_variable_any viewAsked_;
  mutable bool viewWanted_ GUARDED_BY(viewMu_) = false;
  journal::ClusterView view_ GUARDED_BY(viewMu_);
  std::jthread viewer_;     // owned; ended by Stop
  std::jthread listener_;   // hears the control and events channels; ended by Stop
  std::jthread killer_;     // kills cancelled tools that outlive their grace
  std::jthread freer_;      // offers the tasks a resume freed
  std::jthread publisher_;  // publishes this daemon's task events
};

}  // namespace

void WarnJobKeysUnshared(const config::Config& cfg) {
  for (size_t i = 0; i < cfg.Jobs.size(); ++i) {
    const config::Job& job = cfg.Jobs[i];
    if (job.Priority == 0) continue;
    common::log::Warn(fmt::format("jobs[{}].priority is not available with queue.redis yet; it is ignored", i),
                      {{"job", std::to_string(i)}});
  }
  for (const std::string& at : RetryUnshared(cfg)) {
    common::log::Warn(fmt::format("{} is not available with queue.redis yet: a failed task ends failed", at));
  }
}

std::vector<std::string> RetryUnshared(const config::Config& cfg) {
  std::vector<std::string> out;
  if (cfg.Retry.Set && cfg.Retry.Attempts > 1) out.emplace_back("retry");
  for (size_t i = 0; i < cfg.Tools.Map.size(); ++i) {
    const config::RetryConfig& r = cfg.Tools.Map[i].Retry;
    if (r.Set && r.Attempts > 1) out.push_back(fmt::format("tools.map[{}].retry", i));
  }
  return out;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

common::Result<std::unique_ptr<Queue>> OpenSharedQueue(const config::Config& cfg, Hooks hooks) {
  auto options = journal::ParseQueueOptions(cfg.Queue, HostName());
  if (!options) return common::Fail(std::move(options.error().error));
  // `once` remembers successes as the history keeps its rows.
  if (common::Result<HistoryBounds> bounds = historyBounds(cfg.History)) {
    options->onceKeep = std::chrono::duration_cast<std::chrono::milliseconds>(bounds->keep);
    options->onceMost = bounds->max;
  }
  if (cfg.History.Max > 0) options->historyMax = cfg.History.Max;
  auto journal = journal::RedisJournal::New(std::move(*options));
  auto health = std::make_unique<QueueHealth>(journal->Where());
  if (common::Status st = journal->Prepare(); !st) {
    if (!st.error().Is(common::ErrorKind::kUnavailable)) return common::Fail(std::move(st.error()));
    health->Failed(st.error());
  }
  common::log::Info("sharing the queue through Redis",
                    {{"queue", journal->Where()}, {"consumer", journal->Options().consumer}});
  WarnJobKeysUnshared(cfg);
  journal::Reclaimed reclaimed;
  common::Result<journal::Reclaimed> r = journal->Reclaim(journal::kMaxAttempts);
  if (r) {
    reclaimed = std::move(*r);
  } else if (r.error().Is(common::ErrorKind::kUnavailable)) {
    // The feeder delivers this consumer's entries again once the server answers.
    health->Failed(r.error());
  } else {
    return common::Fail(std::move(r.error()));
  }
  return std::make_unique<SharedQueue>(cfg, std::move(journal), std::move(health), std::move(reclaimed),
                                       std::move(hooks));
}

}  // namespace brimfetch::queue
