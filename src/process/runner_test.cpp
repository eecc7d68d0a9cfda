#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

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

}  // namespace
}  // namespace brimfetch::process
