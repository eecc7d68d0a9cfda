// The status document served at /status: the daemon's identity and
// configuration, the pool's counts, running tasks, jobs and recent tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/firings.h"
#include "daemon/monitor.h"
#include "daemon/scheduler.h"
#include "notify/notifier.h"
#include "process/gates.h"
#include "queue/queue.h"

namespace brimfetch::daemon {

using queue::ClusterStatus;
using queue::PauseState;

struct StatusInputs {
  std::string version;
  WallTime started;
  std::string configDigest;
  WallTime configLoaded;
  int64_t workers = 0;
  std::map<std::string, int64_t> caps;  // capped tools only
  std::vector<std::string> configuredTools;  // every tool the configuration names, sorted
  Monitor::Snapshot tasks;
  std::vector<JobStatus> jobs;
  std::optional<ClusterStatus> cluster;  // only with a shared queue
  PauseState paused;  // what the queue holds back
  queue::RetryCounts retries;
  std::vector<journal::Record> waiting;  // some tasks waiting for their retry, soonest first
  WallTime now;  // how long the running tasks have run is counted to this
  std::vector<notify::TargetStatus> notify;  // the configured notify targets
  std::optional<process::GatesView> pacing;  // the current pool's rates, holds and waits
};

// The shared queue's gauges in the metrics exposition; without `full` no
// consumer is named.
void WriteClusterMetrics(std::string& out, const ClusterStatus& cluster, bool full = true);

// The pause's gauges in the metrics exposition.
void WritePauseMetrics(std::string& out, const PauseState& paused);

// The retries' gauge and counter in the metrics exposition.
void WriteRetryMetrics(std::string& out, const queue::RetryCounts& retries);

// The pacing's gauges and counters in the metrics exposition.
void WritePacingMetrics(std::string& out, const process::GatesView& pacing);

// The document as JSON text. Without `full` (a peer of another account) it
// holds counts only: no URLs, folders, error texts or reasons.
std::string StatusDocument(const StatusInputs& in, bool full);

struct JobsInputs {
  std::vector<config::Job> jobs;       // of the configuration in force
  std::vector<JobStatus> scheduled;    // by index; jobs without a valid schedule are missing
  std::map<size_t, FiringTasks> firings;  // each job's last firing, by index
};

// The jobs list served at /v1/jobs as JSON: one object per job, in the
// configuration's order.
std::string JobsDocument(const JobsInputs& in);

// RFC 3339 in UTC with whole seconds ("2026-01-31T08:15:42Z").
std::string FormatTime(WallTime t);

}  // namespace brimfetch::daemon
