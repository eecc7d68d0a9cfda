#include "process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "common/fd.h"
#include "common/parse.h"
#include "common/quote.h"
#include "common/text.h"
#include "cron/duration.h"

// Children inherit the environment as it is; nothing here reads it.
extern "C" char** environ;

namespace brimfetch::process {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

std::string signalText(int sig) {
  const char* name = strsignal(sig);
  std::string text = name != nullptr ? name : "signal " + std::to_string(sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// With SIGCHLD ignored or SA_NOCLDWAIT, the kernel reaps children itself: no
// status can be read, and a PID could be reused while still signalled.
bool childrenReapedByKernel() {
  struct sigaction sa {};
  if (sigaction(SIGCHLD, nullptr, &sa) != 0) return false;
  return sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT) != 0;
}

// What the child does between the fork and the exec, prepared in full by the
// parent: the child shares the parent's memory until it execs (vfork), so it
// allocates nothing and calls only async-signal-safe functions.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: the parent's folder
  bool nullStdin = false;
  bool nullStdout = false;
  bool nullStderr = false;
  int stdoutPipe = -1;  // write ends to put on 1 and 2; -1: none
  int stderrPipe = -1;
  bool ownGroup = false;
  pid_t parent = 0;
  int report = -1;  // close-on-exec write end: the failing errno goes there
};

[[noreturn]] void childFail(const ChildPlan& plan, int err) {
  // Nothing to do if the write fails: the parent then sees the exit status.
  (void)!::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

// Puts `from` on `to` without close-on-exec (dup2 keeps the flag when the two are one).
bool moveFd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

bool nullOn(int to, int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = moveFd(fd, to);
  if (fd != to) ::close(fd);
  return ok;
}

// Closes every descriptor from 3 up except `keep`.
void closeAbove2Except(int keep) {
  const unsigned kMax = ~0U;
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: one close per possible descriptor.
    struct rlimit lim {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
    for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
  };
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, kMax);
}

[[noreturn]] void childMain(const ChildPlan& plan) {
  // All signals arrive blocked (see spawnChild): default dispositions first,
  // then the empty mask a tool expects. The daemon blocks SIGINT/SIGTERM in
  // all its threads; a child must not inherit that.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  // The tool ends with the thread that started it (Run waits in that thread
  // until the child ends, so only the program's death can end it first).
  // SIGKILL rather than SIGTERM: a tool may catch or ignore SIGTERM and
  // outlive the program, and a restart runs the task again anyway.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(plan, errno);
  // The parent may have died before the prctl: the death signal would never come.
  if (::getppid() != plan.parent) ::_exit(127);
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) childFail(plan, errno);
  if (plan.ownGroup && ::setpgid(0, 0) != 0) childFail(plan, errno);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) childFail(plan, errno);
  if (plan.nullStdin && !nullOn(STDIN_FILENO, O_RDONLY)) childFail(plan, errno);
  if (plan.nullStdout && !nullOn(STDOUT_FILENO, O_WRONLY)) childFail(plan, errno);
  if (plan.stderrPipe >= 0 && !moveFd(plan.stderrPipe, STDERR_FILENO)) childFail(plan, errno);
  if (plan.nullStderr && !nullOn(STDERR_FILENO, O_WRONLY)) childFail(plan, errno);
  if (plan.stdoutPipe >= 0 && !moveFd(plan.stdoutPipe, STDOUT_FILENO)) childFail(plan, errno);
  // Descriptors inherited from brimfetch's own parent are none of the tool's
  // business; the report pipe closes itself at the exec.
  closeAbove2Except(plan.report);
  ::execve(plan.program, plan.argv, plan.envp);
  childFail(plan, errno);
}

