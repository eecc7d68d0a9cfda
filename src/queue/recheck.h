// A task read back from a journal is trusted no more than a submission: the
// file may have been written by someone other than this daemon. Its task is
// made again from the current configuration, as a submission or a job
// firing would make it, and only a row that the configuration would have
// produced runs.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "journal/journal.h"
#include "process/task.h"

namespace brimfetch::queue {

// Who may have written a row, and so which tools it may name.
struct RecheckRules {
  // The row's origin is true (a journal only this machine writes): the rows
  // of the daemon's own account and root may name any tool, as their
  // submissions may. A shared stream's entries can claim any origin.
  bool trustOrigin = true;
  // Tools a row may name besides those the configuration names.
  std::vector<std::string> allowTools;
};

// The task to run for `entry`: made from `cfg` for the row's URL, so every
// switch (log output, folder configuration allowed, delay) is the
// configuration's and not the row's. An error saying why when the URL fails
// the intake's rules, the tool is one the configuration does not name (nor
// `rules` allow), or the row's arguments, folder or proxy are not what the
// configuration gives. A submission's folder may be one named under
// folders:; where `rules` trust the origin, a row handed in by the daemon's
// own account or root may also carry any folder and arguments after the
// configuration's, as such a submission may.
common::Result<process::Task> RecheckStored(const config::Config& cfg, const journal::Entry& entry,
                                            const RecheckRules& rules = {});

}  // namespace brimfetch::queue
