// Tools and a daemon's death, end to end: the real daemon with a tool that
// starts a process of its own and holds a lock while it runs, so a second
// copy running beside the first leaves a mark.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kBound = 60s;

// Field 22 of /proc/PID/stat, the start time; 0 when unreadable.
int64_t StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoll(field);
  }
  return 0;
}

// A pidfd that tells when a process has ended.
class Watch {
 public:
  explicit Watch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool Ended(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  int fd_;
};

class LingeringToolsE2E : public ::testing::Test {
 protected:
  // One run of the tool: its pid and that of the process it started.
  struct Run {
    pid_t tool = -1;
    pid_t child = -1;
  };

  LingeringToolsE2E() : sock(dir / "d.sock"), db(dir / "home/.local/state/brimfetch/queue.db") {
    MakeDirs(dir / "bin");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    MakeDirs(dir / "runs");
    // A copy that starts while another holds its URL's lock marks the
    // overlap; the started process inherits the lock, so it counts as a copy
    // too. With WAIT_JOURNAL set, a run is announced only once the journal
    // holds its pid, which the daemon writes just after the start.
    WriteFile(dir / "bin/lingering",
              "#!/bin/sh\n"
              "d=" + dir.path() + "\n"
              "exec 9>>\"$d/lock.$(printf %s \"$1\" | tr -c a-z0-9 _)\"\n"
              "flock -n 9 || : > \"$d/overlap.$$\"\n"
              "sleep 300 &\n"
              "i=0\n"
              "while [ -n \"$WAIT_JOURNAL\" ] && [ $i -lt 3000 ] &&\n"
              "      [ \"$(sqlite3 \"$WAIT_JOURNAL\" \"SELECT count(*) FROM tasks WHERE tool_pid = $$\")\" != 1 ]; do\n"
              "  sleep 0.02; i=$((i + 1))\n"
              "done\n"
              "echo $! > \"$d/runs/$$.tmp\"\n"
              "mv \"$d/runs/$$.tmp\" \"$d/runs/$$\"\n"
              "wait\n",
              0755);
    opts.env = BaseEnv(dir / "home", dir / "bin");
    opts.cwd = dir.path();
  }

  std::unique_ptr<BackgroundRun> Start() {
    // The per-user default file, whose journal is queue.db.
    const std::string cfgFile = dir / "home/.config/brimfetch/config.yaml";
    MakeDirs(dir / "home/.config/brimfetch");
    WriteFile(cfgFile, "worker:\n    num: 2\ntools:\n    default: lingering\nsocket:\n    path: " + sock + "\n");
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", cfgFile}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  bool Submit(const std::string& url) {
    WriteFile(dir / "urls.txt", url + "\n");
    auto raw = Exchange(sock, Request("POST", "/submit", "{\"file\":\"" + (dir / "urls.txt") + "\"}"), kBound);
    return raw && ParseAnswer(*raw) && ParseAnswer(*raw)->statusLine == "HTTP/1.1 200 OK";
  }

  // Every run of the tool so far.
  std::vector<Run> Runs() const {
    std::vector<Run> runs;
    for (const auto& e : std::filesystem::directory_iterator(dir / "runs")) {
      if (e.path().extension() == ".tmp") continue;
      runs.push_back({static_cast<pid_t>(std::stoi(e.path().filename().string())),
                      static_cast<pid_t>(std::stoi(ReadFile(e.path())))});
    }
    return runs;
  }

  bool WaitForRuns(size_t n) {
    return WaitInDir(dir / "runs", [&] { return Runs().size() >= n; }, kBound);
  }

  // Ends a run's child, and so the run: the tool waits for nothing else.
  static void Finish(const Run& run) {
    Watch tool(run.tool);
    ::kill(run.child, SIGKILL);
    EXPECT_TRUE(tool.Ended(kBound)) << run.tool;
  }

  std::vector<std::string> Overlaps() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("overlap.", 0) == 0) found.push_back(e.path().filename());
    }
    return found;
  }

  // Starts the tool as a previous run would have, outside any daemon: in a
  // process group of its own, and without a death signal.
  pid_t SpawnTool(const std::string& url) {
    const std::string tool = dir / "bin/lingering";
    const char* argv[] = {tool.c_str(), url.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
  }

  TempDir dir;
  RunOptions opts;
  const std::string sock;
  const std::string db;
};