// Starts the child with every signal blocked, so no handler of the parent's
// runs in the child while it shares the parent's memory. Returns its pid, or
// -1 with errno.
pid_t spawnChild(const ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) childMain(plan);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// The last kStderrTailBytes read from a pipe, in a fixed ring: reads go
// straight into it, so no amount of output makes it grow.
class StderrTail {
 public:
  // User-provided, so that making one does not zero the ring first: only
  // what was read into it is ever used.
  StderrTail() {}  // NOLINT(modernize-use-equals-default)
  // Reads what the pipe holds now (it is non-blocking). False once the pipe
  // is at its end or failed: nothing more will come. A burst is cut off
  // after a bound, so a writer that never pauses cannot starve the caller.
  bool Drain(int fd) {
    for (size_t taken = 0; taken < kBurst;) {
      const size_t pos = total_ % kStderrTailBytes;
      ssize_t n = ::read(fd, ring_ + pos, kStderrTailBytes - pos);
      if (n > 0) {
        total_ += static_cast<size_t>(n);
        taken += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
    return true;
  }

  std::string Text() const {
    if (total_ < kStderrTailBytes) return std::string(ring_, total_);
    const size_t pos = total_ % kStderrTailBytes;
    std::string text(ring_ + pos, kStderrTailBytes - pos);
    text.append(ring_, pos);
    return text;
  }

 private:
  static constexpr size_t kBurst = 1 << 20;
  char ring_[kStderrTailBytes];
  size_t total_ = 0;
};

// One captured stream: its pipe's read end and the tail kept of it.
struct Captured {
  int pipe = -1;  // -1: not captured
  StderrTail* tail = nullptr;
  LiveLine* live = nullptr;  // told the last line after each read
  bool open() const { return pipe >= 0; }
  // Reads what the pipe holds; false once nothing more will come.
  bool drain() {
    const bool more = tail->Drain(pipe);
    if (live != nullptr) {
      const std::string text = tail->Text();
      std::string_view rest = text;
      // Progress readouts end with a carriage return: the last piece counts.
      while (!rest.empty()) {
        const size_t cut = rest.find_last_of("\r\n");
        const std::string_view line = common::TrimSpace(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
        if (!line.empty()) {
          live->Set(line);
          break;
        }
        if (cut == std::string_view::npos) break;
        rest = rest.substr(0, cut);
      }
    }
    return more;
  }
};

// The course of a child's time limit: SIGTERM once the limit has passed,
// SIGKILL a grace later. Without a limit it is idle and never reads the
// clock, so a child without one is waited for exactly as before.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(std::chrono::nanoseconds limit, std::chrono::nanoseconds grace) : grace_(grace) {
    if (limit <= std::chrono::nanoseconds::zero()) return;
    due_ = after(limit);
    stage_ = Stage::kTermDue;
  }

  // A signal is still to come.
  bool Pending() const { return stage_ == Stage::kTermDue || stage_ == Stage::kKillDue; }
  // The limit has passed: the child was told to end.
  bool Passed() const { return stage_ == Stage::kKillDue || stage_ == Stage::kDone; }

  // poll()'s timeout until the next signal is due, rounded up so that a
  // wake-up never comes early: -1 (none) when no signal is pending.
  int PollMillis() const {
    if (!Pending()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
  }

  // Sends the signal that is due by now, if one is.
  template <typename Send>
  void Fire(const Send& send) {
    if (!Pending() || Clock::now() < due_) return;
    if (stage_ == Stage::kTermDue) {
      send(SIGTERM);
      due_ = after(grace_);
      stage_ = Stage::kKillDue;
    } else {
      send(SIGKILL);
      stage_ = Stage::kDone;
    }
  }

 private:
  enum class Stage { kNone, kTermDue, kKillDue, kDone };

  // Now plus `span`, saturating: a limit of centuries never comes.
  static Clock::time_point after(std::chrono::nanoseconds span) {
    const Clock::time_point now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    return span >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(span);
  }

  const std::chrono::nanoseconds grace_;
  Clock::time_point due_{};
  Stage stage_ = Stage::kNone;
};

// Waits for the child to end while draining the captured streams and
// keeping its time limit. Returns once the pidfd reports the end; a pipe may
// stay open beyond it (a process the tool started keeps it), so what each
// holds then is read once more and the rest is left. Without a pidfd the
// pipes are read to their end instead.
template <typename Send>
void drainUntilExit(int pidfd, Captured err, Captured out, Deadline& deadline, const Send& send) {
  while (err.open() || out.open() || pidfd >= 0) {
    pollfd fds[3] = {{err.pipe, POLLIN, 0}, {out.pipe, POLLIN, 0}, {pidfd, POLLIN, 0}};  // -1 is skipped
    const int ready = ::poll(fds, 3, deadline.PollMillis());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (err.open() && fds[0].revents != 0 && !err.drain()) err.pipe = -1;
    if (out.open() && fds[1].revents != 0 && !out.tail->Drain(out.pipe)) out.pipe = -1;
    if (pidfd >= 0 && fds[2].revents != 0) {
      if (err.open()) err.drain();
      if (out.open()) out.tail->Drain(out.pipe);
      return;
    }
    // Only once the child is known to run on: one that ended as the limit
    // passed was not ended by it.
    deadline.Fire(send);
  }
}

// Keeps the time limit of a child that has no pidfd to wait on (kernels
// before 5.3) once its pipes, if any, are at their end: it is looked at
// between short sleeps until it ends or both signals have gone.
template <typename Send>
void keepDeadlineWithoutPidfd(pid_t pid, Deadline& deadline, const Send& send) {
  constexpr int kLookEveryMillis = 100;
  while (deadline.Pending()) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return;  // the blocking wait that follows reports it
    }
    if (info.si_pid != 0) return;
    ::poll(nullptr, 0, std::min(deadline.PollMillis(), kLookEveryMillis));
    deadline.Fire(send);
  }
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The last line of `text` (lines end at '\n' or '\r') that is neither blank
// nor only progress, trimmed.
std::string_view lastReasonLine(std::string_view text) {
  while (!text.empty()) {
    const size_t cut = text.find_last_of("\r\n");
    std::string_view line = common::TrimSpace(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (!line.empty() && !IsProgressLine(line)) return line;
    if (cut == std::string_view::npos) break;
    text = text.substr(0, cut);
  }
  return {};
}

// The child's environment: the program's own with `extra` set on top. The
// strings live in `storage`; the result points into it and `environ`.
std::vector<char*> childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra,
                                    std::vector<std::string>& storage) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || name == key;
    if (!replaced) envp.push_back(*e);
  }
  storage.reserve(extra.size());
  for (const auto& [key, value] : extra) storage.push_back(key + "=" + value);
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

