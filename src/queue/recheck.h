// A task read back from a journal is trusted no more than a submission: the
// file may have been written by someone other than this daemon. Its task is
// made again from the current configuration, as a submission or a job
// firing would make it, and only a row that the configuration would have
// produced runs.
#pragma once

#include "common/error.h"
#include "config/config.h"
#include "journal/journal.h"
#include "process/task.h"

namespace brimfetch::queue {

// The task to run for `entry`: made from `cfg` for the row's URL, so every
// switch (log output, folder configuration allowed, delay) is the
// configuration's and not the row's. An error saying why when the URL fails
// the intake's rules, the tool is one the configuration does not name, or
// the row's arguments, folder or proxy are not what the configuration gives.
// A submission's folder may be one named under folders:; a row handed in by
// the daemon's own account or root may also carry any folder and arguments
// after the configuration's, as such a submission may.
common::Result<process::Task> RecheckStored(const config::Config& cfg, const journal::Entry& entry);

}  // namespace brimfetch::queue
