/*
 * Turns the configured jobs into entries of a cron engine and passes each firing to the callbacks
 * given at creation. Start and Reload both go through build, which installs a new engine with a
 * matching list of records, and then start that engine. A firing leaves its start time and outcome
 * in its job's record, where Jobs() picks them up. The firing threads outlive any single engine,
 * so shutdown takes two steps: Stop, then Wait.
 */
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

std::string_view FiringOutcomeName(FiringOutcome outcome) {
  switch (outcome) {
    case FiringOutcome::kOk:
      return "ok";
    case FiringOutcome::kInputError:
      return "input_error";
    case FiringOutcome::kURLError:
      return "url_error";
    case FiringOutcome::kDropped:
      return "dropped";
    case FiringOutcome::kMissed:
      return "missed";
    case FiringOutcome::kElsewhere:
      return "elsewhere";
  }
  // Reached only by a value that matches no enumerator. Without a default case, compilers can warn
  // when a new enumerator is not handled above.
  return "ok";
}

Scheduler::Scheduler(FireFn fire, std::shared_ptr<cron::TimeSource> clock, FiredFn fired, common::Env env)
    : fire_(std::move(fire)),
      fired_(std::move(fired)),
      clock_(clock != nullptr ? std::move(clock) : cron::SystemTimeSource()),
      env_(std::move(env)),
      firings_(std::make_shared<cron::FiringThreads>(kFiringThreads)) {}

// Stop comes first so that the engine is told to end its schedule before the firing threads close.
// A callback that stays blocked holds up destruction too.
Scheduler::~Scheduler() {
  Stop();
  Wait();
}

std::unique_ptr<Scheduler> newScheduler(FireFn fire, std::shared_ptr<cron::TimeSource> clock, FiredFn fired,
                                        common::Env env) {
  return std::make_unique<Scheduler>(std::move(fire), std::move(clock), std::move(fired), std::move(env));
}

void Scheduler::build(const std::shared_ptr<const config::Config>& cfg) {
  auto engine = std::make_unique<cron::Engine>(clock_, cron::TimeZone::Local(env_), firings_);
  std::vector<std::shared_ptr<Record>> records;
  for (size_t i = 0; i < cfg->Jobs.size(); ++i) {
    const config::Job& job = cfg->Jobs[i];
    std::optional<std::string> schedule = scheduleString(job);
    if (!schedule) continue;
    cron::Callbacks callbacks;
    // The index is the position in the configuration, counting unscheduled jobs: if job 0 has no
    // schedule and job 1 has one, records_[0] holds index 1.
    auto record = std::make_shared<Record>(i, *schedule);
    // `cfg` rides along so the job record outlives every firing of this
    // engine, even after a reload has published another configuration.
    callbacks.fire = [fire = fire_, fired = fired_, clock = clock_, record, cfg, &job](cron::Time due) {
      {
        // The lock covers only this write, since fire may block for long and Jobs() needs the same
        // mutex. The time stored is the actual start, which can be later than `due`.
        common::MutexLock lock(record->mu);
        record->last = clock->Now();
      }
      std::string outcome(FiringOutcomeName(fire(job, record->index, due)));
      if (fired) fired(record->index, outcome);
      // Until this point Jobs() shows the new start time beside the previous firing's outcome, or
      // an empty one on the first firing.
      common::MutexLock lock(record->mu);
      record->outcome = std::move(outcome);
    };
    callbacks.skipped = [i, schedule = *schedule] {
      common::log::Warn(fmt::format("skipped a firing of job {}: its previous firing is still running", i),
                        {{"job", std::to_string(i)}, {"schedule", schedule}});
    };
    callbacks.failed = [i](const common::Error& err) {
      common::log::Errorf("could not run job {}: {}", i, err.Text());
    };
    // A refused schedule costs only its own job. Its record is dropped as well, which keeps
    // records_ and the engine's entries in step.
    common::Status added = engine->Add(*schedule, std::move(callbacks));
    if (!added) {
      common::log::Errorf("invalid schedule {} for job {}: {}", common::Quote(*schedule), i, added.error().Text());
      continue;
    }
    records.push_back(std::move(record));
  }
  // Firings of the replaced engine hold their own references to the old records, so they can still
  // finish writing; Jobs() no longer shows those results.
  cron_ = std::move(engine);
  records_ = std::move(records);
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

// Takes no mu_, so Jobs() and Stop() stay usable while this blocks.
void Scheduler::Wait() { firings_->Close(); }

std::vector<JobStatus> Scheduler::Jobs() const {
  common::MutexLock lock(mu_);
  std::vector<JobStatus> jobs;
  if (cron_ == nullptr) return jobs;
  const std::vector<std::optional<cron::Time>> next = cron_->NextTimes();
  jobs.reserve(records_.size());
  for (size_t k = 0; k < records_.size(); ++k) {
    const Record& r = *records_[k];
    JobStatus j;
    j.index = r.index;
    j.schedule = r.schedule;
    // `next` is matched by position among the scheduled jobs, not by r.index.
    if (k < next.size()) j.next = next[k];
    // Lock order is mu_, then the record's mutex. Firings take the record's mutex without holding
    // mu_, and release it before calling out.
    common::MutexLock recordLock(r.mu);
    j.last = r.last;
    j.lastOutcome = r.outcome;
    jobs.push_back(std::move(j));
  }
  return jobs;
}

}  // namespace brimfetch::daemon
