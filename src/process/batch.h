// The one-shot processor of the run command: one URL on the calling thread,
// or a file of URLs spread over worker threads through a bounded queue.
#pragma once

#include <string>

#include "common/error.h"
#include "config/config.h"

namespace brimfetch::process {

class Process {
 public:
  // Both are only read while processing; they must outlive the Process.
  Process(const config::Config& cfg, const config::Job& job) : cfg_(cfg), job_(job) {}

  // Resolves and runs one URL; failures are logged, never returned.
  void ProcessURL(const std::string& url) const;
  // Runs every URL of the job's input file with Workers.Num workers. Ends the
  // process with status 1 when the file cannot be opened. An error when a
  // worker thread cannot be started; nothing is read then.
  common::Status ProcessBatch() const;

  static constexpr size_t kQueueCapacity = 1000;

 private:
  const config::Config& cfg_;
  const config::Job& job_;
};

inline Process NewProcess(const config::Config& cfg, const config::Job& job) { return Process(cfg, job); }

}  // namespace brimfetch::process
