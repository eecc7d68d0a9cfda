// The action of the daemon command, apart from its command-line parsing.
#pragma once

#include <string>

#include "common/error.h"

namespace brimfetch::daemon {

// Loads the configuration (`configFlag`, when not empty, names the file),
// lets `verboseGiven` turn on the tools' output, turns SIGINT and SIGTERM into
// a stop, and runs the daemon until it has stopped. Create no thread before
// calling this: the signals must be blocked in every thread of the daemon.
common::Status RunDaemonCommand(const std::string& configFlag, bool verboseGiven);

}  // namespace brimfetch::daemon
