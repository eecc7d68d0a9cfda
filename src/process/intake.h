// The one way URL lines become tasks, for a submission, a job's firing and a
// run alike: each line resolved against one configuration and one request.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "process/task.h"

namespace brimfetch::process {

struct Intake {
  std::vector<Task> tasks;  // in the order of the lines
  size_t unresolved = 0;    // lines that gave no task; each was logged
};

// The tasks of `lines` under `request` and `cfg`. A line that does not
// resolve is logged at error level and skipped.
Intake TakeIn(const config::Config& cfg, const Request& request, std::span<const std::string> lines);

}  // namespace brimfetch::process
