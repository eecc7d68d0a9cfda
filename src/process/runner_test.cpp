#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/log.h"
#include "process/execute.h"
#include "process/input.h"
#include "process/module.h"
#include "process/runner.h"
#include "process/task.h"
#include "support.h"

namespace brimfetch::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

TEST(Runner, SignalledChild) {
  Command cmd;
  cmd.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  auto r = process::Run(std::stop_token(), cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: terminated");
}

TEST(Runner, LastLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"only", "only"},
      {"first\nsecond\n", "second"},
      {"ERROR: gone  \r\n\n \t\n", "ERROR: gone"},
      {"\n\n", ""},
      {"cut off start\npartial", "partial"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastLine(c.text), c.want) << c.text;
}

TEST(Runner, OutcomeKeepsTheLastStderrLine) {
  testing::TempDir dir;
  const std::string pidFile = dir / "pid";
  struct Case {
    std::string script;
    bool inherit;
    int exitStatus, signal;
    std::string reason;
  } cases[] = {
      // Standard output is not captured: only the error stream gives the reason.
      {"echo first >&2; echo '  no such video  ' >&2; echo stdout line; exit 3", false, 3, 0, "no such video"},
      // Far more than the pipe and the ring hold: the tool never blocks and
      // the line after it is still found.
      {"head -c 67108864 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'after the flood' >&2; exit 1", false, 1, 0,
       "after the flood"},
      // A process the tool left behind keeps the pipe open: the wait ends
      // with the tool, not with that process.
      {"sleep 300 & echo $! > " + pidFile + "; echo 'left a child' >&2; exit 2", false, 2, 0, "left a child"},
      {"echo streamed >&2; exit 4", true, 4, 0, ""},
      {"echo 'about to die' >&2; kill -KILL $$", false, -1, SIGKILL, "about to die"},
      {"exit 0", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.argv = {"/bin/sh", "-c", c.script};
    cmd.inheritStderr = c.inherit;
    ToolOutcome out;
    auto r = process::Run(std::stop_token(), cmd, {}, &out);
    EXPECT_EQ(r.has_value(), c.exitStatus == 0) << c.script;
    EXPECT_EQ(out.exitStatus, c.exitStatus) << c.script;
    EXPECT_EQ(out.signal, c.signal) << c.script;
    EXPECT_EQ(out.reason, c.reason) << c.script;
  }
  pid_t left = std::stoi(testing::ReadFile(pidFile));
  ::kill(left, SIGKILL);
}

TEST(Runner, LiveLineFollowsTheToolsLastStderrLineWhileItRuns) {
  struct Case {
    std::string script;
    bool inherit;
    std::string line;
  } cases[] = {
      // A progress readout ends with a carriage return: the readout is the line.
      {"echo 'ERROR: not this' >&2; printf '[download]  42.0%%\\r' >&2; echo out", false, "[download]  42.0%"},
      {"echo first >&2; echo '  second  ' >&2; echo >&2", false, "second"},
      {"echo streamed >&2", true, ""},  // not captured, nothing to follow
      {"exit 0", false, ""},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.argv = {"/bin/sh", "-c", c.script};
    cmd.inheritStderr = c.inherit;
    ToolOutcome out;
    auto live = std::make_shared<LiveLine>();
    out.live = live;
    // The follower is told while the tool runs; the run keeps it in the
    // outcome rather than resetting it with the rest.
    std::string seenWhileRunning;
    cmd.started = [&](const ToolProcess&) { seenWhileRunning = live->Get(); };
    EXPECT_TRUE(process::Run(std::stop_token(), cmd, {}, &out)) << c.script;
    EXPECT_EQ(out.live, live) << c.script;
    EXPECT_EQ(live->Get(), c.line) << c.script;
    EXPECT_EQ(seenWhileRunning, "") << c.script;  // nothing was read before the start
  }
}

TEST(Runner, ChildDoesNotInheritBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Command cmd;
  cmd.argv = {"/bin/sh", "-c", "kill -TERM $$; sleep 5"};
  auto r = process::Run(std::stop_token(), cmd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: terminated");
}

TEST(Runner, RefusesToStartWhileTheKernelReapsChildren) {
  // Such a child's status cannot be read, and its PID may be reused while
  // it would still be signalled.
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  } cases[] = {
      {"SIGCHLD ignored", SIG_IGN, 0},
      {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    struct sigaction sa {}, old {};
    sa.sa_handler = c.handler;
    sa.sa_flags = c.flags;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &old);
    Command cmd;
    cmd.argv = {"/bin/sh", "-c", "touch " + (dir / "ran") + "; exit 3"};
    auto r = process::Run(std::stop_token(), cmd);
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), "cannot start /bin/sh while SIGCHLD is ignored: its exit status could not be read")
        << c.name;
    EXPECT_FALSE(testing::FileExists(dir / "ran")) << c.name;
  }
}

