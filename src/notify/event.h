// What a notification says: one event (a download ended, the daemon started,
// a reload failed...) or a period's collection of them, and the forms a
// target receives it in: a JSON body, a {"title", "body"} text, or the
// environment of a hook command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimfetch::notify {

// The events a target may ask for in `on:`.
inline constexpr std::string_view kEventNames[] = {
    "done", "failed", "cancelled", "retrying", "job_failed", "disk_low", "started", "reload_failed", "batch_done"};
bool IsEventName(std::string_view name);

// The task an event is about.
struct TaskInfo {
  std::string id;  // empty: the task has no id
  std::string url;
  std::string tool;
  std::string folder;
  std::string state;  // done, failed, ...
  std::optional<int> exit;  // the tool's exit status, when it exited by itself
  std::string reason;       // why it failed, the tool's last words; empty otherwise
  double duration = 0;      // seconds the tool ran
};

struct Event {
  std::string name{};  // one of kEventNames, or "test"
  std::optional<TaskInfo> task{};
  std::string detail{};  // an event without a task says what happened here
  // Counts in the order given (a batch's "ok", "failed"...).
  std::vector<std::pair<std::string, int64_t>> counts{};
};

// A text form for gateways that take a title and a body.
struct TextForm {
  std::string title;
  std::string body;
};

// {"event", "task":{id, url, tool, folder, state, exit, reason, duration},
// "daemon"} plus "detail" and "counts" when the event has them.
std::string JsonBody(const Event& e, std::string_view host);
TextForm TextOf(const Event& e, std::string_view host);

// Several events sent as one message (a target's batch period): counts per
// event name, the failures listed, and the events without a task.
std::string JsonBatchBody(const std::vector<Event>& events, std::string_view host);
TextForm TextOfBatch(const std::vector<Event>& events, std::string_view host);

// The variables a hook command is given: BRIMFETCH_EVENT, BRIMFETCH_TASK,
// _URL, _TOOL, _FOLDER, _STATE, _EXIT, _REASON, _DURATION (and _DETAIL).
std::vector<std::pair<std::string, std::string>> HookEnvironment(const Event& e);
std::vector<std::pair<std::string, std::string>> HookBatchEnvironment(const std::vector<Event>& events,
                                                                      std::string_view host);

}  // namespace brimfetch::notify
