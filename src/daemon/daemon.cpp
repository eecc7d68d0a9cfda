#include "daemon/daemon.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.h"
#include "common/crypto.h"
#include "common/fd.h"
#include "common/fold.h"
#include "common/json.h"
#include "common/log.h"
#include "common/quote.h"
#include "config/http.h"
#include "config/routes.h"
#include "daemon/api.h"
#include "journal/redis/redis_journal.h"
#include "daemon/internal.h"
#include "daemon/status.h"
#include "daemon/task_events.h"
#include "metrics/metrics.h"
#include "process/input.h"
#include "process/intake.h"
#include "server/door.h"
#include "tls/server.h"
#include "web/assets.h"

namespace brimfetch::daemon {

namespace {

// How long a stopping daemon waits for its last notifications.
constexpr std::chrono::seconds kNotifyFlushLimit{10};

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
  void Running(const process::Task& task, const process::ToolProcess& tool) override {
    for (const auto& o : all_) o->Running(task, tool);
  }
  void Watching(const process::Task& task, std::shared_ptr<const process::LiveLine> live) override {
    for (const auto& o : all_) o->Watching(task, live);
  }
  void Finished(const process::Task& task, const TaskResult& result) override {
    for (const auto& o : all_) o->Finished(task, result);
  }
  // The first observer that keeps the task back decides.
  Admission Admit(const process::Task& task) override {
    for (const auto& o : all_) {
      if (Admission a = o->Admit(task); a != Admission::kRun) return a;
    }
    return Admission::kRun;
  }
  void Withdrawn(const process::Task& task) override {
    for (const auto& o : all_) o->Withdrawn(task);
  }
  void Controls(const process::Task& task, std::stop_source terminate, std::stop_source kill) override {
    for (const auto& o : all_) o->Controls(task, terminate, kill);
  }
  void Holding(const std::string& why) override {
    for (const auto& o : all_) o->Holding(why);
  }

 private:
  const std::vector<std::shared_ptr<TaskObserver>> all_;
};

}  // namespace

std::string configHash(const std::string& path) {
  // The same bounds as the load: a FIFO or a huge file gives no digest.
  auto fd = common::OpenRegularFile(path, config::kMaxConfigSize);
  if (!fd) return "";
  common::Result<std::string> bytes = common::ReadAll(fd->Get(), path, config::kMaxConfigSize);
  return bytes ? common::SHAHash(*bytes) : "";
}

