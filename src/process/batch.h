// The run command's work: its URLs taken in through the one intake and run
// on a Pool, the daemon's executor, with an observer that counts how each
// ended and draws the progress line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/env.h"
#include "common/error.h"
#include "config/config.h"
#include "process/task.h"

namespace brimfetch::process {

struct TaskResult;  // process/pool.h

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

// What the run command's flags ask for; the configuration stays as loaded.
struct RunOptions {
  // The file of URLs, one a line ("-": standard input); empty for one URL.
  std::string input;
  // The tool, its arguments, the folder, the proxy and, for a batch, the
  // pause after each URL.
  Request request;
  int64_t workers = 3;  // a batch's; one URL takes one
  // Resolve each URL and print its tool, shell-quoted argument list and
  // folder on standard output instead of running it.
  bool dryRun = false;
  // Show the progress line on the terminal (see log::SetStatusLine).
  bool progress = false;
  // Told of every task that ran, once it ended (`stopped`: a stop ended it),
  // on the worker's thread: must not block. Empty: nobody listens.
  std::function<void(const Task&, const TaskResult&, bool stopped)> finished;
  // Where the tools are looked up; the command passes the one it was given.
  common::Env env = common::Env::FromProcess();
};

class Process {
 public:
  // Both are only read while processing; they must outlive the Process.
  Process(const config::Config& cfg, const RunOptions& opts) : cfg_(cfg), opts_(opts) {}

  // Resolves and runs one URL; failures are logged, never returned. Each URL
  // that ran ends with an "Finished" line or its error line, both carrying
  // the tool and the time taken. The error is a worker thread that could
  // not be started.
  common::Result<Outcome> ProcessURL(const std::string& url, const Stops& stops = {}) const;
  // Runs every URL of the input file with `workers` workers (a dry run
  // prints them in the order read) and ends with the "done" line. An input
  // that cannot be opened is reported in `unopened` (nothing runs); the
  // error is a worker thread that could not be started (nothing is read).
  common::Result<BatchReport> ProcessBatch(const Stops& stops = {}) const;

 private:
  // The dry run of `url`: printed, never started.
  Outcome print(const std::string& url) const;

  const config::Config& cfg_;
  const RunOptions& opts_;
};

}  // namespace brimfetch::process
