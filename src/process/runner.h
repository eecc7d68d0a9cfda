// The process runner: starts one program and waits for it, killing it when
// its cancellation token stops.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace brimfetch::process {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
  std::string dir;                // working folder; empty: the program's own
  bool inheritStdout = false;     // otherwise the null device
  bool inheritStderr = false;
};

// Path of the executable `name` on PATH, or the error
// `exec: "name": executable file not found in $PATH`.
common::Result<std::string> LookPath(const std::string& name);

// Runs the command to its end. Errors: the lookup error, "chdir DIR: ...",
// "exit status N", "signal: killed", and "context canceled" when `cancel`
// had stopped before the start (nothing is started then).
common::Status Run(const std::stop_token& cancel, const Command& cmd);

}  // namespace brimfetch::process
