// The action of the daemon command, apart from its command-line parsing.
#pragma once

#include "common/env.h"
#include "common/error.h"
#include "config/config.h"

namespace brimfetch::daemon {

// Loads the configuration as `opts` and `env` say, turns SIGINT and SIGTERM
// into a stop, and runs the daemon until it has stopped. Create no thread
// before calling this: the signals must be blocked in every thread of the daemon.
common::Status RunDaemonCommand(const config::CommandOptions& opts, const common::Env& env);

}  // namespace brimfetch::daemon