TEST_F(LingeringToolsE2E, KilledDaemonTakesItsToolWithItAndTheRestartEndsWhatTheToolStarted) {
  opts.env["WAIT_JOURNAL"] = db;
  auto first = Start();
  ASSERT_TRUE(Submit("https://l.example/1"));
  ASSERT_TRUE(WaitForRuns(1));
  const Run run = Runs()[0];
  Watch tool(run.tool), child(run.child);
  ASSERT_TRUE(tool.valid());
  ASSERT_TRUE(child.valid());
  // The journal knows the tool's process while it runs.
  EXPECT_EQ(Query(db, "SELECT tool_pid, tool_start FROM tasks;"),
            std::vector<std::string>{std::to_string(run.tool) + "|" + std::to_string(StartTimeOf(run.tool))});

  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(kBound).has_value());
  EXPECT_TRUE(tool.Ended(kBound)) << "the tool outlived the daemon";

  // The process the tool started was in the tool's group: the restart ends
  // it before the task runs again.
  auto second = Start();
  EXPECT_TRUE(child.Ended(kBound)) << "the tool's child outlived the restart";
  ASSERT_TRUE(WaitForRuns(2));
  EXPECT_THAT(second->Err(), HasSubstr("ended the tool a previous run left running rather than wait for it; the task "
                                       "runs again url=https://l.example/1 tool=lingering pid=" +
                                       std::to_string(run.tool)));
  EXPECT_TRUE(Overlaps().empty());

  // The rerun ends once what it started has: the task is done.
  std::vector<Run> runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  Finish(runs[0].tool == run.tool ? runs[1] : runs[0]);
  ASSERT_TRUE(second->WaitForErrLine("Finished https://l.example/1", kBound)) << second->Err();
  StopCleanly(*second, kBound);
  EXPECT_EQ(Query(db, "SELECT count(*) FROM tasks;"), std::vector<std::string>{"0"});
}

TEST_F(LingeringToolsE2E, RestartEndsAToolLeftRunningBeforeItsTaskRunsAgainAndSparesAReusedPid) {
  // A journal of the current layout, then rows as a crashed run leaves them:
  // one whose tool still runs, one whose pid now belongs to another process.
  auto first = Start();
  StopCleanly(*first, kBound);
  const pid_t left = SpawnTool("https://l.example/left");
  ASSERT_GT(left, 0);
  Watch leftTool(left);
  ASSERT_TRUE(WaitForRuns(1));
  const Run leftRun = Runs()[0];
  Watch leftChild(leftRun.child);
  pid_t other = -1;
  {
    const char* argv[] = {"/bin/sleep", "300", nullptr};
    ASSERT_EQ(posix_spawn(&other, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  Watch otherWatch(other);
  // Ended whatever the test's outcome: a leftover would hold the test's output open.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reapOther{other}, reapLeft{left};
  const std::string row = "INSERT INTO tasks(url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, "
                          "attempts, state, arg_list, tool_pid, tool_start) VALUES('{url}', 'lingering', '', './output', "
                          "'', 0, 0, 'uid 0', 1, 1, 1, '', {pid}, {start});";
  auto rowFor = [&](const std::string& url, pid_t pid, int64_t start) {
    std::string sql = row;
    sql.replace(sql.find("{url}"), 5, url);
    sql.replace(sql.find("{pid}"), 5, std::to_string(pid));
    sql.replace(sql.find("{start}"), 7, std::to_string(start));
    return sql;
  };
  ASSERT_EQ(Query(db, rowFor("https://l.example/left", left, StartTimeOf(left)) +
                          rowFor("https://l.example/reused", other, StartTimeOf(other) + 1)),
            std::vector<std::string>{});

  auto second = Start();
  EXPECT_TRUE(leftTool.Ended(kBound));
  EXPECT_TRUE(leftChild.Ended(kBound));
  ASSERT_TRUE(WaitForRuns(3));
  EXPECT_THAT(second->Err(), HasSubstr("ended the tool a previous run left running rather than wait for it; the task "
                                       "runs again url=https://l.example/left tool=lingering pid=" +
                                       std::to_string(left)));
  EXPECT_EQ(second->ErrCount("ended the tool a previous run left running"), 1u) << second->Err();
  EXPECT_THAT(second->Err(), HasSubstr("signal=SIGTERM"));
  EXPECT_TRUE(Overlaps().empty());
  // The process that only shares a pid with a journal row runs on.
  EXPECT_FALSE(otherWatch.Ended(0ms));
  for (const Run& r : Runs()) {
    if (r.tool != left) Finish(r);
  }
  ASSERT_TRUE(second->WaitErr("Finished https://l.example/", 2, kBound)) << second->Err();
  StopCleanly(*second, kBound);
  EXPECT_EQ(Query(db, "SELECT count(*) FROM tasks;"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace brimfetch::testing
