/*
 * Picks the kind of queue from queue.redis alone, turns a pool's task result into the ending the
 * history stores, and checks shared-queue settings without opening a queue.
 */
#include "queue/queue.h"

#include "journal/redis/redis_journal.h"
#include "queue/local.h"
#include "queue/shared.h"

namespace brimfetch::queue {

common::Result<std::unique_ptr<Queue>> OpenQueue(const config::Config& cfg, Hooks hooks) {
  if (!cfg.Queue.Redis.empty()) return OpenSharedQueue(cfg, std::move(hooks));
  return OpenLocalQueue(cfg, std::move(hooks));
}

journal::Ending EndingOf(const process::TaskResult& result, bool cancelled) {
  journal::Ending e;
  e.exitStatus = result.outcome.exitStatus;
  e.signal = result.outcome.signal;
  // Tested before the status, so a cancelled run never counts as done or failed; its exit status
  // and signal are still recorded.
  if (cancelled) {
    e.state = journal::TaskState::kCancelled;
    e.reason = "cancelled";
  } else if (result.status) {
    e.state = journal::TaskState::kDone;
  } else {
    e.state = journal::TaskState::kFailed;
    e.reason = result.outcome.reason.empty() ? result.status.error().Text() : result.outcome.reason;
  }
  return e;
}

std::optional<journal::BadSetting> CheckSettings(const config::QueueConfig& queue) {
  // The daemon reads the settings only when it shares a queue.
  if (queue.Redis.empty()) return std::nullopt;
  // Parsed only for its error: a ReclaimAfter of "5ms" comes back under the key
  // queue.reclaim_after.
  auto options = journal::ParseQueueOptions(queue, HostName());
  if (options) return std::nullopt;
  return std::move(options.error());
}

}  // namespace brimfetch::queue
