/*
 * Translates task states to and from the names users see through one table, so both directions
 * agree, and tests records against listing filters.
 */
#include "journal/journal.h"

#include <array>
#include <utility>

namespace brimfetch::journal {
namespace {

constexpr std::array<std::pair<TaskState, std::string_view>, 7> kStateNames{{
    {TaskState::kQueued, "queued"},
    {TaskState::kWaiting, "waiting"},
    {TaskState::kRunning, "running"},
    {TaskState::kDone, "done"},
    {TaskState::kFailed, "failed"},
    {TaskState::kCancelled, "cancelled"},
    {TaskState::kSkipped, "skipped"},
}};

}  // namespace

std::string_view StateName(TaskState state) {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "unknown";
}

std::optional<TaskState> StateNamed(std::string_view name) {
  for (const auto& [s, n] : kStateNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

bool IsFinished(TaskState state) {
  // Names the three unfinished states, so a state added to the enum counts as finished unless it
  // is excluded here too.
  return state != TaskState::kQueued && state != TaskState::kWaiting && state != TaskState::kRunning;
}

bool Matches(const TaskFilter& filter, const Record& r) {
  // `before` is exclusive: with 5, id 4 passes and id 5 does not.
  if (filter.before != 0 && r.id >= filter.before) return false;
  if (filter.state && *filter.state != r.state) return false;
  if (filter.origin && *filter.origin != r.origin) return false;
  return filter.urlPart.empty() || r.url.find(filter.urlPart) != std::string::npos;
}

}  // namespace brimfetch::journal
