#include "queue/shared.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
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

class SharedQueue final : public Queue {
 public:
  SharedQueue(const config::Config& cfg, std::unique_ptr<journal::RedisJournal> journal,
              std::unique_ptr<QueueHealth> health, journal::Reclaimed reclaimed, Hooks hooks)
      : journal_(std::move(journal)),
        health_(std::move(health)),
        reclaimed_(std::move(reclaimed)),
        skipped_(std::move(hooks.skipped)),
        rates_(std::make_shared<journal::RedisRates>(journal_->Options().address, journal_->Options().stream,
                                                     journal_->Where())) {
    feeder_ = std::make_shared<Feeder>(
        *journal_, *health_,
        [offer = std::move(hooks.offer)](const process::Task& task) { return offer(task) == Offered::kQueued; },
        std::move(hooks.workers), std::numeric_limits<journal::TaskId>::max(), hooks.poolStop,
        [this](const journal::ClusterView& view) { saw(view); },
        // As the daemon started, as a local journal's rows are rechecked.
        [cfg, rules = RecheckRules{false, cfg.Queue.AllowTools}](const journal::Entry& e) {
          return judge(cfg, rules, e);
        });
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

  // The feeder acknowledges the stream's entries itself.
  std::shared_ptr<process::TaskObserver> Observer() override { return feeder_; }

  common::Status Start() override {
    AnnounceReclaimed(reclaimed_, journal_->Where());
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
    feeder_->Stop();
    if (viewer_.joinable()) {
      viewer_.request_stop();
      viewer_.join();
    }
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
  std::shared_ptr<Feeder> feeder_;
  std::atomic<bool> stopping_{false};

  mutable common::Mutex viewMu_;
  mutable std::condition_variable_any viewAsked_;
  mutable bool viewWanted_ GUARDED_BY(viewMu_) = false;
  journal::ClusterView view_ GUARDED_BY(viewMu_);
  std::jthread viewer_;  // owned; ended by Stop
};

}  // namespace

void WarnJobKeysUnshared(const config::Config& cfg) {
  for (size_t i = 0; i < cfg.Jobs.size(); ++i) {
    const config::Job& job = cfg.Jobs[i];
    if (job.Priority == 0) continue;
    common::log::Warn(fmt::format("jobs[{}].priority is not available with queue.redis yet; it is ignored", i),
                      {{"job", std::to_string(i)}});
  }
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
