/*
 * Starts the binary as a child process and watches it from outside through pipes, pidfds, inotify
 * and /proc. RunBrimfetch and BackgroundRun share SpawnBrimfetch: the first drains the pipes in
 * the calling thread, the second hands them to a reader thread that appends under mu_ and notifies
 * cv_, where the waiting methods sleep. BackgroundRun::Wait reaps the child and stores result_,
 * after which its pid must not be signalled. FakeTools generates shell scripts whose record files
 * carry timing and arguments back to the test, and the free functions at the end inspect
 * processes, folders and databases.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace brimfetch::testing {

namespace {

// The binary rightly prefers /etc/brimfetch/config.yaml to the per-user file
// that the tests set up, so on a machine where the package is installed the
// tests would read (and some would try to replace) the machine's own file.
// As root, the test process moves into a mount namespace of its own, before
// any thread starts, with an empty read-only tmpfs over /etc/brimfetch;
// every binary it starts inherits that view, and the real /etc is never
// touched. Without root nothing changes: SystemConfigVisible() tells the
// tests that depend on the per-user file to skip.
const bool kSystemConfigHidden = [] {
  constexpr const char* kFolder = "/etc/brimfetch";
  struct stat st {};
  // The mount needs an existing folder to cover; when there is none, nothing is hidden and the
  // namespace stays as it was.
  if (::geteuid() != 0 || ::stat(kFolder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Private first, so that the mount below never propagates to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("brimfetch-tests", kFolder, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                 "size=4k,mode=0755") == 0;
}();

}  // namespace

bool SystemConfigVisible() {
  (void)kSystemConfigHidden;  // its initializer did the work
  struct stat st {};
  // Errors other than ENOENT, such as a denied lookup, count as visible, because they do not prove
  // the file absent. lstat makes a dangling link count as visible too.
  return ::lstat(kSystemConfigFile, &st) == 0 || errno != ENOENT;
}

TempDir::TempDir() {
  // An empty TMPDIR is treated like an unset one; otherwise the folder would be created directly
  // under the root.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/brimfetch-test-XXXXXX";
  // mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real name only after
  // this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    // The inner scope flushes and closes the stream before chmod. A script that is still open for
    // writing cannot be executed (ETXTBSY), and the explicit chmod makes the mode exact whatever
    // the umask is.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, so a caller that must tell missing from
// empty needs FileExists as well.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

FakeTools::FakeTools(const std::string& root) : bin_(root + "/bin"), calls_(root + "/calls") {
  MakeDirs(bin_);
  MakeDirs(calls_);
}

// The record is plain "key value" lines, which Calls() parses. `name` and the calls folder are
// pasted into double-quoted shell text, so they must not contain characters the shell interprets
// there. The barrier gives up after 300 rounds of 0.1 s, about 30 seconds plus the cost of the
// loop, and the call then goes on as usual.
void FakeTools::Add(const std::string& name) {
  // The record is written under a temporary name and renamed when the call
  // ends, so a reader never sees half a record.
  std::string script = "#!/bin/sh\n"
                       "rec=\"" + calls_ + "/$(date +%s%N)-$$\"\n"
                       "{\n"
                       "  echo \"tool " + name + "\"\n"
                       "  echo \"start $(date +%s%N)\"\n"
                       "  echo \"cwd $(pwd)\"\n"
                       "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                       "} > \"$rec.tmp\"\n"
                       "if [ -n \"$FAKE_CREATE\" ]; then : > \"$FAKE_CREATE\"; fi\n"
                       // FAKE_BARRIER: wait (bounded) until FAKE_BARRIER_N calls have
                       // reached this point, to show that they run at the same time.
                       "if [ -n \"$FAKE_BARRIER\" ]; then\n"
                       "  : > \"$FAKE_BARRIER/$$\"; i=0\n"
                       "  while [ \"$(ls \"$FAKE_BARRIER\" | wc -l)\" -lt \"$FAKE_BARRIER_N\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                       "fi\n"
                       "if [ -n \"$FAKE_SLEEP\" ]; then sleep \"$FAKE_SLEEP\"; fi\n"
                       "echo \"fake-out " + name + "\"\n"
                       "echo \"fake-err " + name + "\" >&2\n"
                       "echo \"end $(date +%s%N)\" >> \"$rec.tmp\"\n"
                       "mv \"$rec.tmp\" \"$rec.rec\"\n"
                       "exit \"${FAKE_EXIT:-0}\"\n";
  WriteFile(bin_ + "/" + name, script, 0755);
}

std::vector<Call> FakeTools::Calls() const {
  std::vector<Call> calls;
  for (const auto& entry : std::filesystem::directory_iterator(calls_)) {
    // A call that is still running, or was killed before its rename, has left just a .tmp file and
    // is not reported.
    if (entry.path().extension() != ".rec") continue;
    std::istringstream in(ReadFile(entry.path()));
    Call c;
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first space only, so "arg a b" gives the key "arg" and the value "a b", and
      // an empty argument, written as "arg ", is kept as an empty string.
      auto sp = line.find(' ');
      std::string key = line.substr(0, sp);
      std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (key == "tool") c.tool = value;
      if (key == "start") c.start = std::stoll(value);
      if (key == "end") c.end = std::stoll(value);
      if (key == "cwd") c.cwd = value;
      if (key == "arg") c.args.push_back(value);
    }
    calls.push_back(std::move(c));
  }
  // Directory iteration has no defined order, so the start times have to supply it.
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  return calls;
}

namespace {

// Uses the wall clock, not the steady one, so that these times can be compared with the `date
// +%s%N` stamps in the fake tools' records.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts the binary with its stdout and stderr on fresh pipes, whose read
// ends are returned in `outFd` and `errFd`.
pid_t SpawnBrimfetch(const std::vector<std::string>& args, const RunOptions& opts, int& outFd, int& errFd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the child and of other processes started
  // meanwhile. The dup2 actions below make copies without the flag, so the child gets just its
  // stdout and stderr.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, opts.stdinPath.empty() ? "/dev/null" : opts.stdinPath.c_str(),
                                   O_RDONLY, 0);
  // File actions run in the order they were added, so a relative stdinPath is opened from the
  // test's own folder, before this change of folder.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // The prefix comes first and becomes the program that is started: prefix {"nice"} with args
  // {"-v"} runs nice with the binary's path and -v as its arguments.
  std::vector<std::string> argvS = opts.prefix;
  argvS.emplace_back(BRIMFETCH_BINARY);
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argvS, so that vector must be complete by now and stay
  // unchanged until the spawn returns. The same holds for envS and envp below.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (const auto& [k, v] : opts.env) envS.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, which is why the message below
  // is built from rc.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, whether or not the spawn worked: while a copy stays
  // open here, the reading side never sees end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

// Exit status 3 stays 3, and death by SIGKILL (9) becomes 137, as a shell reports it. The argument
// must come from a waitpid call that reported the end of a process.
int StatusOf(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

}  // namespace

// Both pipes are drained together and before the wait, since a child that fills one unread pipe
// would block and never exit. There is no time limit, and a descendant that keeps a pipe open
// delays the return even after the binary has ended.
RunResult RunBrimfetch(const std::vector<std::string>& args, const RunOptions& opts) {
  int outFd = -1, errFd = -1;
  const pid_t pid = SpawnBrimfetch(args, opts, outFd, errFd);

  RunResult r;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // then returns 0 and ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor and sets their revents to 0, so the slot
        // can stay in the array.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = StatusOf(status);
  return r;
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const RunOptions& opts) {
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int outFd = -1, errFd = -1;
  pid_ = SpawnBrimfetch(args, opts, outFd, errFd);
  // The child stays a zombie until reaped, so its pid cannot be reused first.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The destructor does not run when a constructor throws, so the child has to be killed and
  // reaped here.
  if (pidFd_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("pidfd_open");
  }
  // Started last, because the thread uses wake_ and the state guarded by mu_ at once. read() owns
  // both descriptors from here on and closes them.
  reader_ = std::thread(&BackgroundRun::read, this, outFd, errFd);
}

BackgroundRun::~BackgroundRun() {
  // An empty result_ means that Wait() has not reaped the child, so pid_ still refers to it. Once
  // it is reaped, the number could belong to another process.
  if (!result_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  (void)!::write(wake_[1], "x", 1);
  // The byte written to wake_ ends the reader even if a descendant still holds the pipes. The join
  // must precede the closes below, since the reader polls wake_[0]. After a successful Wait() the
  // thread is already joined.
  if (reader_.joinable()) reader_.join();
  ::close(pidFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void BackgroundRun::Signal(int sig) const {
  if (!result_) ::kill(pid_, sig);
}

std::optional<RunResult> BackgroundRun::Wait(std::chrono::milliseconds bound) {
  // The child can be reaped and the reader joined only once, so later calls return the stored
  // result.
  if (result_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  pollfd p{pidFd_, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  // On a timeout nothing has been reaped or stopped, so the caller may signal the process and call
  // Wait() again.
  if (ready <= 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  {
    // Children of the process could still hold the pipes; do not wait past the bound.
    std::unique_lock lock(mu_);
    // The deadline was fixed on entry, so output gets what the process left of the bound: with
    // 5000 ms and an exit after 3000 ms, about 2000 ms remain.
    cv_.wait_until(lock, deadline, [&] { return eof_; });
  }
  (void)!::write(wake_[1], "x", 1);
  // Must run without mu_, which the reader takes before it ends; holding it here would deadlock.
  // After the join out_ and err_ no longer change.
  reader_.join();
  std::lock_guard lock(mu_);
  result_ = RunResult{StatusOf(status), out_, err_};
  return result_;
}

std::string BackgroundRun::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Matches against completed lines, so text whose line feed has not arrived is not found until the
// output ends.
bool BackgroundRun::WaitForErrLine(const std::string& needle, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  auto found = [&] {
    for (const auto& entry : errLines_) {
      if (entry.second.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  cv_.wait_for(lock, bound, [&] { return found() || eof_; });
  // The wait may have ended by timeout or end of output, so the lines themselves decide the
  // result.
  return found();
}

// `done` runs with mu_ held and must not call methods of this object that lock it, such as Err().
// It sees raw text, possibly cut in the middle of a line. End of output does not end this wait
// early, so an unmet condition takes the whole bound.
bool BackgroundRun::WaitErr(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return done(err_); });
}

bool BackgroundRun::WaitOut(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // As with stderr, `done` is called under mu_ and keeps being waited for after the output has
  // ended.
  return cv_.wait_for(lock, bound, [&] { return done(out_); });
}

std::optional<int64_t> BackgroundRun::ErrLineTime(const std::string& needle) const {
  std::lock_guard lock(mu_);
  // Lines are stored in arrival order, so the first match is the earliest. The time is when the
  // reader split the line off, which can be later than when the process wrote it.
  for (const auto& [at, line] : errLines_) {
    if (line.find(needle) != std::string::npos) return at;
  }
  return std::nullopt;
}

size_t BackgroundRun::ErrCount(const std::string& needle) const {
  std::lock_guard lock(mu_);
  return countErr(needle);
}

bool BackgroundRun::WaitErr(const std::string& needle, size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // End of output stops the wait, since no further line can come; the count is then taken again.
  // With n equal to 0 this returns true at once.
  cv_.wait_for(lock, bound, [&] { return countErr(needle) >= n || eof_; });
  return countErr(needle) >= n;
}

size_t BackgroundRun::countErr(const std::string& needle) const {
  // Counts lines, not occurrences: a line that holds the needle twice adds one.
  return static_cast<size_t>(std::count_if(errLines_.begin(), errLines_.end(), [&](const auto& entry) {
    return entry.second.find(needle) != std::string::npos;
  }));
}

void BackgroundRun::read(int outFd, int errFd) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  std::string partial;  // stderr after its last line feed
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the pipes, so a wake-up ends the loop even while output is still waiting to
    // be read.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Locked after the read, so that waiting for output never blocks the methods that look at
      // what has arrived.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      const std::string_view chunk(buf, static_cast<size_t>(n));
      if (i == 0) {
        out_.append(chunk);
        cv_.notify_all();
        continue;
      }
      err_.append(chunk);
      partial.append(chunk);
      // A chunk can end anywhere: "ab\nc" followed by "d\n" gives the lines "ab" and "cd", with
      // "c" held in `partial` in between.
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
        errLines_.emplace_back(NowNs(), partial.substr(0, nl));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // After an early exit the pipe ends may still be open and are closed here. wake_[0] is left out
  // because the destructor closes it.
  for (pollfd& f : fds) {
    if (&f != &fds[2] && f.fd >= 0) ::close(f.fd);
  }
  // A last line without a line feed is kept as well, and before eof_ is set, so that waiters woken
  // by eof_ can find it. eof_ means that the reader has stopped, which after a wake-up may be
  // before the pipes reached their end.
  if (!partial.empty()) errLines_.emplace_back(NowNs(), partial);
  eof_ = true;
  cv_.notify_all();
}

std::map<std::string, std::string> BaseEnv(const std::string& home, const std::string& bin) {
  // The given folder comes first, so a fake tool shadows a system one of the same name, while the
  // system folders still supply date, mv and others that the fake scripts call.
  return {{"HOME", home}, {"PATH", bin + ":/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
}

std::string HungToolBody(const std::string& childFile) {
  // The `sleep` inherits the script's stdout and stderr, so it can hold those pipes open after the
  // script itself is killed. `childFile` stands in single quotes and must not contain one. The
  // text has no "#!" line of its own.
  return "echo 'ERROR: stalled' >&2\nsleep 300 &\necho $! > '" + childFile + ".tmp'\nmv '" + childFile + ".tmp' '" +
         childFile + "'\nwait\n";
}

bool ProcessEnds(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that no such process exists, which counts as ended; other errors prove nothing and
  // give false.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  // The signal goes through the pidfd, which stays tied to this one process, so it cannot hit
  // another that has since taken over the number.
  if (ready != 1) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
  return ready == 1;
}

bool WaitForEntry(const std::string& dir, std::chrono::milliseconds bound) {
  // The folder must already exist, because is_empty throws when it cannot examine it.
  return WaitInDir(dir, [&] { return !std::filesystem::is_empty(dir); }, bound);
}

bool WaitInDir(const std::string& dir, const std::function<bool()>& done, std::chrono::milliseconds bound) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // IN_CLOSE_WRITE adds a check when a writer closes a file, for conditions that depend on its
  // content and not just on its presence.
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool found = false;
  // Checked after the watch is in place, so a change made in between is not missed.
  while (!(found = done())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested after done(), so the condition is checked at least once even with a bound of zero.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // Empties the queue, or the next poll would return at once for old events. The descriptor is
      // non-blocking, so the read fails when nothing is left and ends the loop. The events'
      // content is not needed, since done() looks for itself.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

namespace {

// The number that starts a field of /proc/PID/status, or -1.
int64_t statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(in, line);) {
    // The colon in the key keeps a field from matching a longer name. For "VmRSS:\t  1234 kB"
    // stoll skips the blanks and stops before the unit, giving 1234. It throws if the field does
    // not start with a number.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

int ThreadsOf(pid_t pid) { return static_cast<int>(statusField(pid, "Threads")); }

int64_t StatusKbOf(pid_t pid, const std::string& field) { return statusField(pid, field); }

std::map<int, std::string> DescriptorsOf(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // If the folder cannot be opened, `ec` is set and the iterator equals the end, so the result is
  // an empty map and not an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code linkEc;
    auto target = std::filesystem::read_symlink(e.path(), linkEc);
    // The listing's own descriptor is gone by the time it is read.
    if (linkEc) continue;
    fds[std::stoi(e.path().filename().string())] = target.string();
  }
  return fds;
}

bool WaitForOpenRecords(const std::string& dir, std::chrono::milliseconds bound) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".tmp") continue;
    const std::string stem = e.path().stem().string();
    // The pid follows the first dash: "17000-42.tmp" has the stem "17000-42" and gives 42, the
    // shell that runs the fake tool.
    const pid_t pid = static_cast<pid_t>(std::stol(stem.substr(stem.find('-') + 1)));
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // already gone
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
    ::close(fd);
    if (ready != 1) return false;
  }
  return true;
}

void StopCleanly(BackgroundRun& d, std::chrono::milliseconds bound) {
  d.Signal(SIGTERM);
  auto r = d.Wait(bound);
  // A failed ASSERT returns from this function, so the empty result is not dereferenced below. It
  // does not stop the calling test by itself.
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 0) << r->err;
}

// Lines printed by the sqlite3 tool for `sql` on `db`.
std::vector<std::string> Query(const std::string& db, const std::string& sql) {
  // `sql` stands in double quotes for the shell: single-quoted SQL strings pass unchanged, but
  // double quotes, dollar signs and backticks would be interpreted. `db` must not contain a single
  // quote.
  std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return lines;
  char buf[4096];
  // fgets takes at most 4095 characters at a time, so a longer line comes back as several entries.
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ::pclose(p);
  return lines;
}

}  // namespace brimfetch::testing
