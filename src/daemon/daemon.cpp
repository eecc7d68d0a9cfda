#include "daemon/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "common/crypto.h"
#include "common/fd.h"
#include "common/log.h"
#include "config/routes.h"
#include "daemon/internal.h"
#include "daemon/status.h"
#include "journal/sqlite/sqlite_journal.h"
#include "metrics/metrics.h"
#include "process/input.h"

namespace brimfetch::daemon {

namespace {

// Keeps the journal in step with the pools: a task's attempt counts once its
// slot is held, and its row goes once its tool has ended.
class JournalMarks final : public TaskObserver {
 public:
  JournalMarks(journal::Journal& journal, std::stop_token poolSignal)
      : journal_(journal), poolSignal_(std::move(poolSignal)) {}

  void Queued(const process::Task&) override {}
  void Unqueued(const process::Task&) override {}
  void Started(const process::Task& task) override {
    if (task.JournalId == 0) return;
    if (common::Status st = journal_.MarkStarted(task.JournalId); !st) common::log::Error(st.error().Text());
  }
  void Finished(const process::Task& task, const TaskResult&) override {
    // The pool signal cut the run short: the task is not done, and runs
    // again at the next start.
    if (task.JournalId == 0 || poolSignal_.stop_requested()) return;
    if (common::Status st = journal_.MarkFinished(task.JournalId); !st) common::log::Error(st.error().Text());
  }

 private:
  journal::Journal& journal_;
  const std::stop_token poolSignal_;
};

// Hands every event to each observer in turn.
class TaskObservers final : public TaskObserver {
 public:
  explicit TaskObservers(std::vector<std::shared_ptr<TaskObserver>> all) : all_(std::move(all)) {}
  void Queued(const process::Task& task) override {
    for (const auto& o : all_) o->Queued(task);
  }
  void Unqueued(const process::Task& task) override {
    for (const auto& o : all_) o->Unqueued(task);
  }
  void Started(const process::Task& task) override {
    for (const auto& o : all_) o->Started(task);
  }
  void Finished(const process::Task& task, const TaskResult& result) override {
    for (const auto& o : all_) o->Finished(task, result);
  }

