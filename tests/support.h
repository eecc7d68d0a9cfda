// Shared support for tests that drive the real binary: temporary folders,
// fake download tools that record how they were called, and a runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brimfetch::testing {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void MakeDirs(const std::string& path);

// One recorded call of a fake tool.
struct Call {
  std::string tool;
  int64_t start = 0;  // ns since the epoch
  int64_t end = 0;
  std::string cwd;
  std::vector<std::string> args;  // without argv[0]
};

// Fake tools live in bin/ and write one record per call into calls/.
// Behaviour per call comes from the environment: FAKE_SLEEP (seconds),
// FAKE_EXIT (status), FAKE_CREATE (a file to create in the working folder).
class FakeTools {
 public:
  explicit FakeTools(const std::string& root);
  // Writes an executable fake tool named `name` into bin/.
  void Add(const std::string& name);
  const std::string& bin() const { return bin_; }
  // The folder of the records: "<start>-<pid>.tmp" while a call runs,
  // renamed to ".rec" when it ends.
  const std::string& calls_dir() const { return calls_; }
  // Every finished call, ordered by start time.
  std::vector<Call> Calls() const;

 private:
  std::string bin_;
  std::string calls_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string cwd;
  // When set, the binary is started through this command (looked up on the
  // test's own PATH), which gets the binary's path and then its arguments:
  // a shell or interpreter that sets up descriptors, signals or stdin first.
  std::vector<std::string> prefix;
  std::string stdinPath;  // empty: /dev/null
};

// Runs the brimfetch binary with `args` and waits for it.
RunResult RunBrimfetch(const std::vector<std::string>& args, const RunOptions& opts);

// The brimfetch binary running in the background. A thread of its own reads
// standard output and error as they come; stderr lines are kept with the
// time they arrived. The destructor kills the process if it still runs.
class BackgroundRun {
 public:
  BackgroundRun(const std::vector<std::string>& args, const RunOptions& opts);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to `bound` for the process to end and its output to be read;
  // nullopt if it is still running then.
  std::optional<RunResult> Wait(std::chrono::milliseconds bound);
  // Standard error so far.
  std::string Err() const;
  // Waits up to `bound` until a stderr line holding `needle` has been read;
  // false if none came (or the output ended without one).
  bool WaitForErrLine(const std::string& needle, std::chrono::milliseconds bound) const;
  // Waits up to `bound` until `done(stderr so far)` holds; checked at once and
  // after every chunk read. False when the bound passed first.
  bool WaitErr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds bound) const;
  // When (ns since the epoch) the first stderr line holding `needle` was
  // read; nullopt if there is none.
  std::optional<int64_t> ErrLineTime(const std::string& needle) const;
  // Stderr lines so far that contain `needle`.
  size_t ErrCount(const std::string& needle) const;
  // Waits up to `bound` until at least `n` stderr lines contain `needle`.
  bool WaitErr(const std::string& needle, size_t n, std::chrono::milliseconds bound);
  // Waits up to `bound` until `done(stdout so far)` holds; checked at once
  // and after every chunk read. False when the bound passed first.
  bool WaitOut(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds bound) const;

 private:
  void read(int outFd, int errFd);
  size_t countErr(const std::string& needle) const;  // with mu_ held

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int wake_[2] = {-1, -1};  // ends the reader early
  std::optional<RunResult> result_;

  mutable std::mutex mu_;  // guards: out_, err_, errLines_, eof_
  mutable std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::pair<int64_t, std::string>> errLines_;
  bool eof_ = false;
  std::thread reader_;
};

// Stops a daemon with SIGTERM and expects it to exit with status 0 within
// `bound`.
void StopCleanly(BackgroundRun& d, std::chrono::milliseconds bound);

// Environment for a run: HOME=home, PATH=bin:/usr/bin:/bin, LANG, TZ.
std::map<std::string, std::string> BaseEnv(const std::string& home, const std::string& bin);

// Waits (on inotify, up to `bound`) until folder `dir` has an entry.
bool WaitForEntry(const std::string& dir, std::chrono::milliseconds bound);

// Waits (on inotify, up to `bound`) until `done()` holds; it is checked at
// once and again after every entry created in or moved into `dir`.
bool WaitInDir(const std::string& dir, const std::function<bool()>& done, std::chrono::milliseconds bound);

// Waits, up to `bound` for each, until every fake tool whose record in `dir`
// is still open ("<start>-<pid>.tmp") has ended; false when one outlived it.
bool WaitForOpenRecords(const std::string& dir, std::chrono::milliseconds bound);

// The body of a shell script for a tool that hangs: it says "ERROR: stalled"
// on standard error, starts a child (a long `sleep`), writes the child's pid
// to `childFile` (renamed into place, so it is whole once there) and waits.
std::string HungToolBody(const std::string& childFile);

// Waits up to `bound` until process `pid` has ended (a zombie has); true at
// once when no process has that pid. A process that outlives the bound is
// killed, so that a failing test leaves nothing running.
bool ProcessEnds(pid_t pid, std::chrono::milliseconds bound);

// The number of threads of process `pid`, or -1 when it cannot be read.
int ThreadsOf(pid_t pid);

// A "kB" field of /proc/PID/status (VmRSS, VmHWM, ...), or -1.
int64_t StatusKbOf(pid_t pid, const std::string& field);

// The open descriptors of process `pid` and what each refers to; empty
// when the process is gone.
std::map<int, std::string> DescriptorsOf(pid_t pid);

// The system-wide configuration, which the binary prefers to the per-user
// file when it exists.
inline constexpr const char* kSystemConfigFile = "/etc/brimfetch/config.yaml";
// Whether the binaries the tests start see kSystemConfigFile. Run as root,
// the tests hide the machine's /etc/brimfetch from them (a private mount
// namespace); otherwise a test that relies on the per-user file skips when
// this holds, with kSystemConfigSkip as its message.
bool SystemConfigVisible();
inline constexpr const char* kSystemConfigSkip =
    "/etc/brimfetch/config.yaml exists and the tests do not run as root, so they cannot hide it: the binary "
    "would read it instead of the test's per-user configuration";

// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

// Lines printed by the sqlite3 tool for `sql` on `db` (its errors too).
std::vector<std::string> Query(const std::string& db, const std::string& sql);

}  // namespace brimfetch::testing
