// The task side of the event stream: follows every task through the pools
// (as their TaskObserver) and publishes "queued", "started" and "finished"
// to the daemon's Events, each carrying the task as a JSON object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/mutex.h"
#include "notify/event.h"
#include "process/pool.h"
#include "queue/queue.h"
#include "server/events.h"

namespace brimfetch::daemon {

// The task as an event carries it: "id" (its journal id as text, null
// without one), "url", "tool", "folder" and "state".
nlohmann::ordered_json TaskObject(const process::Task& task, std::string_view state);

// Who may see the events of `task`: the account that submitted it, else
// only the daemon's own account and root.
int64_t EventOwner(const process::Task& task);

// "skipped": a task queued with `once` whose URL was already downloaded
// with the same tool and folder; it never reaches a pool.
void PublishSkipped(server::Events& events, const process::Task& task);

// "retrying": a failed task waits (state "waiting") for run `attempt` of
// `attempts`, "wait_seconds" from now ("due"), for its last run's "reason".
void PublishRetrying(server::Events& events, const process::Task& task, const queue::Retrying& retry);

// The notification of the same.
notify::Event RetryingEvent(const process::Task& task, const queue::Retrying& retry);

class TaskEvents final : public process::TaskObserver {
 public:
  explicit TaskEvents(std::shared_ptr<server::Events> events);

  // "queued", once per task: a task a closed pool handed back is offered to
  // the pool that replaced it, and that second offer is not news.
  void Queued(const process::Task& task) override EXCLUDES(mu_);
  void Unqueued(const process::Task& task) override EXCLUDES(mu_);
  // "started": its slot is held and the tool starts ("running").
  void Started(const process::Task& task) override;
  // "finished": state "done" or "failed", with "exit" (the exit status, null
  // when the tool did not exit by itself), "signal" when one ended it, and
  // for a failure the tool's "reason" and the "error" line's text.
  void Finished(const process::Task& task, const process::TaskResult& result) override;

 private:
  const std::shared_ptr<server::Events> events_;
  common::Mutex mu_;
  // Journal ids of tasks handed back by a closed pool, whose next Queued is
  // the same task offered again.
  std::unordered_set<int64_t> handedBack_ GUARDED_BY(mu_);
};

}  // namespace brimfetch::daemon
