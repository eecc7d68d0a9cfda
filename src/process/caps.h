// Per-tool caps from the domain mappings' max_concurrent, shared by the
// daemon's pool and the run command's batch.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "common/sync.h"
#include "config/config.h"

namespace brimfetch::process {

// Tool name -> number of slots: the largest positive max_concurrent among the
// mappings naming the tool. Mappings with an empty tool or a cap <= 0 are
// skipped; the default tool plays no part.
std::map<std::string, int64_t> toolCaps(const config::ToolsConfig& tools);

// One counting semaphore per capped tool. The table is filled at
// construction and never changed, so lookups need no lock.
class ToolSlots {
 public:
  explicit ToolSlots(const config::ToolsConfig& tools);
  ToolSlots(const ToolSlots&) = delete;
  ToolSlots& operator=(const ToolSlots&) = delete;

  // Waits for a slot of `tool`; an empty slot at once for an uncapped tool,
  // and when `token` stops first.
  common::SemaphoreSlot Acquire(const std::string& tool, const std::stop_token& token);

 private:
  std::map<std::string, common::Semaphore> semas_;
};

}  // namespace brimfetch::process
