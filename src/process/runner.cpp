#include "process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/quote.h"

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

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The daemon blocks SIGINT/SIGTERM in all its threads: a child starts with
  // an empty mask and default dispositions instead of inheriting that.
  void resetSignals() {
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  void chdir(const std::string& dir) { posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()); }
  void devNull(int fd) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0); }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

common::Result<std::string> LookPath(const std::string& name) {
  auto notFound = [&] {
    return common::Fail("exec: " + common::Quote(name) + ": executable file not found in $PATH");
  };
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return notFound();
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string dir(path.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    i = j + 1;
  }
  return notFound();
}

common::Status Run(const std::stop_token& cancel, const Command& cmd) {
  if (cancel.stop_requested()) return common::Fail("context canceled");
  if (cmd.argv.empty()) return common::Fail("exec: no command");
  auto program = LookPath(cmd.argv[0]);
  if (!program) return common::Fail(program.error());
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return common::Fail(common::Error::FromErrno(errno, "chdir", cmd.dir));
    if (!S_ISDIR(st.st_mode)) return common::Fail(common::Error::FromErrno(ENOTDIR, "chdir", cmd.dir));
  }

  SpawnSetup setup;
  setup.resetSignals();
  if (!cmd.dir.empty()) setup.chdir(cmd.dir);
  if (!cmd.inheritStdout) setup.devNull(STDOUT_FILENO);
  if (!cmd.inheritStderr) setup.devNull(STDERR_FILENO);

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) {
    // The folder may have vanished since it was checked.
    if (rc == ENOENT && !cmd.dir.empty() && ::access(cmd.dir.c_str(), F_OK) != 0) {
      return common::Fail(common::Error::FromErrno(ENOENT, "chdir", cmd.dir));
    }
    return common::Fail(common::Error::FromErrno(rc, "fork/exec", *program));
  }

  // A pidfd names this very child even after its PID could be reused, so the
  // kill below can never reach another process.
  int pidfd = pidfdOpen(pid);
  int status = 0;
  {
    std::stop_callback kill(cancel, [pid, pidfd] {
      if (pidfd >= 0) {
        pidfdSendSignal(pidfd, SIGKILL);
      } else {
        ::kill(pid, SIGKILL);  // not reaped yet, so the PID is still ours
      }
    });
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd >= 0) ::close(pidfd);

  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return common::Fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return common::Fail("signal: " + signalText(WTERMSIG(status)));
  return common::Fail("exit status unknown");
}

}  // namespace brimfetch::process
