// The one-shot processor of the run command: one URL on the calling thread,
// or a file of URLs spread over worker threads through a bounded queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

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

// What a stop left undone.
struct BatchReport {
  size_t notProcessed = 0;  // URLs read but not downloaded to their end because of the stop
  bool unread = false;      // the stop came before the input was read to its end
  // "Error opening file %s: %v" when the input could not be opened.
  std::optional<common::Error> unopened;
};

class Process {
 public:
  // Both are only read while processing; they must outlive the Process.
  Process(const config::Config& cfg, const config::Job& job) : cfg_(cfg), job_(job) {}

  // Resolves and runs one URL; failures are logged, never returned. False
  // when a stop kept the URL from running to its end.
  bool ProcessURL(const std::string& url, const Stops& stops = {}) const;
  // Runs every URL of the job's input file with Workers.Num workers. An
  // input that cannot be opened is reported in `unopened` (nothing runs); the
  // error is a worker thread that could not be started (nothing is read).
  common::Result<BatchReport> ProcessBatch(const Stops& stops = {}) const;

  static constexpr size_t kQueueCapacity = 1000;

 private:
  // Resolves and runs `url`, holding a slot of `slots` (when given) for its
  // tool until the pause of `delay` after it has passed.
  bool run(const std::string& url, const Stops& stops, bool nullInput, ToolSlots* slots,
           std::chrono::nanoseconds delay) const;

  const config::Config& cfg_;
  const config::Job& job_;
};

inline Process NewProcess(const config::Config& cfg, const config::Job& job) { return Process(cfg, job); }

}  // namespace brimfetch::process
