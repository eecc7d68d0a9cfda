// The queue of one machine: accepted tasks go straight to the daemon's pool,
// recorded first in the SQLite journal when there is one, so that a task a
// stop or a crash cut short runs again at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "queue/queue.h"

namespace brimfetch::queue {

// Opens the journal under cfg.State.Dir when cfg.Journal asks for one (memory
// otherwise) and reclaims what a previous run left started.
common::Result<std::unique_ptr<Queue>> OpenLocalQueue(const config::Config& cfg, Hooks hooks);

// How much history the journal keeps: history.keep (default 30 days; "30d"
// or a duration text) and history.max rows (default 100000).
struct HistoryBounds {
  std::chrono::nanoseconds keep = std::chrono::hours(24 * 30);
  int64_t max = 100000;
};
common::Result<HistoryBounds> historyBounds(const config::HistoryConfig& history);

// Logs what a start reclaimed from `where`: each task started too often, and
// how many left unfinished are resumed.
void AnnounceReclaimed(const journal::Reclaimed& reclaimed, const std::string& where);

}  // namespace brimfetch::queue
