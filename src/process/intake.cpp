/*
 * Resolves each input line into a task, keeping input order. A line that fails is logged and
 * counted in `unresolved`, and the lines after it still go ahead.
 */
#include "process/intake.h"

#include <utility>

#include "common/log.h"

namespace brimfetch::process {

Intake TakeIn(const config::Config& cfg, const Request& request, std::span<const std::string> lines) {
  Intake in;
  in.tasks.reserve(lines.size());
  for (const std::string& line : lines) {
    common::Result<Task> task = ResolveTask(cfg, request, line);
    if (!task) {
      common::log::Error(task.error().Text());
      ++in.unresolved;
      continue;
    }
    in.tasks.push_back(std::move(*task));
  }
  return in;
}

}  // namespace brimfetch::process