// Waits up to `bound` for process `fd` (a pidfd) to end.
bool Ended(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

constexpr std::chrono::milliseconds kBound{60000};

// The child's pid and process group as it sees them, and the process
// Run's `started` reported: the same process, in a group of its own only
// when asked.
TEST(Runner, StartedToolIsReportedWithItsStartTimeAndGroup) {
  const std::optional<ProcessStat> self = ReadProcessStat(::getpid());
  ASSERT_TRUE(self.has_value());
  for (const bool ownGroup : {false, true}) {
    testing::TempDir dir;
    Command cmd;
    cmd.argv = {"/bin/sh", "-c", "echo $$ > " + (dir / "pid") + "; cut -d' ' -f5 /proc/$$/stat > " + (dir / "group")};
    cmd.nullStdin = true;
    cmd.ownGroup = ownGroup;
    std::vector<ToolProcess> told;
    cmd.started = [&](const ToolProcess& tool) { told.push_back(tool); };
    ASSERT_TRUE(process::Run(std::stop_token(), cmd).has_value()) << ownGroup;
    ASSERT_EQ(told.size(), 1u) << ownGroup;
    const int64_t pid = std::stoll(testing::ReadFile(dir / "pid"));
    EXPECT_EQ(told[0].pid, pid) << ownGroup;
    // Clock ticks after boot: the child cannot have started before this test.
    EXPECT_GE(told[0].startTime, self->startTime) << ownGroup;
    EXPECT_EQ(std::stoll(testing::ReadFile(dir / "group")), ownGroup ? pid : int64_t{::getpgrp()}) << ownGroup;
  }
}

// A stop ends what the tool started as well, when the tool has its group.
TEST(Runner, CancellingAToolWithItsOwnGroupEndsWhatItStarted) {
  testing::TempDir dir;
  Command cmd;
  cmd.argv = {"/bin/sh", "-c",
              "sleep 300 & echo $! > " + (dir / "c.tmp") + "; mv " + (dir / "c.tmp") + " " + (dir / "child") + "; wait"};
  cmd.nullStdin = true;
  cmd.ownGroup = true;
  std::stop_source stop;
  common::Status status;
  std::thread runner([&] { status = process::Run(stop.get_token(), cmd); });
  const bool started = testing::WaitInDir(dir.path(), [&] { return testing::FileExists(dir / "child"); }, kBound);
  const int child = started ? PidFd(std::stoi(testing::ReadFile(dir / "child"))) : -1;
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(started);
  ASSERT_GE(child, 0);
  EXPECT_TRUE(Ended(child, kBound));
  ::close(child);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "signal: killed");
}

// A hung tool is ended by its time limit with what it started, whatever it
// does about SIGTERM, and fails with the limit as its reason.
TEST(Runner, TimeLimitEndsAHungToolAndWhatItStarted) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string trap;       // the tool's answer to SIGTERM, inherited by its child
    std::string childTrap;  // the child's own
    bool withOutcome;
    int exitStatus, signal;
  } cases[] = {
      {"dies of SIGTERM", "", "", true, -1, SIGTERM},
      {"nothing captured", "", "", false, -1, SIGTERM},
      // Ignored by the tool and its child: SIGKILL after the grace.
      {"ignores SIGTERM", "trap '' TERM;", "", true, -1, SIGKILL},
      {"exits 0 on SIGTERM", "trap 'exit 0' TERM;", "", true, 0, 0},
      // The tool ends at SIGTERM; what it leaves in its group is killed then.
      {"leaves a child deaf to SIGTERM", "", "trap '' TERM;", true, -1, SIGTERM},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    Command cmd;
    // The child says its pid once its trap is set.
    cmd.argv = {"/bin/sh", "-c",
                c.trap + "echo 'ERROR: not this' >&2; sh -c \"" + c.childTrap + " echo \\$\\$ > " + (dir / "c.tmp") +
                    "; mv " + (dir / "c.tmp") + " " + (dir / "child") + "; exec sleep 300\" & wait"};
    cmd.nullStdin = true;
    cmd.ownGroup = true;
    cmd.timeout = 200ms;
    cmd.timeoutGrace = 200ms;
    // The limit counts from the end of `started`: holding it until the child
    // runs leaves no race between the limit and the tool's start.
    pid_t child = -1;
    cmd.started = [&](const ToolProcess&) {
      if (testing::WaitInDir(dir.path(), [&] { return testing::FileExists(dir / "child"); }, kBound)) {
        child = std::stoi(testing::ReadFile(dir / "child"));
      }
    };
    ToolOutcome outcome;
    const common::Status status = process::Run(std::stop_token(), cmd, {}, c.withOutcome ? &outcome : nullptr);
    ASSERT_GT(child, 0) << c.name;
    EXPECT_TRUE(testing::ProcessEnds(child, kBound)) << c.name;
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().Text(), "timed out after 200ms") << c.name;
    if (!c.withOutcome) continue;
    EXPECT_EQ(outcome.reason, "timed out after 200ms") << c.name;
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(outcome.signal, c.signal) << c.name;
  }
}

