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
  bool nullStdin = false;         // the null device instead of the program's standard input
};

// Absolute path of the executable `name` on PATH, or the error
// `exec: "name": executable file not found in $PATH`. A match in a relative
// PATH entry (an empty entry and an unset PATH mean ".") is refused with its
// own error unless an absolute entry has the tool too: the tool starts in
// another folder, where that relative entry names something else.
common::Result<std::string> LookPath(const std::string& name);

// Runs the command to its end, in a child that holds no descriptor above 2.
// A stop of `cancel` kills the child (SIGKILL), a stop of `terminate` asks it
// to end (SIGTERM). Errors: the lookup error, "chdir DIR: ...", the failing
// spawn set-up call, "exit status N", "signal: killed", a wait failure, and
// "context canceled" when a token had stopped before the start (nothing is
// started then).
common::Status Run(const std::stop_token& cancel, const Command& cmd, const std::stop_token& terminate = {});

}  // namespace brimfetch::process
