// The queue of a cluster: accepted tasks become entries of one Redis stream
// that every daemon of the cluster reads as much as its free workers take
// (see Feeder), and a job's firing runs on the one daemon that claims it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "queue/queue.h"

namespace brimfetch::queue {

// Opens the stream of cfg.Queue and reclaims this consumer's entries of a
// previous run. An unreachable server is not an error (the queue retries);
// a setting ParseQueueOptions refuses is.
common::Result<std::unique_ptr<Queue>> OpenSharedQueue(const config::Config& cfg, Hooks hooks);

// Warns of each setting the shared queue does not keep yet (a job's
// priority, automatic retry): its tasks run as if it were unset.
void WarnJobKeysUnshared(const config::Config& cfg);

// The retry blocks that ask for more than one run ("retry",
// "tools.map[1].retry"): the shared queue does not retry yet.
std::vector<std::string> RetryUnshared(const config::Config& cfg);

// This machine's name: the consumer's when the file names none; empty when unknown.
std::string HostName();

}  // namespace brimfetch::queue
