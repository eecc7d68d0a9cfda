// The rules a notify target must meet: a run, the daemon and "config check"
// apply the same ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "config/config.h"

namespace brimfetch::notify {

struct TargetProblem {
  size_t index = 0;  // the target's place in notify:
  std::string key;   // "notify[1].on", for the line of the file
  std::string text;
  bool warning = false;  // the target still works
};

// Every problem of every target. A target with an error is left out by the
// notifier; one with warnings only is used.
std::vector<TargetProblem> CheckTargets(const std::vector<config::NotifyTarget>& targets,
                                        const std::optional<std::string>& path);

// The name a target goes by in /metrics, /status and the log: its `name:`,
// else "notify[INDEX]".
std::string TargetName(const config::NotifyTarget& t, size_t index);

}  // namespace brimfetch::notify
