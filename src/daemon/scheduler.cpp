#include "daemon/scheduler.h"

#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/quote.h"
#include "daemon/daemon.h"

namespace brimfetch::daemon {
namespace {

// The occurrence wins, unchanged, and the interval is then ignored; else the
// interval, unchanged (no trimming: a stray blank makes it invalid); else the
// job is not scheduled.
std::optional<std::string> scheduleString(const config::Job& job) {
  if (!job.Occurrence.empty()) return job.Occurrence;
  if (!job.Interval.empty()) return "@every " + job.Interval;
  return std::nullopt;
}

}  // namespace

Scheduler::Scheduler(Daemon& d, std::shared_ptr<cron::TimeSource> clock)
    : d_(d.weak_from_this()), clock_(clock != nullptr ? std::move(clock) : cron::SystemTimeSource()) {}

std::unique_ptr<Scheduler> newScheduler(Daemon& d, std::shared_ptr<cron::TimeSource> clock) {
  return std::make_unique<Scheduler>(d, std::move(clock));
}

void Scheduler::build(const std::shared_ptr<const config::Config>& cfg) {
  auto engine = std::make_unique<cron::Engine>(clock_);
  for (size_t i = 0; i < cfg->Jobs.size(); ++i) {
    const config::Job& job = cfg->Jobs[i];
    std::optional<std::string> schedule = scheduleString(job);
    if (!schedule) continue;
    // `cfg` rides along so the job record outlives every firing of this
    // engine, even after a reload has published another configuration.
    common::Status added = engine->Add(*schedule, [d = d_, cfg, &job] {
      if (std::shared_ptr<Daemon> daemon = d.lock()) daemon->enqueueJob(job);
    });
    if (!added) {
      common::log::Errorf("invalid schedule {} for job {}: {}", common::Quote(*schedule), i, added.error().Text());
    }
  }
  cron_ = std::move(engine);
}

void Scheduler::Start() {
  // Read before taking mu_, so this thread never holds mu_ and the daemon's
  // lock at once.
  std::shared_ptr<const config::Config> cfg;
  if (std::shared_ptr<Daemon> d = d_.lock()) cfg = d->currentConfig();
  std::lock_guard lock(mu_);
  if (cron_ != nullptr || cfg == nullptr) return;
  build(cfg);
  cron_->Start();
}

void Scheduler::Reload(std::shared_ptr<const config::Config> cfg) {
  std::lock_guard lock(mu_);
  if (cron_ != nullptr) cron_->Stop();
  build(cfg);
  cron_->Start();
}

void Scheduler::Stop() {
  std::lock_guard lock(mu_);
  if (cron_ != nullptr) cron_->Stop();
}

}  // namespace brimfetch::daemon
