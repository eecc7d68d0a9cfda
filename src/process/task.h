// A Task is one URL with everything needed to run its download tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace brimfetch::process {

struct Task {
  std::string URL;
  std::string Tool;       // executable name and module registry key
  std::string Args;       // extra arguments, split at white space
  std::vector<std::string> ArgList;  // extra arguments after those, verbatim
  std::string OutputDir;  // working folder of the tool
  std::string Proxy;      // empty: none
  std::chrono::nanoseconds Delay{0};  // pause after the task (daemon pool)
  bool LogOutput = false;
  bool LogError = false;
  // The tool reads the null device rather than the program's standard input
  // (set where that input is the URL list itself).
  bool NullInput = false;
  // The tool may start while a configuration file of its own lies in
  // OutputDir: set only by a mapping that allows it.
  bool AllowFolderConfig = false;
  // Higher runs first among the tasks waiting in a pool; equal ones in the
  // order they came.
  int64_t Priority = 0;
  // Not run when its last run with the same tool and folder succeeded, and
  // joined to a task of the same URL, tool and folder still waiting or
  // running, rather than run twice.
  bool Once = false;
  // The task's entry in the daemon's journal; 0 when it has none.
  int64_t JournalId = 0;
  // The task's id in the daemon's queue, as users and logs see it (the
  // journal's id, or a count of its own without a journal); 0 outside a daemon.
  int64_t Id = 0;
  // The account other than the daemon's own (and root) that submitted the
  // task, whose share of the daemon it counts against; -1 for the daemon's
  // own work. Not kept in the journal: a resumed task counts for nobody.
  int64_t Account = -1;
  // The job firing that made the task, for the outcome of that firing's
  // tasks; 0 for none. Not kept in the journal either.
  int64_t Firing = 0;
  // Pacing, from the configuration when the task was made (and remade from
  // it for a stored task): the site whose rate, window and cap its start
  // meets (urls::Resolution::site), the longest its tool may run (0: no
  // limit), and the free bytes its folder's file system must keep for it
  // to start (0: no floor).
  std::string Site;
  std::chrono::nanoseconds Timeout{0};
  uint64_t MinFree = 0;
};

// A delay of whole seconds as a span, saturating instead of overflowing.
std::chrono::nanoseconds DelayFromSeconds(int64_t seconds);

// What a submission, a firing or a run asks for beside its URLs. An empty
// field leaves the choice to the domain map and the global settings.
struct Request {
  std::string Tool;  // with Args and ArgList; empty: the domain map's tool
  std::string Args;
  std::vector<std::string> ArgList;
  // Appended verbatim after the arguments of whichever tool the URL gets.
  std::vector<std::string> ExtraArgs;
  std::string Folder;
  std::string Proxy;  // "off": none
  int64_t DelaySeconds = 0;
  int64_t Priority = 0;  // the tasks' Priority
  bool Once = false;     // the tasks' Once
  std::string MinFree;   // min_free over the mapping's and the global one; empty: theirs
  // A named Tool that is the one the domain map gives the URL keeps that
  // mapping's arguments and proxy rather than Args and ArgList: set for a
  // submitter who may choose a tool but not undo the owner's settings for it.
  bool KeepMapping = false;
};

// The request a job's record makes.
Request RequestOf(const config::Job& job);

// Turns a URL into a Task by the request's own settings, the domain map and
// the global settings, in that order of precedence.
common::Result<Task> ResolveTask(const config::Config& cfg, const Request& request, const std::string& url);
common::Result<Task> ResolveTask(const config::Config& cfg, const config::Job& job, const std::string& url);

// The proxy a task gets: the job's, else the mapping's ("off" meaning none),
// else the global one unchanged.
std::string effectiveProxy(const std::string& global, const std::string& job,
                           const std::string& mapping);

}  // namespace brimfetch::process