std::string_view LastLine(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find_last_of('\n');
    std::string_view line = common::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return {};
}

bool IsProgressLine(std::string_view line) {
  line = common::TrimSpace(line);
  if (line.empty()) return false;
  // aria2c's running summary: "[#2089b1 1.2MiB/10MiB(12%) CN:1 DL:1.0MiB ETA:8s]".
  if (line.starts_with("[#") && line.ends_with("]")) return true;
  // A readout of numbers: digits, dots, percentages and unit letters, with
  // no word in it (a run of three letters or more would be one).
  bool figure = false;
  size_t letters = 0;
  for (const char c : line) {
    if (isLetter(c)) {
      if (++letters >= 3) return false;
      continue;
    }
    letters = 0;
    if ((c >= '0' && c <= '9') || c == '.') {
      figure = true;
      continue;
    }
    if (std::string_view(" \t%=>-#|[]():/,*+").find(c) == std::string_view::npos) return false;
  }
  return figure;
}

std::string FailureReason(std::string_view stderrTail, std::string_view stdoutTail) {
  std::string_view line = lastReasonLine(stderrTail);
  if (line.empty()) line = lastReasonLine(stdoutTail);
  return std::string(line);
}

common::Result<std::string> LookPath(const std::string& name, const std::optional<std::string>& searchPath) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    const std::string_view path = searchPath ? std::string_view(*searchPath) : std::string_view();
    std::optional<std::string> relative;  // the first relative entry holding the tool
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find(':', i);
      if (j == std::string_view::npos) j = path.size();
      std::string dir(path.substr(i, j - i));
      if (dir.empty()) dir = ".";
      if (isExecutableFile(dir + "/" + name)) {
        if (dir[0] == '/') return dir + "/" + name;
        if (!relative) relative = dir;
      }
      i = j + 1;
    }
    if (relative) {
      return common::Fail("exec: " + common::Quote(name) + ": executable file found only through relative PATH entry " +
                          common::Quote(*relative) + ", which is refused: the tool runs in its output folder");
    }
  }
  return common::Fail("exec: " + common::Quote(name) + ": executable file not found in $PATH");
}

