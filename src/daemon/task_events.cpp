/*
 * Turns what happens to a task into events for the daemon's stream and, for a retry, into a
 * notification. TaskObject builds the JSON that the published events share, and EventOwner picks
 * the account each one is addressed to. The TaskEvents methods follow a task through a pool; their
 * only state is the set of handed-back ids, which keeps a task offered to a second pool from being
 * announced twice.
 */
#include "daemon/task_events.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "daemon/status.h"
#include "queue/retry.h"

namespace brimfetch::daemon {

nlohmann::ordered_json TaskObject(const process::Task& task, std::string_view state) {
  nlohmann::ordered_json j;
  // The queue's id where it gave one (also without a journal), else the journal's.
  const int64_t id = task.Id != 0 ? task.Id : task.JournalId;
  // A default-constructed json is null, so a task with neither id carries "id": null and the key
  // is still there.
  j["id"] = id != 0 ? nlohmann::ordered_json(std::to_string(id)) : nlohmann::ordered_json();
  j["url"] = task.URL;
  j["tool"] = task.Tool;
  j["folder"] = task.OutputDir;
  j["state"] = state;
  return j;
}

// Account 0 is root and a real account, so only negative values count as unknown and fall back to
// the owners-only audience.
int64_t EventOwner(const process::Task& task) {
  return task.Account >= 0 ? task.Account : server::Events::kOwnersOnly;
}

void PublishSkipped(server::Events& events, const process::Task& task) {
  nlohmann::ordered_json t = TaskObject(task, "skipped");
  // Without a journal the queue's own id is the only one the task has.
  if (t["id"].is_null() && task.Id != 0) t["id"] = std::to_string(task.Id);
  events.Publish("skipped", {{"task", std::move(t)}}, EventOwner(task));
}

void PublishRetrying(server::Events& events, const process::Task& task, const queue::Retrying& retry) {
  nlohmann::ordered_json t = TaskObject(task, "waiting");
  t["attempt"] = retry.attempt;
  t["attempts"] = retry.attempts;
  // Seconds as a fraction, so a wait of 1500 ms is sent as 1.5.
  t["wait_seconds"] = std::chrono::duration<double>(retry.wait).count();
  t["due"] = FormatTime(std::chrono::time_point_cast<WallTime::duration>(retry.due));
  t["reason"] = retry.reason.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(retry.reason);
  events.Publish("retrying", {{"task", std::move(t)}}, EventOwner(task));
}

notify::Event RetryingEvent(const process::Task& task, const queue::Retrying& retry) {
  notify::Event e;
  e.name = "retrying";
  notify::TaskInfo t;
  if (task.JournalId > 0) t.id = std::to_string(task.JournalId);
  t.url = task.URL;
  t.tool = task.Tool;
  t.folder = task.OutputDir;
  t.state = "waiting";
  t.reason = retry.reason;
  e.task = std::move(t);
  e.detail = fmt::format("retrying {} in {} (attempt {}/{})", task.URL, queue::WaitText(retry.wait), retry.attempt,
                         retry.attempts);
  e.counts = {{"attempt", retry.attempt}, {"attempts", retry.attempts}};
  return e;
}

TaskEvents::TaskEvents(std::shared_ptr<server::Events> events) : events_(std::move(events)) {}

void TaskEvents::Queued(const process::Task& task) {
  if (task.JournalId != 0) {
    common::MutexLock lock(mu_);
    // Erasing uses the mark up, so one hand-back silences one offer: after Unqueued for id 7 the
    // next Queued for 7 is silent, and the one after that is published. Tasks without a journal id
    // cannot be matched and are announced each time. The lock is released before publishing.
    if (handedBack_.erase(task.JournalId) > 0) return;
  }
  events_->Publish("queued", {{"task", TaskObject(task, "queued")}}, EventOwner(task));
}

void TaskEvents::Unqueued(const process::Task& task) {
  if (task.JournalId == 0) return;
  common::MutexLock lock(mu_);
  handedBack_.insert(task.JournalId);
}

void TaskEvents::Started(const process::Task& task) {
  events_->Publish("started", {{"task", TaskObject(task, "running")}}, EventOwner(task));
}

void TaskEvents::Finished(const process::Task& task, const process::TaskResult& result) {
  const bool ok = result.status.has_value();
  // Tested before success or failure, so a cancelled task gives a "cancelled" event and no
  // "finished" one.
  if (result.cancelled) {
    nlohmann::ordered_json t = TaskObject(task, "cancelled");
    if (result.outcome.signal != 0) t["signal"] = result.outcome.signal;
    events_->Publish("cancelled", {{"task", std::move(t)}}, EventOwner(task));
    return;
  }
  nlohmann::ordered_json t = TaskObject(task, ok ? "done" : "failed");
  const process::ToolOutcome& out = result.outcome;
  t["exit"] = out.exitStatus >= 0 ? nlohmann::ordered_json(out.exitStatus) : nlohmann::ordered_json();
  if (out.signal != 0) t["signal"] = out.signal;
  t["reason"] = !ok && !out.reason.empty() ? nlohmann::ordered_json(out.reason) : nlohmann::ordered_json();
  // Read only on failure, since a result that succeeded holds no error to ask for.
  if (!ok) t["error"] = result.status.error().Text();
  events_->Publish("finished", {{"task", std::move(t)}}, EventOwner(task));
}

}  // namespace brimfetch::daemon