 private:
  const std::vector<std::shared_ptr<TaskObserver>> all_;
};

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

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string configHash(const std::string& path) {
  // The same bounds as the load: a FIFO or a huge file gives no digest.
  auto fd = common::OpenRegularFile(path, config::kMaxConfigSize);
  if (!fd) return "";
  common::Result<std::string> bytes = common::ReadAll(fd->Get(), path, config::kMaxConfigSize);
  return bytes ? common::SHAHash(*bytes) : "";
}

bool sameToolCaps(const config::ToolsConfig& a, const config::ToolsConfig& b) {
  return toolCaps(a) == toolCaps(b);
}

Daemon::Daemon(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths, std::string hash,
               std::unique_ptr<const Seams> seams, ServiceNotifier notifier, common::Env env)
    : cfg_(std::move(cfg)),
      cfgDigest_(hash),
      paths_(std::move(paths)),
      lastHash_(std::move(hash)),
      seams_(std::move(seams)),
      notifier_(std::move(notifier)),
      env_(std::move(env)) {}

Daemon::~Daemon() = default;

std::unique_ptr<Daemon> NewDaemon(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths, Seams seams,
                                  ServiceNotifier notifier, common::Env env) {
  std::string hash = configHash(paths.File);
  return std::unique_ptr<Daemon>(new Daemon(std::move(cfg), std::move(paths), std::move(hash),
                                            std::make_unique<const Seams>(std::move(seams)), std::move(notifier),
                                            std::move(env)));
}

std::unique_ptr<Daemon> Daemon::New(std::shared_ptr<const config::Config> cfg, config::ConfigPaths paths,
                                    ServiceNotifier notifier, common::Env env) {
  return NewDaemon(std::move(cfg), std::move(paths), Seams{}, std::move(notifier), std::move(env));
}

common::Status Daemon::Run(std::stop_token stop) {
  ctx_.emplace(stop);
  if (common::Status st = openJournal(); !st) return st;
  journal::Reclaimed reclaimed;
  if (journal_) {
    common::Result<journal::Reclaimed> r = journal_->Reclaim(kMaxAttempts);
    if (r) {
      reclaimed = std::move(*r);
    } else if (shared_ && r.error().Is(common::ErrorKind::kUnavailable)) {
      // The feeder delivers this consumer's entries again once the server answers.
      health_->Failed(r.error());
    } else {
      return common::Fail(std::move(r.error()));
    }
  }
  if (shared_) {
    feeder_ = std::make_shared<Feeder>(
        *shared_, *health_, [this](const process::Task& task) { return offer(task) == Offered::kQueued; },
        [this] { return currentConfig()->Workers.Num; }, std::numeric_limits<journal::TaskId>::max(),
        poolCtx_.Token());
  }
  if (feeder_) {
    // The feeder acknowledges the shared queue's entries itself.
    observer_ = std::make_shared<TaskObservers>(std::vector<std::shared_ptr<TaskObserver>>{monitor_, feeder_});
  } else if (journal_) {
    observer_ = std::make_shared<TaskObservers>(std::vector<std::shared_ptr<TaskObserver>>{
        monitor_, std::make_shared<JournalMarks>(*journal_, poolCtx_.Token())});
  } else {
    observer_ = monitor_;
  }
  common::Result<std::unique_ptr<Pool>> pool = newPool(poolCtx_.Token(), *currentConfig(), seams_->execute, observer_, env_);
  if (!pool) return common::Fail(std::move(pool.error()));
  {
    common::WriterMutexLock lock(mu_);
    pool_ = std::move(*pool);
  }
  // Work of the previous run goes first, before any firing or submission.
  if (feeder_) {
    if (common::Status st = startFeeder(reclaimed); !st) {
      shutdown();
      return st;
    }
  } else {
    startResume(reclaimed);
  }
  sched_ = newScheduler(
      [this](const config::Job& job, size_t index, cron::Time due) { return enqueueJob(job, index, due); },
      seams_->clock,
      [monitor = monitor_](size_t job, const std::string& outcome) { monitor->JobFired(job, outcome); }, env_);
  if (common::Status st = sched_->Start(currentConfig()); !st) {
    shutdown();
    return st;
  }
  server::Callbacks callbacks;
  callbacks.currentConfig = [this] { return currentConfig(); };
  callbacks.submit = [this](process::Task task) { return submit(std::move(task)); };
  callbacks.submitAll = [this](std::vector<process::Task> tasks, std::string origin) {
    return submitAll(std::move(tasks), origin);
  };
  if (shared_) {
    callbacks.accept = [this](std::vector<process::Task> tasks, std::string origin) {
      return accept(std::move(tasks), origin);
    };
  }
  callbacks.failed = [this] { cancel(); };
  callbacks.status = [this](bool full) { return status(full); };
  callbacks.metrics = [this] { return metrics(); };
  callbacks.submitted = [monitor = monitor_](unsigned httpStatus) { monitor->Submitted(httpStatus); };
  auto started = server::Server::Start(std::move(callbacks));
  if (!started) {
    shutdown();
    return common::Fail(std::move(started.error()));
  }
  server_ = std::move(*started);
  // Listening: clients can connect from here on. Before the watcher, so
  // every reload's notice comes after this one.
  notifier_.Ready();
  // A daemon given no file (tests) has nothing to watch or reload.
  if (!paths_.File.empty() && seams_->watch) startWatcher();
  if (seams_->running) seams_->running();
  common::WaitStopped(ctx_->Token());
  shutdown();
  return {};
}

common::Status Daemon::openJournal() {
  std::shared_ptr<const config::Config> cfg = currentConfig();
  if (!cfg->Queue.Redis.empty()) return openSharedQueue(*cfg);
  if (!cfg->Journal || cfg->State.Dir.empty()) return {};
  common::Result<std::unique_ptr<journal::Journal>> opened = journal::OpenSqliteJournal(cfg->State.Dir);
  if (!opened) return common::Fail(std::move(opened.error()));
  journal_ = std::move(*opened);
  return {};
}

common::Status Daemon::openSharedQueue(const config::Config& cfg) {
  common::Result<journal::RedisOptions> options = journal::QueueOptions(cfg.Queue, hostName());
  if (!options) return common::Fail(std::move(options.error()));
  auto queue = journal::RedisJournal::New(std::move(*options));
  health_ = std::make_unique<QueueHealth>(queue->Where());
  if (common::Status st = queue->Prepare(); !st) {
    if (!st.error().Is(common::ErrorKind::kUnavailable)) return st;
    health_->Failed(st.error());
  }
  common::log::Info("sharing the queue through Redis",
                    {{"queue", queue->Where()}, {"consumer", queue->Options().consumer}});
  shared_ = queue.get();
  journal_ = std::move(queue);
  return {};
}

common::Status Daemon::startFeeder(const journal::Reclaimed& reclaimed) {
  logFailed(reclaimed);
  if (reclaimed.unfinished > 0) {
    common::log::Infof("resuming {} task(s) left unfinished by a previous run", reclaimed.unfinished);
  }
  return feeder_->Start();
}

void Daemon::logFailed(const journal::Reclaimed& reclaimed) const {
  for (const journal::Entry& e : reclaimed.failed) {
    common::log::Error("task failed: its tool was started too often without ending; it stays in the journal",
                       {{"url", e.task.URL},
                        {"tool", e.task.Tool},
                        {"attempts", std::to_string(e.attempts)},
                        {"id", std::to_string(e.id)},
                        {"journal", journal_->Where()}});
  }
}

void Daemon::startResume(const journal::Reclaimed& reclaimed) {
  logFailed(reclaimed);
  if (reclaimed.unfinished == 0) return;
  common::log::Infof("resuming {} task(s) left unfinished by a previous run", reclaimed.unfinished);
  auto feed = [this, last = reclaimed.last, total = reclaimed.unfinished] {
    constexpr size_t kPage = 256;  // bounds the memory the resume takes
    int64_t fed = 0;
    journal::TaskId after = 0;
    bool refused = false;
    while (!refused && !stopping_.load()) {
      common::Result<std::vector<journal::Entry>> page = journal_->ListUnfinished(after, last, kPage);
      if (!page) {
        common::log::Errorf("failed to resume tasks: {}", page.error().Text());
        return;
      }
      if (page->empty()) return;
      for (journal::Entry& e : *page) {
        if (stopping_.load() || offer(e.task) != Offered::kQueued) {
          refused = true;
          break;
        }
        after = e.id;
        ++fed;
      }
    }
    common::log::Infof("left {} resumed task(s) in the journal for the next start", total - fed);
  };
  auto started = common::StartThread<std::jthread>("starting the resume of unfinished tasks", feed);
  if (started) {
    resumer_ = std::move(*started);
    return;
  }
  // Without a thread the tasks wait in the journal for the next start.
  common::log::Error(started.error().Text());
}

void Daemon::cancel() {
  if (ctx_) ctx_->Cancel();
}

void Daemon::startWatcher() {
  common::Status started = reloader_.Start();
  if (started) {
    auto watcher = common::StartThread<std::jthread>("starting the config watcher", [this](std::stop_token own) {
      // Ends with the run signal, or earlier when shutdown asks.
      common::Canceller stop(ctx_->Token());
      std::stop_callback link(own, [&stop] { stop.Cancel(); });
      watchConfig(stop.Token(), paths_.File, reloader_);
    });
    if (watcher) {
      watcher_ = std::move(*watcher);
      return;
    }
    started = common::Fail(std::move(watcher.error()));
  }
  // As when inotify refuses: the daemon runs on without hot reload.
  common::log::Errorf("failed to create config watcher: {}", started.error().Text());
}

void Daemon::requestReload() { reloader_.Fire(); }

std::shared_ptr<const config::Config> Daemon::currentConfig() const {
  common::ReaderMutexLock lock(mu_);
  return cfg_;
}

std::shared_ptr<Pool> Daemon::currentPool() const {
  common::ReaderMutexLock lock(mu_);
  return pool_;
}

Daemon::Offered Daemon::offer(const process::Task& task) {
  // A producer may stay blocked on a full queue while a reload replaces the
  // pool and closes the old one. Such a task is not lost: it goes to the pool
  // that replaced it. Only the daemon's own shutdown closes the pool that is
  // still current, so a refusal by the current pool means the daemon is
  // stopping, and only then is the task dropped.
  std::shared_ptr<Pool> pool = currentPool();
  while (pool != nullptr) {
    if (seams_->offering) seams_->offering();
    switch (pool->Offer(task)) {
      case Pool::EnqueueResult::kQueued:
        return Offered::kQueued;
      case Pool::EnqueueResult::kCancelled:
        return Offered::kCancelled;  // the pool signal fires only at the very end of shutdown
      case Pool::EnqueueResult::kClosed:
        break;
    }
    std::shared_ptr<Pool> newest = currentPool();
    if (newest == pool) return Offered::kDropped;
    pool = std::move(newest);
  }
  return Offered::kCancelled;
}

bool Daemon::submit(process::Task task) {
  std::vector<process::Task> one;
  one.push_back(std::move(task));
  return submitAll(std::move(one), "daemon") == 1;
}

common::Result<int64_t> Daemon::accept(std::vector<process::Task> tasks, std::string_view origin) {
  if (shared_ == nullptr) return submitAll(std::move(tasks), origin);
  if (tasks.empty()) return 0;
  if (stopping_.load()) return common::Fail("the daemon is stopping", common::ErrorKind::kUnavailable);
  common::Result<std::vector<journal::TaskId>> ids = shared_->Append(tasks, origin);
  if (!ids) {
    if (ids.error().Is(common::ErrorKind::kUnavailable)) health_->Failed(ids.error());
    return common::Fail(common::Error(
        fmt::format("the shared queue cannot take tasks now: {}", ids.error().Text()), common::ErrorKind::kUnavailable));
  }
  health_->Ok();
  return static_cast<int64_t>(ids->size());
}

int64_t Daemon::submitAll(std::vector<process::Task> tasks, std::string_view origin) {
  if (shared_ != nullptr) {
    common::Result<int64_t> accepted = accept(std::move(tasks), origin);
    return accepted ? *accepted : 0;
  }
  if (journal_ && !tasks.empty() && currentPool() != nullptr) {
    common::Result<std::vector<journal::TaskId>> ids = journal_->Append(tasks, origin);
    if (ids) {
      for (size_t i = 0; i < tasks.size(); ++i) tasks[i].JournalId = (*ids)[i];
    } else {
      // The download still runs; only its survival of a crash is lost.
      common::log::Error("failed to record accepted tasks; they are kept in memory only",
                         {{"error", ids.error().Text()}, {"tasks", std::to_string(tasks.size())}});
    }
  }
  int64_t accepted = 0;
  int64_t kept = 0;
  for (const process::Task& task : tasks) {
    Offered offered = offer(task);
    if (offered == Offered::kQueued) {
      ++accepted;
    } else if (task.JournalId != 0) {
      // Runs at the next start; shutdown reports them all at once.
      ++kept;
    } else if (offered == Offered::kDropped) {
      logDroppedTask();
    }
  }
  kept_.fetch_add(kept);
  return accepted;
}

bool Daemon::claimFiring(const config::Job& job, size_t index, std::chrono::system_clock::time_point when,
                         std::string& outcome) {
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const std::string key = fmt::format("{}:firing:{}:{}:{}", shared_->Options().stream, jobDigest(job), index, at);
  common::Result<bool> won = shared_->ClaimOnce(key, kFiringClaimTTL);
  if (!won) {
    if (won.error().Is(common::ErrorKind::kUnavailable)) health_->Failed(won.error());
    common::log::Error(fmt::format("missed a firing of job {}: the shared queue cannot be reached", index),
                       {{"job", std::to_string(index)}, {"error", won.error().Text()}});
    outcome = "missed";
    return false;
  }
  health_->Ok();
  if (!*won) {
    common::log::Info(fmt::format("job {} fired on another daemon of the cluster", index),
                      {{"job", std::to_string(index)}});
    outcome = "elsewhere";
  }
  return *won;
}

std::string Daemon::enqueueJob(const config::Job& job, std::optional<size_t> index, std::optional<cron::Time> due) {
  // One configuration for the whole run of the job, even if a reload
  // publishes another meanwhile.
  std::shared_ptr<const config::Config> cfg = currentConfig();
  if (shared_ != nullptr && index) {
    // Firings fall due at whole seconds (cron at second 0, intervals on
    // whole seconds), so every daemon names a cron firing alike, however
    // late a busy firing thread starts it.
    const cron::Time scheduled =
        std::chrono::floor<std::chrono::seconds>(due.value_or(std::chrono::system_clock::now()));
    std::string outcome;
    if (!claimFiring(job, *index, scheduled, outcome)) return outcome;
  }
  auto [urls, err] = process::ReadJobInput(job);
  if (err) {
    common::log::Errorf("error reading job input: {}", err->Text());
    return "input_error";
  }
  std::vector<process::Task> tasks;
  tasks.reserve(urls.size());
  bool unresolved = false;
  for (const std::string& url : urls) {
    common::Result<process::Task> task = process::ResolveTask(*cfg, job, url);
    if (!task) {
      common::log::Error(task.error().Text());
      unresolved = true;
      continue;
    }
    tasks.push_back(std::move(*task));
  }
  const std::string origin = index ? "job " + std::to_string(*index) : "job";
  const size_t count = tasks.size();
  if (shared_ != nullptr) {
    common::Result<int64_t> accepted = accept(std::move(tasks), origin);
    if (!accepted) {
      common::log::Error(fmt::format("missed a firing of job {}: {}", index ? std::to_string(*index) : "",
                                     accepted.error().Text()));
      return "missed";
    }
    return unresolved ? "url_error" : "ok";
  }
  const bool dropped = submitAll(std::move(tasks), origin) < static_cast<int64_t>(count);
  return dropped ? "dropped" : unresolved ? "url_error" : "ok";
}

std::string Daemon::status(bool full) const {
  StatusInputs in;
  in.version = buildinfo::Version;
  in.started = started_;
  std::shared_ptr<const config::Config> cfg;
  {
    common::ReaderMutexLock lock(mu_);
    cfg = cfg_;
    in.configDigest = cfgDigest_;
    in.configLoaded = cfgLoaded_;
  }
  in.workers = std::max<int64_t>(cfg->Workers.Num, 1);
  in.caps = config::RoutesOf(*cfg)->Caps();
  in.tasks = monitor_->Take();
  if (sched_) in.jobs = sched_->Jobs();
  if (shared_) in.cluster = clusterStatus();
  return StatusDocument(in, full);
}

ClusterStatus Daemon::clusterStatus() const {
  ClusterStatus c;
  c.queue = shared_->Where();
  c.consumer = shared_->Options().consumer;
  c.held = feeder_ ? feeder_->Held() : 0;
  common::Result<journal::ClusterView> view = shared_->View();
  if (view) {
    c.view = std::move(*view);
  } else {
    c.error = view.error().Text();
  }
  return c;
}

std::string Daemon::metrics() const {
  std::string out = monitor_->Metrics();
  metrics::WriteGauge(out, "brimfetch_start_time_seconds", "When the daemon started, in seconds since the epoch.",
                      static_cast<double>(std::chrono::system_clock::to_time_t(started_)));
  if (shared_) WriteClusterMetrics(out, clusterStatus());
  return out;
}

void Daemon::reload() {
  if (stopping_.load() || paths_.File.empty()) return;
  notifier_.Reloading();
  // Whatever the outcome, the daemon serves on afterwards.
  struct ReadyAgain {
    const ServiceNotifier& notifier;
    ~ReadyAgain() { notifier.Ready(); }
  } readyAgain{notifier_};
  if (configHash(paths_.File) == lastHash_) return;
  common::Result<config::Config> loaded = config::LoadConfig(paths_);
  if (!loaded) {
    // Everything in force stays, lastHash_ too, so the next change tries again.
    // Counted before the line is logged: whoever reads the line finds the count.
    monitor_->Reloaded(false);
    common::log::Errorf("failed to reload config: {}", loaded.error().Text());
    return;
  }
  // Read again: the load may have replaced the file by the example.
  lastHash_ = configHash(paths_.File);
  common::log::Info("reloaded config.yaml");
  auto next = std::make_shared<const config::Config>(std::move(*loaded));
  std::shared_ptr<const config::Config> previous;
  {
    common::WriterMutexLock lock(mu_);
    previous = std::exchange(cfg_, next);
    cfgDigest_ = lastHash_;
    cfgLoaded_ = std::chrono::system_clock::now();
  }
  monitor_->Reloaded(true);
  if (sched_) {
    if (common::Status st = sched_->Reload(next); !st) {
      common::log::Errorf("failed to rebuild the schedule: {}", st.error().Text());
    }
  }
  // Tasks resolved against the new configuration may run under the old caps
  // until here.
  if (previous->Workers.Num != next->Workers.Num || !sameToolCaps(previous->Tools, next->Tools)) {
    swapPool(*next);
  }
}

void Daemon::swapPool(const config::Config& cfg) {
  common::Result<std::unique_ptr<Pool>> fresh = newPool(poolCtx_.Token(), cfg, seams_->execute, observer_, env_);
  if (!fresh) {
    // The pool in force goes on serving, with its own worker count and caps.
    common::log::Errorf("failed to replace worker pool: {}", fresh.error().Text());
    return;
  }
  std::shared_ptr<Pool> old;
  {
    common::WriterMutexLock lock(mu_);
    old = std::exchange(pool_, std::move(*fresh));
  }
  // Joining drains that have ended costs nothing and keeps a long run of
  // swaps from piling up dead threads.
  std::erase_if(drains_, [](const Drain& d) { return d.done->load(); });
  common::log::Info("replaced worker pool", {{"workers", std::to_string(cfg.Workers.Num)}});
  if (old == nullptr) return;
  // Closing the old queue sends producers still blocked on it to the new
  // pool (see submit); its workers finish what it holds.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto drain = common::StartThread<std::jthread>("starting the drain of the replaced worker pool",
                                                 [old, done] {
                                                   old->Shutdown();
                                                   done->store(true);
                                                 });
  if (drain) {
    drains_.push_back({std::move(*drain), std::move(done)});
    return;
  }
  // Without a thread of its own the old pool drains here: reloads wait, but
  // no queued task is left behind.
  common::log::Warnf("draining the replaced worker pool in place: {}", drain.error().Text());
  old->Shutdown();
}

void Daemon::shutdown() {
  stopping_.store(true);
  // Before anything else, so no reload restarts the schedule or publishes a
  // pool behind shutdown's back; a reload that is running finishes first.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  reloader_.Stop();
  // After the last reload, whose READY=1 must not follow this.
  notifier_.Stopping();
  // First, so no firing starts during the drain.
  if (sched_) sched_->Stop();
  if (server_) server_->Stop(std::chrono::seconds(5));
  // No more entries are taken; those held are kept fresh while they drain.
  if (feeder_) feeder_->StopTaking();

  // The pool signal has not fired yet, so the queued downloads run normally.
  if (std::shared_ptr<Pool> pool = currentPool()) pool->Shutdown();
  if (seams_->drained) seams_->drained();
  // Pools replaced by reloads drain too: what they accepted runs before the
  // pool signal fires, as in the current pool. No reload runs any more, so
  // the list no longer changes.
  drains_.clear();
  // The resume meets the closed queue too; what it did not queue stays in
  // the journal.
  if (resumer_.joinable()) resumer_.join();
  if (feeder_) feeder_->Stop();
  // Firings still running meet the closed queue now and return at once.
  if (sched_) sched_->Wait();
  poolCtx_.Cancel();
  if (ctx_) ctx_->Cancel();
  // Only the socket this daemon bound is removed: never a file that merely
  // sits at the configured path, nor another daemon's socket. Requests that
  // outlived the stop's limit return now that the queue is closed.
  if (server_) {
    server_->RemoveSocket();
    server_.reset();
  }
  // Every producer has returned: the count is complete.
  if (int64_t kept = kept_.load(); kept > 0) {
    common::log::Warnf("kept {} task(s) in the journal that the stop could not queue; they run at the next start",
                       kept);
  }
}

}  // namespace brimfetch::daemon