common::Status Run(const std::stop_token& cancel, const Command& cmd, const std::stop_token& terminate,
                   ToolOutcome* outcome) {
  if (outcome != nullptr) {
    // The live line is the caller's to follow, not part of the result.
    std::shared_ptr<LiveLine> live = std::move(outcome->live);
    *outcome = ToolOutcome{};
    outcome->live = std::move(live);
  }
  if (cancel.stop_requested() || terminate.stop_requested()) return common::Fail("context canceled");
  if (cmd.argv.empty()) return common::Fail("exec: no command");
  auto program = LookPath(cmd.argv[0], cmd.path);
  if (!program) return common::Fail(program.error());
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return common::Fail(common::Error::FromErrno(errno, "chdir", cmd.dir));
    if (!S_ISDIR(st.st_mode)) return common::Fail(common::Error::FromErrno(ENOTDIR, "chdir", cmd.dir));
  }
  if (childrenReapedByKernel()) {
    return common::Fail("cannot start " + *program + " while SIGCHLD is ignored: its exit status could not be read");
  }

  ChildPlan plan;
  plan.program = program->c_str();
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.nullStdin = cmd.nullStdin;
  plan.nullStdout = !cmd.inheritStdout && outcome == nullptr;
  // A tool reading a terminal from a group other than the foreground one
  // would be stopped (SIGTTIN): it stays in the caller's group then.
  plan.ownGroup = cmd.ownGroup && (cmd.nullStdin || ::isatty(STDIN_FILENO) == 0);
  plan.parent = ::getpid();
  // The read ends are close-on-exec and non-blocking; the child's ends are
  // plain blocking descriptors, as a tool expects its output to be.
  common::UniqueFd errRead, errWrite, outRead, outWrite;
  auto capture = [](common::UniqueFd& readEnd, common::UniqueFd& writeEnd) -> common::Status {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return common::Fail(common::Error::FromErrno(errno, "pipe"));
    readEnd.Reset(p[0]);
    writeEnd.Reset(p[1]);
    if (::fcntl(p[0], F_SETFL, O_NONBLOCK) != 0) return common::Fail(common::Error::FromErrno(errno, "fcntl"));
    return {};
  };
  if (!cmd.inheritStderr && outcome != nullptr) {
    if (auto st = capture(errRead, errWrite); !st) return st;
    plan.stderrPipe = errWrite.Get();
  } else if (!cmd.inheritStderr) {
    plan.nullStderr = true;
  }
  // Some tools (aria2c) give their errors on standard output only.
  if (!cmd.inheritStdout && outcome != nullptr) {
    if (auto st = capture(outRead, outWrite); !st) return st;
    plan.stdoutPipe = outWrite.Get();
  }
  // The child's failure before its exec comes back as an errno; the pipe
  // reads end-of-file once the exec succeeded.
  common::UniqueFd reportRead, reportWrite;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return common::Fail(common::Error::FromErrno(errno, "pipe"));
    reportRead.Reset(p[0]);
    reportWrite.Reset(p[1]);
    // Kept clear of the standard descriptors, which the child rewrites.
    if (p[1] <= STDERR_FILENO) {
      const int high = ::fcntl(p[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (high < 0) return common::Fail(common::Error::FromErrno(errno, "fcntl"));
      reportWrite.Reset(high);
    }
    plan.report = reportWrite.Get();
  }

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  plan.argv = argv.data();

  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  if (!cmd.env.empty()) envp = childEnvironment(cmd.env, envStorage);
  plan.envp = envp.empty() ? environ : envp.data();

  const pid_t pid = spawnChild(plan);
  if (pid < 0) return common::Fail(common::Error::FromErrno(errno, "fork/exec", *program));
  reportWrite.Reset();
  errWrite.Reset();  // the child holds its own copies; a pipe ends when the child's copies close
  outWrite.Reset();
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(reportRead.Get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The folder may have vanished since it was checked.
    if (childErr == ENOENT && !cmd.dir.empty() && ::access(cmd.dir.c_str(), F_OK) != 0) {
      return common::Fail(common::Error::FromErrno(ENOENT, "chdir", cmd.dir));
    }
    return common::Fail(common::Error::FromErrno(childErr, "fork/exec", *program));
  }
  reportRead.Reset();

  // The child is reaped only after both callbacks are gone, and the wait
  // below leaves it a zombie (WNOWAIT): until then its PID cannot be reused,
  // so a signal sent by PID (where pidfds are missing) still reaches it, and
  // its process group, while it leads one, is still its own.
  const int pidfd = pidfdOpen(pid);
  auto send = [pid, pidfd, group = plan.ownGroup](int sig) {
    if (group) {
      ::kill(-pid, sig);
    } else if (pidfd >= 0) {
      pidfdSendSignal(pidfd, sig);
    } else {
      ::kill(pid, sig);
    }
  };
  if (cmd.started) {
    // Read before the wait: unreaped, the pid is still the child's.
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    cmd.started(ToolProcess{pid, stat ? stat->startTime : 0});
  }
  // The limit counts from the wait, after whatever the caller did on the start.
  Deadline deadline(cmd.timeout, cmd.timeoutGrace);
  siginfo_t info{};
  int waitErr = 0;
  std::optional<StderrTail> tail, outTail;
  {
    std::stop_callback kill(cancel, [&send] { send(SIGKILL); });
    std::stop_callback term(terminate, [&send] { send(SIGTERM); });
    if (errRead.Valid() || outRead.Valid() || deadline.Pending()) {
      Captured err, out;
      if (errRead.Valid()) {
        err = {errRead.Get(), &tail.emplace(), outcome != nullptr ? outcome->live.get() : nullptr};
      }
      if (outRead.Valid()) out = {outRead.Get(), &outTail.emplace()};
      drainUntilExit(pidfd, err, out, deadline, send);
      if (pidfd < 0) keepDeadlineWithoutPidfd(pid, deadline, send);
    }
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        waitErr = errno;
        break;
      }
    }
  }
  // What the tool started and left in its group when the limit ended it goes
  // too; the unreaped leader still holds the group's number.
  if (deadline.Passed() && plan.ownGroup && waitErr == 0) ::kill(-pid, SIGKILL);
  if (waitErr == 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd >= 0) ::close(pidfd);

  if (waitErr != 0) return common::Fail(common::Error::FromErrno(waitErr, "wait"));
  if (outcome != nullptr) {
    outcome->reason = FailureReason(tail ? tail->Text() : std::string(), outTail ? outTail->Text() : std::string());
    if (info.si_code == CLD_EXITED) outcome->exitStatus = info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) outcome->signal = info.si_status;
  }
  // A tool the limit ended failed by it, whatever it said or returned then.
  if (deadline.Passed()) {
    std::string text = "timed out after " + cron::DurationText(cmd.timeout);
    if (outcome != nullptr) outcome->reason = text;
    return common::Fail(std::move(text));
  }
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return {};
      return common::Fail("exit status " + std::to_string(info.si_status));
    case CLD_KILLED:
    case CLD_DUMPED:
      return common::Fail("signal: " + signalText(info.si_status));
    default:
      return common::Fail("exit status unknown");
  }
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd.Get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  // "PID (COMM) STATE PPID PGRP ... STARTTIME ...": the name may hold spaces
  // and parentheses, so the fields are counted from its last ')'.
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // One pass over the fields up to the start time, with no allocation: the
  // daemon reads this for every tool it starts.
  constexpr size_t kState = 0, kGroup = 2, kStartTime = 19;  // field 0 is field 3, the state
  std::string_view state, group, startTime;
  size_t field = 0;
  for (size_t i = close + 1; i < text.size() && field <= kStartTime;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    const size_t begin = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i == begin) break;
    const std::string_view value = text.substr(begin, i - begin);
    if (field == kState) state = value;
    if (field == kGroup) group = value;
    if (field == kStartTime) startTime = value;
    ++field;
  }
  if (field <= kStartTime) return std::nullopt;
  auto start = common::ParseInt64(startTime);
  auto pgrp = common::ParseInt64(group);
  if (!start || !pgrp) return std::nullopt;
  ProcessStat stat;
  stat.startTime = *start;
  stat.group = *pgrp;
  stat.exited = state == "Z" || state == "X";
  return stat;
}

