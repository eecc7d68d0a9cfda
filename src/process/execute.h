// Runs one task's tool as a child process to its end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "process/runner.h"
#include "process/task.h"

namespace brimfetch::process {

// The first of the tool's own configuration files (ToolTraits) present in
// the task's output folder, unless the task allows them there.
std::optional<std::string> FolderConfigFile(const Task& task);

// The argument list the task's tool is started with: its module's when one
// is registered under the tool's name, else buildArgv's. An error for a task
// without a tool, and for one whose tool would read a configuration file
// found in its folder (FolderConfigFile); those and a module's errors carry
// the "error processing <url>: " context.
common::Result<std::vector<std::string>> ToolCommand(const Task& task);

// The line --dry-run prints for a task: "[tool] cd FOLDER && ARGV...",
// shell-quoted, with the variables that carry a proxy's credentials set in
// front of the command, their secrets shown as "***".
std::string DryRunLine(const Task& task, const std::vector<std::string>& argv);

// Starts the task's tool, looked up on the PATH of `env`, in its output folder
// and waits for it. A stop of `cancel` kills the child (SIGKILL); a stop
// before the start starts nothing. A task with a time limit (Task::Timeout)
// has its tool lead a process group of its own, which the limit ends (see
// Command::timeout): the task then fails with "timed out after 2h0m0s",
// also the outcome's reason.
common::Status Execute(const std::stop_token& cancel, const Task& task, const common::Env& env);

// Execute with a second, polite stop: `terminate` asks the child to end
// (SIGTERM) and, stopped before the start, starts nothing either. An
// `outcome` receives how the tool ended and, when its standard error is not
// streamed, the last line it wrote there (see Run).
common::Status ExecuteWithTerm(const std::stop_token& cancel, const std::stop_token& terminate, const Task& task,
                               const common::Env& env, ToolOutcome* outcome = nullptr,
                               const std::function<void(const ToolProcess&)>& started = {});

// How the daemon's tools start: each in a process group of its own (see
// Command::ownGroup), `started` told its process. ExecuteWithTerm otherwise.
// `terminate` asks the tool's group to end (SIGTERM).
common::Status ExecuteSupervised(const std::stop_token& cancel, const Task& task, const common::Env& env,
                                 ToolOutcome* outcome, const std::function<void(const ToolProcess&)>& started,
                                 const std::stop_token& terminate = {});

// How long a task took, as its lines show it: "12.3s".
std::string TookText(std::chrono::nanoseconds took);

// The line that ends a task, in a run and in the daemon alike: "Finished
// URL" with the tool and the time taken, or the error's text at error level
// with the same pairs and the tool's last words as `reason` when there are any.
void LogEnded(const Task& task, const common::Status& status, const ToolOutcome& outcome,
              std::chrono::nanoseconds took);

}  // namespace brimfetch::process
