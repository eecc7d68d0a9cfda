#include "daemon/scheduler.h"

#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/quote.h"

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

Scheduler::Scheduler(FireFn fire, std::shared_ptr<cron::TimeSource> clock)
    : fire_(std::move(fire)),
      clock_(clock != nullptr ? std::move(clock) : cron::SystemTimeSource()),
      firings_(std::make_shared<cron::FiringThreads>(kFiringThreads)) {}

Scheduler::~Scheduler() {
  Stop();
  Wait();
}

std::unique_ptr<Scheduler> newScheduler(FireFn fire, std::shared_ptr<cron::TimeSource> clock) {
  return std::make_unique<Scheduler>(std::move(fire), std::move(clock));
}

void Scheduler::build(const std::shared_ptr<const config::Config>& cfg) {
  auto engine = std::make_unique<cron::Engine>(clock_, cron::TimeZone::Local(), firings_);
  for (size_t i = 0; i < cfg->Jobs.size(); ++i) {
    const config::Job& job = cfg->Jobs[i];
    std::optional<std::string> schedule = scheduleString(job);
    if (!schedule) continue;
    cron::Callbacks callbacks;
    // `cfg` rides along so the job record outlives every firing of this
    // engine, even after a reload has published another configuration.
    callbacks.fire = [fire = fire_, cfg, &job] { fire(job); };
    callbacks.skipped = [i, schedule = *schedule] {
      common::log::Warn(fmt::format("skipped a firing of job {}: its previous firing is still running", i),
                        {{"job", std::to_string(i)}, {"schedule", schedule}});
    };
    callbacks.failed = [i](const common::Error& err) {
      common::log::Errorf("could not run job {}: {}", i, err.Text());
    };
    common::Status added = engine->Add(*schedule, std::move(callbacks));
    if (!added) {
      common::log::Errorf("invalid schedule {} for job {}: {}", common::Quote(*schedule), i, added.error().Text());
    }
  }
  cron_ = std::move(engine);
}

common::Status Scheduler::Start(std::shared_ptr<const config::Config> cfg) {
  common::MutexLock lock(mu_);
  if (cron_ != nullptr) return {};
  build(cfg);
  return cron_->Start();
}

common::Status Scheduler::Reload(std::shared_ptr<const config::Config> cfg) {
  common::MutexLock lock(mu_);
  if (cron_ != nullptr) cron_->Stop();
  build(cfg);
  return cron_->Start();
}

void Scheduler::Stop() {
  common::MutexLock lock(mu_);
  if (cron_ != nullptr) cron_->Stop();
}

void Scheduler::Wait() { firings_->Close(); }

}  // namespace brimfetch::daemon