// A tool that ends within its limit ends as it would without one.
TEST(Runner, ToolWithinItsTimeLimitEndsAsItWould) {
  using namespace std::chrono_literals;
  for (const bool withOutcome : {false, true}) {
    Command cmd;
    cmd.argv = {"/bin/sh", "-c", "echo 'ERROR: bad' >&2; exit 4"};
    cmd.timeout = 1h;
    ToolOutcome outcome;
    const common::Status status = process::Run(std::stop_token(), cmd, {}, withOutcome ? &outcome : nullptr);
    ASSERT_FALSE(status.has_value()) << withOutcome;
    EXPECT_EQ(status.error().Text(), "exit status 4") << withOutcome;
    if (withOutcome) {
      EXPECT_EQ(outcome.reason, "ERROR: bad");
    }
  }
}

// A shell script started outside Run, as a previous run's tool would be;
// once ready it is a `sleep`.
struct Leftover {
  pid_t pid = -1;
  int fd = -1;  // its pidfd
  ToolProcess tool;
};

Leftover SpawnLeftover(const testing::TempDir& dir, const std::string& script, bool ownGroup) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  const std::string full = script + "; touch " + (dir / "ready.tmp") + "; mv " + (dir / "ready.tmp") + " " +
                           (dir / "ready") + "; exec sleep 300";
  const char* argv[] = {"/bin/sh", "-c", full.c_str(), nullptr};
  Leftover l;
  if (posix_spawn(&l.pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) l.pid = -1;
  posix_spawnattr_destroy(&attr);
  if (l.pid < 0) return l;
  l.fd = PidFd(l.pid);
  if (!testing::WaitInDir(dir.path(), [&] { return testing::FileExists(dir / "ready"); }, kBound)) return l;
  const std::optional<ProcessStat> stat = ReadProcessStat(l.pid);
  l.tool = {l.pid, stat ? stat->startTime : 0};
  return l;
}

