// A run's check before its first URL: a cause that fails every download
// alike is said once, up front, instead of only in each URL's error.
#pragma once

#include "common/env.h"
#include "config/config.h"
#include "process/task.h"

namespace brimfetch::cli {

// Logs one warning "every download will fail: ..." when the request's output
// folder is missing or when no URL can reach a tool that is on PATH (the
// explicit tool, or the default tool of a configuration without mappings).
// Says nothing when some URL could still succeed.
void WarnIfEveryDownloadFails(const config::Config& cfg, const process::Request& request, const common::Env& env);

}  // namespace brimfetch::cli
