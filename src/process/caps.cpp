/*
 * Builds one semaphore for each capped tool and lends its slots; a slot points into the table, so
 * the table must outlive it.
 */
#include "process/caps.h"

namespace brimfetch::process {

ToolSlots::ToolSlots(const config::ToolsConfig& tools) {
  for (const auto& [tool, cap] : toolCaps(tools)) semas_.try_emplace(tool, static_cast<long>(cap));
}

common::SemaphoreSlot ToolSlots::Acquire(const std::string& tool, const std::stop_token& token) {
  auto it = semas_.find(tool);
  if (it == semas_.end() || !it->second.Acquire(token)) return {};
  return common::SemaphoreSlot(&it->second);
}

}  // namespace brimfetch::process
