#include "process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/fd.h"
#include "common/quote.h"
#include "common/text.h"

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

common::Status checked(int rc, const char* call, std::string_view arg = {}) {
  if (rc == 0) return {};
  return common::Fail(common::Error::FromErrno(rc, call, arg));
}

// Owns the spawn attributes and file actions for one start. Every call is
// checked: a lost chdir would run the tool in the wrong folder.
class SpawnSetup {
 public:
  SpawnSetup() {
    status_ = checked(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    attrReady_ = status_.has_value();
    if (status_) status_ = checked(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    actionsReady_ = attrReady_ && status_.has_value();
  }
  ~SpawnSetup() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attrReady_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The daemon blocks SIGINT/SIGTERM in all its threads: a child starts with
  // an empty mask and default dispositions instead of inheriting that.
  void resetSignals() {
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr_, &empty), "posix_spawnattr_setsigmask");
    step(posix_spawnattr_setsigdefault(&attr_, &all), "posix_spawnattr_setsigdefault");
    step(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
         "posix_spawnattr_setflags");
  }
  void chdir(const std::string& dir) {
    step(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()), "posix_spawn_file_actions_addchdir_np", dir);
  }
  void devNull(int fd, int flags) {
    step(posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0), "posix_spawn_file_actions_addopen",
         "/dev/null");
  }
  void dup(int from, int to) { step(posix_spawn_file_actions_adddup2(&actions_, from, to), "posix_spawn_file_actions_adddup2"); }
  // Descriptors inherited from brimfetch's own parent are none of the tool's business.
  void closeAbove2() { step(posix_spawn_file_actions_addclosefrom_np(&actions_, 3), "posix_spawn_file_actions_addclosefrom_np"); }

  // The first failure, if any.
  const common::Status& Status() const { return status_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  void step(int rc, const char* call, std::string_view arg = {}) {
    if (status_) status_ = checked(rc, call, arg);
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attrReady_ = false;
  bool actionsReady_ = false;
  common::Status status_;
};

// The last kStderrTailBytes read from a pipe, in a fixed ring: reads go
// straight into it, so no amount of output makes it grow.
class StderrTail {
 public:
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
  bool open() const { return pipe >= 0; }
};

// Waits for the child to end while draining the captured streams. Returns
// once the pidfd reports the end; a pipe may stay open beyond it (a process
// the tool started keeps it), so what each holds then is read once more and
// the rest is left. Without a pidfd the pipes are read to their end instead.
void drainUntilExit(int pidfd, Captured err, Captured out) {
  while (err.open() || out.open() || pidfd >= 0) {
    pollfd fds[3] = {{err.pipe, POLLIN, 0}, {out.pipe, POLLIN, 0}, {pidfd, POLLIN, 0}};  // -1 is skipped
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (err.open() && fds[0].revents != 0 && !err.tail->Drain(err.pipe)) err.pipe = -1;
    if (out.open() && fds[1].revents != 0 && !out.tail->Drain(out.pipe)) out.pipe = -1;
    if (pidfd >= 0 && fds[2].revents != 0) {
      if (err.open()) err.tail->Drain(err.pipe);
      if (out.open()) out.tail->Drain(out.pipe);
      return;
    }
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
  if (outcome != nullptr) *outcome = ToolOutcome{};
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

  SpawnSetup setup;
  setup.resetSignals();
  if (!cmd.dir.empty()) setup.chdir(cmd.dir);
  if (cmd.nullStdin) setup.devNull(STDIN_FILENO, O_RDONLY);
  if (!cmd.inheritStdout && outcome == nullptr) setup.devNull(STDOUT_FILENO, O_WRONLY);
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
    setup.dup(errWrite.Get(), STDERR_FILENO);
  } else if (!cmd.inheritStderr) {
    setup.devNull(STDERR_FILENO, O_WRONLY);
  }
  // Some tools (aria2c) give their errors on standard output only.
  if (!cmd.inheritStdout && outcome != nullptr) {
    if (auto st = capture(outRead, outWrite); !st) return st;
    setup.dup(outWrite.Get(), STDOUT_FILENO);
  }
  setup.closeAbove2();
  if (!setup.Status()) return setup.Status();

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  if (!cmd.env.empty()) envp = childEnvironment(cmd.env, envStorage);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), argv.data(),
                       envp.empty() ? environ : envp.data());
  if (rc != 0) {
    // The folder may have vanished since it was checked.
    if (rc == ENOENT && !cmd.dir.empty() && ::access(cmd.dir.c_str(), F_OK) != 0) {
      return common::Fail(common::Error::FromErrno(ENOENT, "chdir", cmd.dir));
    }
    return common::Fail(common::Error::FromErrno(rc, "fork/exec", *program));
  }
  errWrite.Reset();  // the child holds its own copies; a pipe ends when the child's copies close
  outWrite.Reset();

  // The child is reaped only after both callbacks are gone, and the wait
  // below leaves it a zombie (WNOWAIT): until then its PID cannot be reused,
  // so a signal sent by PID (where pidfds are missing) still reaches it.
  const int pidfd = pidfdOpen(pid);
  auto send = [pid, pidfd](int sig) {
    if (pidfd >= 0) {
      pidfdSendSignal(pidfd, sig);
    } else {
      ::kill(pid, sig);
    }
  };
  siginfo_t info{};
  int waitErr = 0;
  std::optional<StderrTail> tail, outTail;
  {
    std::stop_callback kill(cancel, [&send] { send(SIGKILL); });
    std::stop_callback term(terminate, [&send] { send(SIGTERM); });
    if (errRead.Valid() || outRead.Valid()) {
      Captured err, out;
      if (errRead.Valid()) err = {errRead.Get(), &tail.emplace()};
      if (outRead.Valid()) out = {outRead.Get(), &outTail.emplace()};
      drainUntilExit(pidfd, err, out);
    }
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        waitErr = errno;
        break;
      }
    }
  }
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

}  // namespace brimfetch::process