TEST(Runner, EndLeftoverEndsOnlyTheToolItWasToldOf) {
  struct Case {
    const char* name;
    std::string script;  // the child's pid goes to the file "child" when it starts one
    bool ownGroup;
    int64_t startSkew;  // added to the real start time: another process's
    bool reapFirst;     // the tool has ended and been reaped; its group lives on
    LeftoverEnd want;
    bool leftAlive;     // the tool still runs afterwards
  } cases[] = {
      {"another process with the pid", ":", false, 1, false, LeftoverEnd::kGone, true},
      {"ends at SIGTERM", ":", false, 0, false, LeftoverEnd::kTerminated, false},
      {"ignores SIGTERM", "trap '' TERM", false, 0, false, LeftoverEnd::kKilled, false},
      {"group with a child", "sleep 300 & echo $! > CHILD", true, 0, false, LeftoverEnd::kTerminated, false},
      {"child left in the group", "sleep 300 & echo $! > CHILD; exit 0", true, 0, true, LeftoverEnd::kTerminated,
       false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::string script = c.script;
    if (const size_t at = script.find("CHILD"); at != std::string::npos) script.replace(at, 5, dir / "child");
    if (c.reapFirst) {
      // The tool exits before its "ready": wait for the child's file instead.
      script = "sleep 300 & echo $! > " + (dir / "c.tmp") + "; mv " + (dir / "c.tmp") + " " + (dir / "child") +
               "; exec true";
    }
    Leftover l;
    if (c.reapFirst) {
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
      ASSERT_EQ(posix_spawn(&l.pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0) << c.name;
      posix_spawnattr_destroy(&attr);
      l.tool = {l.pid, ReadProcessStat(l.pid).value_or(ProcessStat{}).startTime};
      ASSERT_TRUE(testing::WaitInDir(dir.path(), [&] { return testing::FileExists(dir / "child"); }, kBound));
      ASSERT_EQ(::waitpid(l.pid, nullptr, 0), l.pid) << c.name;
    } else {
      l = SpawnLeftover(dir, script, c.ownGroup);
      ASSERT_GE(l.fd, 0) << c.name;
      ASSERT_GT(l.tool.startTime, 0) << c.name;
    }
    const int child = testing::FileExists(dir / "child") ? PidFd(std::stoi(testing::ReadFile(dir / "child"))) : -1;

    ToolProcess told = l.tool;
    told.startTime += c.startSkew;
    // A short grace: the SIGTERM case must not need it, the others must pass it.
    const common::Result<LeftoverEnd> ended = EndLeftover(told, std::chrono::milliseconds(50), kBound);
    ASSERT_TRUE(ended.has_value()) << c.name << ": " << ended.error().Text();
    EXPECT_EQ(*ended, c.want) << c.name;
    if (l.fd >= 0) {
      EXPECT_EQ(Ended(l.fd, std::chrono::milliseconds(0)), !c.leftAlive) << c.name;
      ::kill(l.pid, SIGKILL);
      ::waitpid(l.pid, nullptr, 0);
      ::close(l.fd);
    }
    if (child >= 0) {
      EXPECT_TRUE(Ended(child, kBound)) << c.name << ": the tool's child still runs";
      ::close(child);
    }
  }
}

TEST(Runner, EndLeftoverFindsNothingForAnUnknownOrEndedTool) {
  EXPECT_EQ(EndLeftover(ToolProcess{}, kBound, kBound).value(), LeftoverEnd::kGone);
  // A pid without its start time could be anyone's: it is left alone, and so is its group.
  {
    testing::TempDir dir;
    Leftover l = SpawnLeftover(dir, ":", true);
    ASSERT_GE(l.fd, 0);
    EXPECT_EQ(EndLeftover(ToolProcess{l.pid, 0}, kBound, kBound).value(), LeftoverEnd::kGone);
    EXPECT_FALSE(Ended(l.fd, std::chrono::milliseconds(0)));
    ::kill(l.pid, SIGKILL);
    ::waitpid(l.pid, nullptr, 0);
    ::close(l.fd);
  }
  // An ended child not yet reaped: nothing runs.
  Command cmd;
  cmd.argv = {"/bin/true"};
  ToolProcess ran;
  cmd.started = [&](const ToolProcess& tool) { ran = tool; };
  ASSERT_TRUE(process::Run(std::stop_token(), cmd).has_value());
  EXPECT_EQ(EndLeftover(ran, kBound, kBound).value(), LeftoverEnd::kGone);
  const char* argv[] = {"/bin/true", nullptr};
  pid_t zombie = -1;
  ASSERT_EQ(posix_spawn(&zombie, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const int fd = PidFd(zombie);
  ASSERT_TRUE(Ended(fd, kBound));
  const std::optional<ProcessStat> stat = ReadProcessStat(zombie);
  ASSERT_TRUE(stat.has_value());
  EXPECT_TRUE(stat->exited);
  EXPECT_EQ(EndLeftover(ToolProcess{zombie, stat->startTime}, kBound, kBound).value(), LeftoverEnd::kGone);
  ::waitpid(zombie, nullptr, 0);
  ::close(fd);
  EXPECT_FALSE(ReadProcessStat(zombie).has_value());
}

// A name with blanks and parentheses does not shift the fields after it.
TEST(Runner, ProcessStatReadsPastAnOddName) {
  testing::TempDir dir;
  const std::string odd = dir / "a) 1 2 (b";
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {odd.c_str(), "300", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, odd.c_str(), nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  const std::optional<ProcessStat> self = ReadProcessStat(::getpid());
  const std::optional<ProcessStat> stat = ReadProcessStat(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->group, pid);
  EXPECT_FALSE(stat->exited);
  EXPECT_GE(stat->startTime, self->startTime);
}

}  // namespace
}  // namespace brimfetch::process
