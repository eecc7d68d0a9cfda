// The process runner: starts one program and waits for it, killing it when
// its cancellation token stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace brimfetch::process {

// A started tool's process, as the journal keeps it: its pid and its start
// time (clock ticks after boot, field 22 of /proc/PID/stat), so that a pid
// reused by another process is never taken for the tool.
struct ToolProcess {
  int64_t pid = 0;  // 0: unknown
  int64_t startTime = 0;
  bool operator==(const ToolProcess&) const = default;
};

// What /proc/PID/stat says of a process; nullopt once its pid is free.
struct ProcessStat {
  int64_t startTime = 0;
  int64_t group = 0;     // its process group
  bool exited = false;   // a zombie: it runs no more, its parent has yet to reap it
};
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on `path` unless it holds a "/"
  std::optional<std::string> path;  // the PATH of the environment (common::Env::Path)
  std::string dir;                // working folder; empty: the program's own
  bool inheritStdout = false;     // otherwise the null device
  bool inheritStderr = false;
  bool nullStdin = false;         // the null device instead of the program's standard input
  // Variables set for the child on top of the program's own environment
  // (replacing any of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // The child leads a process group of its own, so that the tool and what it
  // starts are signalled together (both stops of Run). Not while the child's
  // standard input is a terminal: a background group reading it would stop.
  bool ownGroup = false;
  // The longest the child may run; zero: no limit. Once it has passed the
  // child (with its group when it leads one) is asked to end with SIGTERM,
  // and killed with SIGKILL `timeoutGrace` later if it has not ended.
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds timeoutGrace = std::chrono::seconds(10);
  // Told the child's pid and start time once it runs, before the wait (and
  // before the time limit starts to count).
  std::function<void(const ToolProcess&)> started;
};

// The last line a running tool wrote to its captured standard error,
// progress readouts included: what it is doing now. Written by the thread
// that waits for the tool, read by any other.
class LiveLine {
 public:
  void Set(std::string_view line) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    line_.assign(line);
  }
  std::string Get() const EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return line_;
  }

 private:
  mutable common::Mutex mu_;
  std::string line_ GUARDED_BY(mu_);
};

// How a child ended, beyond the error text, for reports and status pages.
struct ToolOutcome {
  int exitStatus = -1;  // the exit status; -1 when it did not exit by itself or never started
  int signal = 0;       // the signal that ended it; 0 when none did
  // The failure's reason (see FailureReason) from what was captured of the
  // child's standard error and output rather than inherited; empty otherwise.
  std::string reason;
  // When set, kept up to date with the last line of captured standard error
  // while the child runs.
  std::shared_ptr<LiveLine> live = {};
};

// Bytes of a child's standard error kept to find its last line: a tool that
// writes gigabytes there costs no more memory than this.
inline constexpr size_t kStderrTailBytes = 4096;

// The last non-empty line of `text`, without surrounding white space.
std::string_view LastLine(std::string_view text);

// True when `line` is only a progress readout (a row of wget's dots, a
// percentage with sizes, speeds and times, aria2c's "[#..." summary): it says
// how far a download got, never why it failed.
bool IsProgressLine(std::string_view line);

// Why a tool failed, from the kept tails of its standard error and standard
// output: the last line of standard error that is not only progress, else
// the last such line of standard output (some tools report errors there),
// else empty. Carriage returns end lines as line feeds do.
std::string FailureReason(std::string_view stderrTail, std::string_view stdoutTail);

// Absolute path of the executable `name` on `path` (a PATH value; nullopt
// when the environment has none), or the error
// `exec: "name": executable file not found in $PATH`. A match in a relative
// PATH entry (an empty entry and an unset PATH mean ".") is refused with its
// own error unless an absolute entry has the tool too: the tool starts in
// another folder, where that relative entry names something else.
common::Result<std::string> LookPath(const std::string& name, const std::optional<std::string>& path);

// Runs the command to its end, in a child that holds no descriptor above 2.
// The child is killed (SIGKILL) when the thread that started it ends, the
// whole program with it; Run returns only once the child has ended, so a
// thread that calls it always outlives its child.
// A stop of `cancel` kills the child (SIGKILL), a stop of `terminate` asks it
// to end (SIGTERM). Errors: the lookup error, "chdir DIR: ...", the failing
// spawn set-up call, "exit status N", "signal: killed", a wait failure,
// "context canceled" when a token had stopped before the start (nothing is
// started then), and "timed out after 2h0m0s" (cron::DurationText of
// cmd.timeout) for a child its time limit ended, however it then ended: that
// text is the outcome's reason too, and what the child's group still holds
// is killed. The limit counts from the end of cmd.started.
// With an `outcome` to fill and standard error not inherited,
// the child's standard error goes to a pipe drained while waiting (so the
// child never blocks on it) and its last kStderrTailBytes are kept for the
// reason; without one it goes to the null device. Standard output, when not
// inherited, is kept the same way (never streamed) for a reason that
// standard error lacks.
common::Status Run(const std::stop_token& cancel, const Command& cmd, const std::stop_token& terminate = {},
                   ToolOutcome* outcome = nullptr);

// How EndLeftover dealt with a tool left running by an earlier run.
enum class LeftoverEnd {
  kGone,        // nothing of it runs (its pid is free or another process's)
  kTerminated,  // it ended after SIGTERM
  kKilled,      // it ended after SIGKILL only
  kRunning,     // something of it still runs after both (stuck in the kernel)
};

// Ends `tool` if it still runs: SIGTERM, then SIGKILL once `termGrace` has
// passed, waiting up to `killBound` more. A tool that led its own process
// group is signalled with its group, which is ended even after the tool
// itself: the processes it started stay in it. The waits are on pidfds, not
// polls. Errors: a pidfd could not be opened or signalled.
common::Result<LeftoverEnd> EndLeftover(const ToolProcess& tool, std::chrono::milliseconds termGrace,
                                        std::chrono::milliseconds killBound);

}  // namespace brimfetch::process