namespace {

// Waits up to `bound` for the process behind `pidfd` to end; true once it has.
bool waitEnded(int pidfd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

common::Result<LeftoverEnd> EndLeftover(const ToolProcess& tool, std::chrono::milliseconds termGrace,
                                        std::chrono::milliseconds killBound) {
  // Without its start time nothing can be told to be the tool.
  if (tool.pid <= 0 || tool.pid > std::numeric_limits<pid_t>::max() || tool.startTime <= 0) return LeftoverEnd::kGone;
  const auto pid = static_cast<pid_t>(tool.pid);
  std::vector<common::UniqueFd> waited;  // pidfds of what must end
  bool group = true;                     // signalled as the process group `pid`
  common::UniqueFd leader(pidfdOpen(pid));
  if (leader.Valid()) {
    // The pidfd holds whichever process has the pid now: checked after it
    // is open, the start time tells that this one is the tool. A pid that is
    // another process's means the tool's group is gone too: a pid is not
    // handed out while a group of that number has members.
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    if (!stat || stat->startTime != tool.startTime) return LeftoverEnd::kGone;
    group = stat->group == tool.pid;
    if (!stat->exited) waited.push_back(std::move(leader));
  } else if (errno != ESRCH) {
    return common::Fail(common::Error::FromErrno(errno, "pidfd_open", std::to_string(pid)));
  }
  // What the tool started lives on in its group after it: the group keeps
  // the tool's pid as its number, which is handed to no other process
  // meanwhile. Started before the tool, a process cannot be its child.
  if (group) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const common::Result<int64_t> member = common::ParseInt64(it->path().filename().string());
      if (!member || *member == tool.pid || *member <= 0 || *member > std::numeric_limits<pid_t>::max()) continue;
      const auto memberPid = static_cast<pid_t>(*member);
      const std::optional<ProcessStat> before = ReadProcessStat(memberPid);
      if (!before || before->group != tool.pid || before->exited || before->startTime < tool.startTime) continue;
      common::UniqueFd fd(pidfdOpen(memberPid));
      const std::optional<ProcessStat> after = ReadProcessStat(memberPid);
      if (fd.Valid() && after && after->startTime == before->startTime && after->group == tool.pid) {
        waited.push_back(std::move(fd));
      }
    }
    if (ec) return common::Fail(common::Error::FromErrno(ec.value(), "read", "/proc"));
  }
  if (waited.empty()) return LeftoverEnd::kGone;

  auto allEnded = [&waited](std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const common::UniqueFd& fd : waited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!waitEnded(fd.Get(), std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
  };
  auto send = [&](int sig) -> common::Status {
    const int rc = group ? ::kill(-pid, sig) : pidfdSendSignal(waited.front().Get(), sig);
    if (rc != 0 && errno != ESRCH) return common::Fail(common::Error::FromErrno(errno, "kill", std::to_string(pid)));
    return {};
  };
  if (auto st = send(SIGTERM); !st) return common::Fail(std::move(st.error()));
  if (allEnded(termGrace)) return LeftoverEnd::kTerminated;
  if (auto st = send(SIGKILL); !st) return common::Fail(std::move(st.error()));
  if (allEnded(killBound)) return LeftoverEnd::kKilled;
  return LeftoverEnd::kRunning;
}

}  // namespace brimfetch::process
