#include "process/caps.h"

namespace brimfetch::process {

std::map<std::string, int64_t> toolCaps(const config::ToolsConfig& tools) {
  std::map<std::string, int64_t> caps;
  for (const auto& m : tools.Map) {
    if (m.Tool.empty() || m.MaxConcurrent <= 0) continue;
    auto [it, inserted] = caps.try_emplace(m.Tool, m.MaxConcurrent);
    // Caps of several mappings for one tool are not added up: the largest wins.
    if (!inserted && m.MaxConcurrent > it->second) it->second = m.MaxConcurrent;
  }
  return caps;
}

ToolSlots::ToolSlots(const config::ToolsConfig& tools) {
  for (const auto& [tool, cap] : toolCaps(tools)) semas_.try_emplace(tool, static_cast<long>(cap));
}

common::SemaphoreSlot ToolSlots::Acquire(const std::string& tool, const std::stop_token& token) {
  auto it = semas_.find(tool);
  if (it == semas_.end() || !it->second.Acquire(token)) return {};
  return common::SemaphoreSlot(&it->second);
}

}  // namespace brimfetch::process
