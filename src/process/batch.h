// The one-shot processor of the run command: one URL on the calling thread,
// or a file of URLs spread over worker threads through a bounded queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "common/env.h"
#include "common/error.h"
#include "config/config.h"
#include "process/caps.h"

namespace brimfetch::process {

// How a one-shot run is stopped from outside: `term` starts no further URL
// and asks the running tools to end (SIGTERM); `kill` ends them (SIGKILL).
struct Stops {
  std::stop_token term;
  std::stop_token kill;
};

// How one URL ended: downloaded, failed (logged at error level), or kept
// from running to its end by a stop.
enum class Outcome { kOk, kFailed, kStopped };

// What a batch did, and what a stop left undone.
struct BatchReport {
  size_t ok = 0;
  size_t failed = 0;
  size_t notProcessed = 0;  // URLs read but not downloaded to their end because of the stop
  bool unread = false;      // the stop came before the input was read to its end
  // "Error opening file %s: %v" when the input could not be opened.
  std::optional<common::Error> unopened;
};

// How a one-shot run reports and whether it runs anything.
struct ProcessOptions {
  // Resolve each URL and print its tool, shell-quoted argument list and
  // folder on standard output instead of running it.
  bool dryRun = false;
  // Show the progress line on the terminal (see log::SetStatusLine).
  bool progress = false;
  // Where the tools are looked up; the command passes the one it was given.
  common::Env env = common::Env::FromProcess();
};

class Process {
 public:
  // Both are only read while processing; they must outlive the Process.
  Process(const config::Config& cfg, const config::Job& job, ProcessOptions opts = {})
      : cfg_(cfg), job_(job), opts_(opts) {}

  // Resolves and runs one URL; failures are logged, never returned. Each URL
  // that ran ends with an "Finished" line or its error line, both carrying
  // the tool and the time taken.
  Outcome ProcessURL(const std::string& url, const Stops& stops = {}) const;
  // Runs every URL of the job's input file with Workers.Num workers (one
  // for a dry run, which keeps the printed order) and ends with the "done"
  // line. An input that cannot be opened is reported in `unopened` (nothing
  // runs); the error is a worker thread that could not be started (nothing
  // is read).
  common::Result<BatchReport> ProcessBatch(const Stops& stops = {}) const;

  static constexpr size_t kQueueCapacity = 1000;

 private:
  class Progress;

  // Resolves and runs `url`, holding a slot of `slots` (when given) for its
  // tool until the pause of `delay` after it has passed.
  Outcome run(const std::string& url, const Stops& stops, bool nullInput, ToolSlots* slots,
              std::chrono::nanoseconds delay, Progress* progress) const;
  // The dry run of `url`: printed, never started.
  Outcome print(const std::string& url) const;

  const config::Config& cfg_;
  const config::Job& job_;
  const ProcessOptions opts_;
};

inline Process NewProcess(const config::Config& cfg, const config::Job& job) { return Process(cfg, job); }

}  // namespace brimfetch::process