bool samePacing(const config::Config& a, const config::Config& b) {
  // What a pool's gates hold: the rate, burst, scope and window of every
  // site (its first mapping's), and its cap. Time limits and floors go with
  // each task.
  using Rule = std::tuple<std::string, int64_t, std::string, int64_t, std::string>;
  auto rules = [](const config::Config& c) {
    std::map<std::string, Rule> out;
    out.emplace("", Rule{c.Pacing.Rate, c.Pacing.Burst, c.Pacing.Window, 0, c.Pacing.RateScope});
    for (const config::ToolMapping& m : c.Tools.Map) {
      const Rule r{m.Pacing.Rate, m.Pacing.Burst, m.Pacing.Window, m.MaxPerSite, m.Pacing.RateScope};
      if (r == Rule{"", 0, "", 0, ""}) continue;
      out.emplace(common::FoldCase(m.Domain), r);
    }
    return out;
  };
  return rules(a) == rules(b);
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

common::Status Daemon::Open() {
  if (opened_) return {};
  queue::Hooks hooks;
  hooks.offer = [this](const process::Task& task) { return offer(task); };
  hooks.workers = [this] { return currentConfig()->Workers.Num; };
  hooks.poolStop = poolStop_.Token();
  hooks.config = [this] { return currentConfig(); };
  hooks.skipped = [events = events_](const process::Task& task) { PublishSkipped(*events, task); };
  hooks.retrying = [this](const process::Task& task, const queue::Retrying& retry) {
    PublishRetrying(*events_, task, retry);
    notifyEvent(RetryingEvent(task, retry));
  };
  // A cluster's other daemons: their task events are seen by the daemon's
  // own account and root only, as their submitters' accounts are theirs.
  hooks.remoteEvent = [events = events_](const std::string& type, const std::string& data, const std::string& daemon) {
    common::Result<nlohmann::ordered_json> fields = common::DecodeJSONValue(data);
    if (!fields || !fields->is_object()) return;
    (*fields)["daemon"] = daemon;
    events->Republish(type, std::move(*fields), server::Events::kOwnersOnly);
  };
  hooks.pauseChanged = [events = events_](bool on, const std::string& tool) {
    events->Publish(on ? "pause" : "resume", {{"tool", tool.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(tool)}},
                    server::Events::kEveryone);
  };
  common::Result<std::unique_ptr<queue::Queue>> opened = queue::OpenQueue(*currentConfig(), std::move(hooks));
  if (!opened) return common::Fail(std::move(opened.error()));
  queue_ = std::move(*opened);
  if (queue_->Cluster()) {
    // Every task event goes to the cluster's other daemons as well.
    events_->Tap([queue = queue_.get()](const server::Event& e) {
      static const std::set<std::string, std::less<>> kTaskEvents{"queued",   "started", "finished",
                                                                  "cancelled", "skipped", "retrying"};
      if (kTaskEvents.contains(e.type)) queue->ShareEvent(e.type, e.data);
    });
  }
  accounts_ = std::make_shared<AccountWork>([this](const process::Task& task) { return offerToPool(task); });
  notify::Options notifyOptions;
  notifyOptions.path = env_.Path;
  notify_ = std::make_shared<notify::Notifier>(currentConfig()->Notify, std::move(notifyOptions));
  std::vector<std::shared_ptr<TaskObserver>> observers{monitor_, accounts_, tally_, std::make_shared<TaskEvents>(events_),
                                                       std::make_shared<notify::TaskEvents>(notify_)};
  if (std::shared_ptr<TaskObserver> marks = queue_->Observer()) observers.push_back(std::move(marks));
  observer_ = std::make_shared<TaskObservers>(std::move(observers));
  common::Result<std::unique_ptr<Pool>> pool =
      NewPool(poolStop_.Token(), *currentConfig(), seams_->execute, observer_, env_, queue_->Rates());
  if (!pool) return common::Fail(std::move(pool.error()));
  {
    common::WriterMutexLock lock(mu_);
    pool_ = std::move(*pool);
  }
  sched_ = newScheduler(
      [this](const config::Job& job, size_t index, cron::Time due) { return enqueueJob(job, index, due); },
      seams_->clock,
      [monitor = monitor_](size_t job, const std::string& outcome) { monitor->JobFired(job, outcome); }, env_);
  opened_ = true;
  return {};
}

server::Callbacks Daemon::serverCallbacks() {
  server::Callbacks callbacks;
  callbacks.currentConfig = [this] { return currentConfig(); };
  callbacks.accept = [this](std::vector<process::Task> tasks, std::string origin) {
    return accept(std::move(tasks), origin);
  };
  callbacks.failed = [this] { cancel(); };
  callbacks.status = [this](bool full) { return status(full); };
  callbacks.metrics = [this](bool full) { return metrics(full); };
  callbacks.submitted = [monitor = monitor_](unsigned httpStatus) { monitor->Submitted(httpStatus); };
  callbacks.api = [this](const server::ApiRequest& req) {
    ApiHooks hooks;
    hooks.currentConfig = [this] { return currentConfig(); };
    hooks.accept = [this](std::vector<process::Task> tasks, std::string_view origin,
                          std::vector<journal::TaskId>* ids) { return accept(std::move(tasks), origin, ids); };
    hooks.cancelled = [this](const journal::Record& r) { cancelledBeforeStart(r); };
    hooks.paused = [this](bool on, const std::string& tool) {
      events_->Publish(on ? "pause" : "resume", {{"tool", tool.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(tool)}},
                       server::Events::kEveryone);
    };
    return AnswerApi(queue_.get(), req, hooks);
  };
  callbacks.jobs = [this] { return jobs(); };
  callbacks.runJob = [this](const std::string& name) { return runJob(name); };
  callbacks.events = events_;
  callbacks.pageFile = [](std::string_view name) -> std::optional<server::PageFile> {
    const web::Asset* a = web::FindAsset(name);
    if (a == nullptr) return std::nullopt;
    return server::PageFile{a->contentType, a->body};
  };
  return callbacks;
}

namespace {

// The network listener of `cfg`: its addresses, TLS context and token,
// the token made on the first start. Empty when http.listen is.
common::Result<server::Network> networkOf(const config::Config& cfg, bool system) {
  server::Network net;
  if (cfg.Http.Listen.empty()) return net;
  if (cfg.State.Dir.empty()) {
    return common::Fail("http.listen: the network token lives in the state folder, and there is none (state.dir)");
  }
  for (const std::string& text : cfg.Http.Listen) {
    common::Result<config::ListenAddress> a = config::ParseListen(text);
    if (!a) return common::Fail(std::move(a.error()));
    net.listen.push_back(std::move(*a));
  }
  net.tokenPath = server::TokenPath(cfg.State.Dir);
  // A system service's group reads it, so that its members may log in.
  if (common::Result<std::string> token = server::EnsureToken(net.tokenPath, system); !token) {
    return common::Fail(common::Error(fmt::format("network token: {}", token.error().Text())));
  }
  if (!cfg.Http.TlsCert.empty()) {
    auto ctx = tls::ServerContext(cfg.Http.TlsCert, cfg.Http.TlsKey);
    if (!ctx) return common::Fail(std::move(ctx.error()));
    net.tls = std::move(*ctx);
  }
  return net;
}

}  // namespace

common::Status Daemon::Run(std::stop_token stop) {
  runStop_.emplace(stop);
  if (common::Status st = Open(); !st) return st;
  // Work of the previous run goes first, before any firing or submission.
  if (common::Status st = queue_->Start(); !st) {
    shutdown();
    return st;
  }
  if (common::Status st = accounts_->Start(); !st) {
    shutdown();
    return st;
  }
  if (common::Status st = sched_->Start(currentConfig()); !st) {
    shutdown();
    return st;
  }
  common::Result<server::Network> network = networkOf(*currentConfig(), paths_.System);
  if (!network) {
    shutdown();
    return common::Fail(std::move(network.error()));
  }
  auto started = server::Server::Start(serverCallbacks(), {}, std::move(*network));
  if (!started) {
    shutdown();
    return common::Fail(std::move(started.error()));
  }
  server_ = std::move(*started);
  // Listening: clients can connect from here on. Before the watcher, so
  // every reload's notice comes after this one.
  notifier_.Ready();
  notifyEvent({.name = "started", .detail = "daemon started"});
  // A daemon given no file (tests) has nothing to watch or reload.
  if (!paths_.File.empty() && seams_->watch) startWatcher();
  if (seams_->running) seams_->running();
  common::WaitStopped(runStop_->Token());
  shutdown(true);
  return {};
}

void Daemon::cancel() {
  if (runStop_) runStop_->Cancel();
}

void Daemon::startWatcher() {
  common::Status started = reloader_.Start();
  if (started) {
    auto watcher = common::StartThread<std::jthread>("starting the config watcher", [this](std::stop_token own) {
      // Ends with the run signal, or earlier when shutdown asks.
      common::Canceller stop(runStop_->Token());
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

void Daemon::requestReload() {
  asked_.store(true);
  reloader_.Fire();
}

std::shared_ptr<const config::Config> Daemon::currentConfig() const {
  common::ReaderMutexLock lock(mu_);
  return cfg_;
}

std::shared_ptr<Pool> Daemon::currentPool() const {
  common::ReaderMutexLock lock(mu_);
  return pool_;
}

queue::Offered Daemon::offer(const process::Task& task) {
  if (task.Account >= 0 && accounts_) return accounts_->Put(task);
  return offerToPool(task);
}

queue::Offered Daemon::offerToPool(const process::Task& task) {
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
        return queue::Offered::kQueued;
      case Pool::EnqueueResult::kCancelled:
        return queue::Offered::kCancelled;  // the pool signal fires only at the very end of shutdown
      case Pool::EnqueueResult::kClosed:
        break;
    }
    std::shared_ptr<Pool> newest = currentPool();
    if (newest == pool) return queue::Offered::kDropped;
    pool = std::move(newest);
  }
  return queue::Offered::kCancelled;
}

common::Result<int64_t> Daemon::accept(std::vector<process::Task> tasks, std::string_view origin,
                                       std::vector<journal::TaskId>* ids) {
  if (queue_ == nullptr) return common::Fail("the daemon is not running", common::ErrorKind::kUnavailable);
  if (!tasks.empty() && tasks.front().Account >= 0 && accounts_) {
    return acceptOfAccount(std::move(tasks), origin, ids);
  }
  return acceptIntoQueue(std::move(tasks), origin, ids);
}

common::Result<int64_t> Daemon::acceptIntoQueue(std::vector<process::Task> tasks, std::string_view origin,
                                                std::vector<journal::TaskId>* ids) {
  const bool fromJob = origin.starts_with("job");
  common::Result<int64_t> accepted = queue_->Accept(std::move(tasks), origin, ids);
  if (!accepted) monitor_->Refused(fromJob ? "job" : "submit");
  return accepted;
}

common::Result<int64_t> Daemon::acceptOfAccount(std::vector<process::Task> tasks, std::string_view origin,
                                                std::vector<journal::TaskId>* ids) {
  const int64_t account = tasks.front().Account;
  const auto n = static_cast<int64_t>(tasks.size());
  if (common::Status st = accounts_->Reserve(account, n, currentConfig()->Socket.MaxQueued); !st) {
    return common::Fail(std::move(st.error()));
  }
  // A full queue holds back the daemon's own producers; another account is
  // told to come back rather than hold a handler thread. A shared queue
  // takes tasks without waiting on this daemon's pool.
  std::shared_ptr<Pool> pool = currentPool();
  if (!queue_->Cluster() && pool != nullptr && pool->Full()) {
    accounts_->Unreserve(account, n);
    return common::Fail("the queue is full; try again later", common::ErrorKind::kUnavailable);
  }
  // The tasks count as they wait from here on, so the reservation goes.
  common::Result<int64_t> accepted = acceptIntoQueue(std::move(tasks), origin, ids);
  accounts_->Unreserve(account, n);
  return accepted;
}

FiringOutcome Daemon::enqueueJob(const config::Job& job, std::optional<size_t> index, std::optional<cron::Time> due) {
  // One configuration for the whole run of the job, even if a reload
  // publishes another meanwhile.
  std::shared_ptr<const config::Config> cfg = currentConfig();
  if (index && queue_ != nullptr) {
    switch (queue_->ClaimFiring(job, *index, due.value_or(std::chrono::system_clock::now()))) {
      case queue::Claim::kWon:
        break;
      case queue::Claim::kElsewhere:
        return FiringOutcome::kElsewhere;
      case queue::Claim::kMissed:
        return FiringOutcome::kMissed;
    }
  }
  const int64_t firing = ++lastFiring_;
  if (index) tally_->Begin(*index, firing, std::chrono::system_clock::now());
  const FiringOutcome outcome = [&] {
    auto [urls, err] = process::ReadJobInput(job);
    if (err) {
      common::log::Errorf("error reading job input: {}", err->Text());
      notifyEvent({.name = "job_failed",
                   .detail = fmt::format("job {}: error reading job input: {}", index ? std::to_string(*index) : "",
                                         err->Text())});
      return FiringOutcome::kInputError;
    }
    process::Intake in = process::TakeIn(*cfg, process::RequestOf(job), urls);
    const bool unresolved = in.unresolved > 0;
    const std::string origin = index ? "job " + std::to_string(*index) : "job";
    const size_t count = in.tasks.size();
    for (process::Task& task : in.tasks) task.Firing = firing;
    if (index) tally_->Skipped(*index, firing, static_cast<int64_t>(in.unresolved));
    common::Result<int64_t> accepted = accept(std::move(in.tasks), origin);
    if (!accepted) {
      common::log::Error(
          fmt::format("missed a firing of job {}: {}", index ? std::to_string(*index) : "", accepted.error().Text()));
      if (index) tally_->Skipped(*index, firing, static_cast<int64_t>(count));
      return FiringOutcome::kMissed;
    }
    if (index) tally_->Skipped(*index, firing, static_cast<int64_t>(count) - *accepted);
    if (*accepted < static_cast<int64_t>(count)) return FiringOutcome::kDropped;
    return unresolved ? FiringOutcome::kURLError : FiringOutcome::kOk;
  }();
  if (index) tally_->Ended(*index, firing, std::string(FiringOutcomeName(outcome)));
  return outcome;
}

namespace {

// The job that answers to `name`: its name, else (for jobs without one) its
// index written in decimal.
std::optional<size_t> jobNamed(const config::Config& cfg, const std::string& name) {
  for (size_t i = 0; i < cfg.Jobs.size(); ++i) {
    if (!cfg.Jobs[i].Name.empty() && cfg.Jobs[i].Name == name) return i;
  }
  for (size_t i = 0; i < cfg.Jobs.size(); ++i) {
    if (cfg.Jobs[i].Name.empty() && std::to_string(i) == name) return i;
  }
  return std::nullopt;
}

}  // namespace

common::Result<std::string> Daemon::runJob(const std::string& name) {
  using json = nlohmann::ordered_json;
  // Held for the whole firing, so the job record outlives a reload.
  std::shared_ptr<const config::Config> cfg = currentConfig();
  std::optional<size_t> index = jobNamed(*cfg, name);
  if (!index) return common::Fail("no job named " + common::Quote(name), common::ErrorKind::kNotFound);
  const config::Job& job = cfg->Jobs[*index];
  common::log::Info("running job now", {{"job", job.Name.empty() ? std::to_string(*index) : job.Name}});
  const FiringOutcome outcome = enqueueJob(job, *index, std::chrono::system_clock::now());
  const std::string outcomeName(FiringOutcomeName(outcome));
  monitor_->JobFired(*index, outcomeName);
  int64_t queued = 0;
  int64_t skipped = 0;
  const std::map<size_t, FiringTasks> tally = tally_->Take();
  if (auto it = tally.find(*index); it != tally.end()) {
    const FiringTasks& f = it->second;
    queued = f.queued + f.running + f.done + f.failed;
    skipped = f.skipped;
  }
  json doc = {{"job", job.Name.empty() ? json(nullptr) : json(job.Name)},
              {"index", *index},
              {"outcome", outcomeName},
              {"queued", queued},
              {"skipped", skipped}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string Daemon::jobs() const {
  std::shared_ptr<const config::Config> cfg = currentConfig();
  JobsInputs in;
  in.jobs = cfg->Jobs;
  if (sched_) in.scheduled = sched_->Jobs();
  in.firings = tally_->Take();
  return JobsDocument(in);
}

void Daemon::notifyEvent(const notify::Event& event) const {
  if (notify_ && notify_->Wants(event.name)) notify_->Emit(event);
}

void Daemon::cancelledBeforeStart(const journal::Record& r) const {
  nlohmann::ordered_json t;
  t["id"] = std::to_string(r.id);
  t["url"] = r.url;
  t["tool"] = r.tool;
  t["folder"] = r.folder;
  t["state"] = "cancelled";
  // Submitted by another account ("uid N"): that account sees it too.
  int64_t owner = server::Events::kOwnersOnly;
  if (constexpr std::string_view kUid = "uid "; std::string_view(r.origin).starts_with(kUid)) {
    const std::string_view digits = std::string_view(r.origin).substr(kUid.size());
    int64_t uid = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), uid).ec == std::errc()) owner = uid;
  }
  events_->Publish("cancelled", {{"task", std::move(t)}}, owner);
  notify::TaskInfo info;
  info.id = std::to_string(r.id);
  info.url = r.url;
  info.tool = r.tool;
  info.folder = r.folder;
  info.state = "cancelled";
  info.reason = "cancelled";
  notifyEvent({.name = "cancelled", .task = std::move(info)});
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
  {
    std::set<std::string> named;
    if (!cfg->Tools.Default.empty()) named.insert(cfg->Tools.Default);
    for (const config::ToolMapping& m : cfg->Tools.Map) {
      if (!m.Tool.empty()) named.insert(m.Tool);
    }
    for (const config::Job& j : cfg->Jobs) {
      if (!j.Download.Tool.empty()) named.insert(j.Download.Tool);
    }
    in.configuredTools.assign(named.begin(), named.end());
  }
  in.tasks = monitor_->Take();
  if (full) {
    // One walk per folder and request, however many tasks share the folder:
    // nothing is watched between requests.
    std::map<std::string, FolderSizes> now;
    for (RunningTask& r : in.tasks.running) {
      auto it = now.find(r.folder);
      if (it == now.end()) it = now.emplace(r.folder, ScanFolder(r.folder)).first;
      r.bytesWritten = BytesWritten(it->second, r.changeMark);
    }
  }
  in.now = std::chrono::system_clock::now();
  if (sched_) in.jobs = sched_->Jobs();
  if (queue_) {
    in.cluster = queue_->Cluster();
    if (in.cluster && !in.cluster->lostClaims.empty()) {
      const std::set<std::string> lost(in.cluster->lostClaims.begin(), in.cluster->lostClaims.end());
      for (RunningTask& r : in.tasks.running) r.lostClaim = r.id != 0 && lost.contains(journal::StreamIdOf(r.id));
    }
    in.paused = queue_->Paused();
    in.retries = queue_->Retries();
    if (full && in.retries.waiting > 0) {
      journal::TaskFilter f;
      f.state = journal::TaskState::kWaiting;
      if (common::Result<queue::TaskPage> page = queue_->ListTasks(f)) in.waiting = std::move(page->tasks);
    }
  }
  if (notify_) in.notify = notify_->Status();
  if (std::shared_ptr<Pool> pool = currentPool()) in.pacing = pool->Pacing();
  return StatusDocument(in, full);
}

std::string Daemon::metrics(bool full) const {
  std::string out = monitor_->Metrics(full);
  metrics::WriteGauge(out, "brimfetch_start_time_seconds", "When the daemon started, in seconds since the epoch.",
                      static_cast<double>(std::chrono::system_clock::to_time_t(started_)));
  if (queue_) {
    WritePauseMetrics(out, queue_->Paused());
    WriteRetryMetrics(out, queue_->Retries());
    if (std::optional<ClusterStatus> cluster = queue_->Cluster()) WriteClusterMetrics(out, *cluster, full);
  }
  if (full && notify_ && notify_->Size() > 0) notify_->WriteMetrics(out);
  if (std::shared_ptr<Pool> pool = currentPool()) WritePacingMetrics(out, pool->Pacing());
  return out;
}

void Daemon::refreshTls(const config::Config& cfg) {
  if (!server_ || cfg.Http.TlsCert.empty()) return;
  auto ctx = tls::ServerContext(cfg.Http.TlsCert, cfg.Http.TlsKey);
  if (!ctx) {
    common::log::Errorf("failed to reload the TLS certificate, the one in force stays: {}", ctx.error().Text());
    return;
  }
  server_->SetTls(std::move(*ctx));
}

void Daemon::reload() {
  if (stopping_.load() || paths_.File.empty()) return;
  notifier_.Reloading();
  // Whatever the outcome, the daemon serves on afterwards.
  struct ReadyAgain {
    const ServiceNotifier& notifier;
    ~ReadyAgain() { notifier.Ready(); }
  } readyAgain{notifier_};
  const bool asked = asked_.exchange(false);
  if (configHash(paths_.File) == lastHash_) {
    // The file watcher's events for an untouched file pass in silence; a
    // signal the user sent gets its answer, and renewed certificates.
    if (asked) {
      refreshTls(*currentConfig());
      common::log::Info("configuration unchanged", {{"path", paths_.File}});
    }
    return;
  }
  common::Result<config::Config> loaded = config::LoadConfig(paths_);
  if (!loaded) {
    // Everything in force stays, lastHash_ too, so the next change tries again.
    // Counted before the line is logged: whoever reads the line finds the count.
    monitor_->Reloaded(false);
    common::log::Errorf("failed to reload config: {}", loaded.error().Text());
    // Other accounts learn that a reload failed, not why.
    events_->Publish("reload", {{"ok", false}}, server::Events::kEveryone);
    notifyEvent({.name = "reload_failed", .detail = "failed to reload config: " + loaded.error().Text()});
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
  // The jobs may be numbered anew; their firings start afresh as the
  // schedule does.
  tally_->Clear();
  events_->Publish("reload", {{"ok", true}}, server::Events::kEveryone);
  if (notify_) notify_->Replace(next->Notify);
  refreshTls(*next);
  if (previous->Http.Listen != next->Http.Listen || previous->Http.TlsCert.empty() != next->Http.TlsCert.empty() ||
      previous->Http.Insecure != next->Http.Insecure) {
    common::log::Warn("http.listen, http.tls and http.insecure take effect at the next start");
  }
  if (sched_) {
    if (common::Status st = sched_->Reload(next); !st) {
      common::log::Errorf("failed to rebuild the schedule: {}", st.error().Text());
    }
  }
  // Tasks resolved against the new configuration may run under the old caps
  // until here.
  if (previous->Workers.Num != next->Workers.Num || !sameToolCaps(previous->Tools, next->Tools) ||
      !samePacing(*previous, *next)) {
    swapPool(*next);
  }
}

void Daemon::swapPool(const config::Config& cfg) {
  common::Result<std::unique_ptr<Pool>> fresh =
      NewPool(poolStop_.Token(), cfg, seams_->execute, observer_, env_, queue_ ? queue_->Rates() : nullptr);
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
  // What waits for its window or for space goes on waiting in the new pool.
  auto drain = common::StartThread<std::jthread>("starting the drain of the replaced worker pool",
                                                 [this, old, done] {
                                                   for (const process::Task& task : old->Shutdown()) offerLeft(task);
                                                   done->store(true);
                                                 });
  if (drain) {
    drains_.push_back({std::move(*drain), std::move(done), old});
    return;
  }
  // Without a thread of its own the old pool drains here: reloads wait, but
  // no queued task is left behind.
  common::log::Warnf("draining the replaced worker pool in place: {}", drain.error().Text());
  for (const process::Task& task : old->Shutdown()) offerLeft(task);
}

void Daemon::offerLeft(const process::Task& task) {
  // A closed pool means the daemon stops: the journal keeps the task.
  if (offerToPool(task) != queue::Offered::kQueued && task.JournalId == 0) logDroppedTask();
}

int64_t Daemon::keepQueued() {
  std::vector<process::Task> left;
  auto take = [&left](Pool& pool) {
    std::vector<process::Task> tasks = pool.Discard();
    left.insert(left.end(), std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
  };
  if (std::shared_ptr<Pool> pool = currentPool()) take(*pool);
  for (Drain& d : drains_) {
    if (d.pool) take(*d.pool);
  }
  // A task with a journal row runs at the next start; one without is lost.
  int64_t kept = 0;
  for (const process::Task& task : left) {
    if (task.JournalId != 0) {
      ++kept;
    } else {
      logDroppedTask();
    }
  }
  return kept;
}

void Daemon::shutdown(bool announce) {
  stopping_.store(true);
  // How much the stop has to wait for, as it was asked for; told once the
  // queue it keeps (if any) is put aside, so that the line comes after.
  const Monitor::Snapshot asked = monitor_->Take();
  const bool keep = currentConfig()->Shutdown.drain == config::Drain::kRunning;
  // What a previous run left stays where it waits from here on.
  if (queue_) queue_->StopTaking();
  // Before anything else, so no reload restarts the schedule or publishes a
  // pool behind shutdown's back; a reload that is running finishes first.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  reloader_.Stop();
  // At once, before the slower steps below: a worker that comes free
  // meanwhile must not start what the stop is to keep. No pool is published
  // any more, and producers still offering meet the closed queues.
  const int64_t kept = keep ? keepQueued() : 0;
  if (announce) {
    common::log::Info(fmt::format("stopping: {} running, {} queued", asked.running.size(), asked.waiting),
                      {{"drain", keep ? "running" : "all"}});
  }
  if (kept > 0) common::log::Infof("left {} queued task(s) in the journal for the next start", kept);
  // After the last reload, whose READY=1 must not follow this.
  notifier_.Stopping();
  // First, so no firing starts during the drain.
  if (sched_) sched_->Stop();
  if (server_) server_->Stop(std::chrono::seconds(5));

  // Other accounts' tasks not yet in the pool stay where the queue keeps
  // them; the feeder's wait ends with the pool's queue below.
  if (accounts_) accounts_->Close();
  {
    // Says now and then what the drain still waits for; only while it does.
    std::optional<std::jthread> progress;
    if (auto started = common::StartThread<std::jthread>("starting the drain report", [this](std::stop_token own) {
          while (common::SleepFor(kDrainReport, own)) {
            const Monitor::Snapshot left = monitor_->Take();
            common::log::Info(fmt::format("still stopping: {} running, {} queued", left.running.size(), left.waiting));
          }
        })) {
      progress.emplace(std::move(*started));
    }
    // The pool signal has not fired yet, so the queued downloads run normally.
    if (std::shared_ptr<Pool> pool = currentPool()) {
      int64_t kept = 0;
      for (const process::Task& task : pool->Shutdown()) {
        if (task.JournalId != 0) {
          ++kept;
        } else {
          logDroppedTask();
        }
      }
      if (kept > 0) {
        common::log::Infof("left {} task(s) that wait for their window or for free space in the journal for the next start",
                           kept);
      }
    }
    if (seams_->drained) seams_->drained();
    // Pools replaced by reloads drain too: what they accepted runs before the
    // pool signal fires, as in the current pool. No reload runs any more, so
    // the list no longer changes.
    drains_.clear();
  }
  if (accounts_) accounts_->Stop();
  // Firings still running meet the closed queue now and return at once.
  if (sched_) sched_->Wait();
  // Every task has ended, so its event is queued: the receivers get a
  // bounded time to take what is left.
  if (notify_) {
    if (!notify_->Flush(kNotifyFlushLimit)) common::log::Warn("gave up on notifications still undelivered at shutdown");
    notify_->Stop();
  }
  poolStop_.Cancel();
  if (runStop_) runStop_->Cancel();
  // Only the socket this daemon bound is removed: never a file that merely
  // sits at the configured path, nor another daemon's socket. Requests that
  // outlived the stop's limit return now that the queue is closed.
  if (server_) {
    server_->RemoveSocket();
    server_.reset();
  }
  // Every producer has returned, so what the queue kept back is counted in full.
  if (queue_) queue_->Stop();
  events_->Tap(nullptr);
}

}  // namespace brimfetch::daemon
