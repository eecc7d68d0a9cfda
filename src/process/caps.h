// One slot table per pool from the domain mappings' max_concurrent (see
// config::toolCaps), shared by the daemon's pool and the run command's batch.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "common/sync.h"
#include "config/config.h"
#include "config/routes.h"

namespace brimfetch::process {

using config::toolCaps;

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
