// Seeing and steering a running daemon: named jobs run by hand and what
// became of their tasks, a stop that keeps the queue, and the progress of
// running tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Bounds each single wait, not a whole test, so it only decides how long a failure takes to show.
constexpr std::chrono::milliseconds kBound = 30s;

// Counts the direct entries of `dir` by walking an iterator to the end. The directory must exist,
// because the iterator's constructor throws otherwise.
size_t Count(const std::string& dir) {
  auto it = std::filesystem::directory_iterator(dir);
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// Fixture with one temporary folder for the config, socket, tools and their traces. Tool scripts
// leave a marker in `started` when they begin and a line in ran.txt when they end, and the tests
// learn from these two what the daemon really ran.
class DaemonControl : public ::testing::Test {
 protected:
  DaemonControl() : sock(dir / "d.sock") {
    for (const char* d : {"bin", "home", "output", "started"}) MakeDirs(dir / d);
    opts.env = BaseEnv(dir / "home", dir / "bin");
    opts.cwd = dir.path();
  }

  // A tool that notes its start, runs `body`, holds until the test releases
  // it (with `hold`), appends its URL to ran.txt and exits with `status`.
  void Tool(const std::string& name, int status, bool hold, const std::string& body = "") {
    // The marker is written after `body`, so once WaitStarted sees it, whatever `body` writes is
    // already there. The shell's process id keeps the markers of several runs of one tool apart.
    std::string script = "#!/bin/sh\n" + body + ": > '" + (dir / "started") + "/" + name + "-'$$\n";
    // The release file is never consumed: after one Release, later runs of a holding tool pass
    // straight through until a test removes the file.
    if (hold) script += "while [ ! -e '" + (dir / "release") + "' ]; do sleep 0.02; done\n";
    // The URL is noted only after the hold, so ran.txt lists runs in the order they ended, and a
    // held run is not in it yet.
    script += "echo \"$1\" >> '" + (dir / "ran.txt") + "'\nexit " + std::to_string(status) + "\n";
    WriteFile(dir / ("bin/" + name), script, 0755);
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& body) {
    // The socket section is added here, so `body` must end with a newline and must not hold a
    // socket section of its own.
    WriteFile(dir / "config.yaml", body + "socket:\n    path: " + sock + "\n");
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  // Passes the daemon's own config file, which leads the command to the same socket. The file must
  // have been written first, as Start does.
  RunResult Cli(std::vector<std::string> args) {
    args.push_back("--config");
    args.push_back(dir / "config.yaml");
    return RunBrimfetch(args, opts);
  }

  // Counts all starts since the folder was last emptied, not the tools running now.
  bool WaitStarted(size_t n) {
    return WaitInDir(dir / "started", [&] { return Count(dir / "started") >= n; }, kBound);
  }
  void Release() { WriteFile(dir / "release", ""); }
  // Without ran.txt no tool has reached its end, which is an empty list and not an error.
  std::vector<std::string> Ran() { return FileExists(dir / "ran.txt") ? LinesWith(ReadFile(dir / "ran.txt"), "") : std::vector<std::string>{}; }

  // Must stay declared before `sock`, whose initializer uses it: members are initialized in the
  // order of declaration.
  TempDir dir;
  RunOptions opts;
  const std::string sock;
};

TEST_F(DaemonControl, ANamedJobRunsNowAndItsTasksOutcomesAreListed) {
  Tool("okay", 0, false);
  Tool("broken", 3, false);
  // Two URLs and one line that is none: the run reports url_error yet queues 2, and the three
  // lines later show up as done 1, failed 1 and skipped 1.
  WriteFile(dir / "list.txt", "https://ok.example/1\nhttps://bad.example/1\nnot a url\n");
  auto daemon = Start("worker:\n    num: 1\n"
                      "tools:\n    default: okay\n    map:\n        - domain: bad.example\n          tool: broken\n"
                      "jobs:\n"
                      "    - name: nightly\n      interval: 1h\n      input:\n          file: " + (dir / "list.txt") + "\n"
                      "    - input:\n          url: https://ok.example/unscheduled\n");

  auto listed = Cli({"jobs"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("JOB      SCHEDULE"));
  EXPECT_THAT(listed.out, ContainsRegex("\nnightly +@every 1h +[0-9T:Z-]+ +- +- +-\n"));
  EXPECT_THAT(listed.out, ContainsRegex("\n1 +- +- +- +- +-\n"));

  auto ran = Cli({"jobs", "run", "nightly"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "ran job nightly: url_error, queued 2 url(s)\n");
  // `jobs run` answers once the tasks are queued. Both ends are awaited here, or the counts below
  // could still show tasks as queued or running.
  ASSERT_TRUE(daemon->WaitForErrLine("Finished https://ok.example/1", kBound)) << daemon->Err();
  ASSERT_TRUE(daemon->WaitForErrLine("error processing https://bad.example/1", kBound)) << daemon->Err();
  EXPECT_THAT(daemon->Err(), HasSubstr("INFO running job now job=nightly"));

  auto json = Cli({"jobs", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json doc = Json::parse(json.out);
  ASSERT_EQ(doc["jobs"].size(), 2u);
  const Json& nightly = doc["jobs"][0];
  EXPECT_EQ(nightly["name"], "nightly");
  EXPECT_EQ(nightly["schedule"], "@every 1h");
  EXPECT_TRUE(nightly["last"].is_string());
  EXPECT_EQ(nightly["last_outcome"], "url_error");
  EXPECT_EQ(nightly["last_tasks"], Json::parse(R"({"queued":0,"running":0,"done":1,"failed":1,"skipped":1})"));
  // A job without a name or a schedule answers to its index.
  EXPECT_TRUE(doc["jobs"][1]["name"].is_null());
  EXPECT_TRUE(doc["jobs"][1]["schedule"].is_null());
  auto byIndex = Cli({"jobs", "run", "1"});
  EXPECT_EQ(byIndex.out, "ran job 1: ok, queued 1 url(s)\n") << byIndex.err;

  auto missing = Cli({"jobs", "run", "weekly"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("daemon returned 404 Not Found: no job named \"weekly\""));
  auto typo = Cli({"jobs", "rnu", "nightly"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_THAT(typo.err, HasSubstr("unknown jobs command \"rnu\""));
  // The task of job 1 was only queued above, so the daemon is stopped before ran.txt is read. With
  // one worker the order of the runs is fixed.
  StopCleanly(*daemon, kBound);
  EXPECT_THAT(Ran(), ElementsAre("https://ok.example/1", "https://bad.example/1", "https://ok.example/unscheduled"));
}

TEST_F(DaemonControl, OtherAccountsMayNeitherListNorRunJobs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  // The other user must be able to enter the folder to read the config and reach the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Tool("okay", 0, false);
  // The socket lets nobody in, so the refusal below comes from the jobs requests themselves. The
  // job has no schedule, so a run could only come from the refused command.
  WriteFile(dir / "config.yaml", "tools:\n    default: okay\njobs:\n    - name: nightly\n      input:\n          url: https://ok.example/1\n"
                                 "socket:\n    path: " + sock + "\n    allow:\n        users: [nobody]\n");
  auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
  ASSERT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
  RunOptions nobody = opts;
  nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"jobs"}, {"jobs", "run", "nightly"}}) {
    std::vector<std::string> all = args;
    all.push_back("--config");
    all.push_back(dir / "config.yaml");
    auto r = RunBrimfetch(all, nobody);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("daemon returned 403 Forbidden: forbidden: only the daemon's own account and root may"));
  }
  StopCleanly(*d, kBound);
  EXPECT_TRUE(Ran().empty());
}

// Fixture for stopping a daemon at a known point: one task running and held, two waiting behind
// it.
class StopKeepsQueue : public DaemonControl {
 protected:
  // Three URLs, one worker: one runs and holds, two wait.
  std::unique_ptr<BackgroundRun> StartHeld(const std::string& extra) {
    Tool("gate", 0, true);
    WriteFile(dir / "list.txt", "https://g.example/1\nhttps://g.example/2\nhttps://g.example/3\n");
    auto d = Start("worker:\n    num: 1\ntools:\n    default: gate\n" + extra);
    auto r = Cli({"submit", "-f", dir / "list.txt"});
    EXPECT_EQ(r.out, "queued 3 url(s)\n") << r.err;
    EXPECT_TRUE(WaitStarted(1)) << d->Err();
    return d;
  }

  // Stops the daemon while its first tool holds, then lets that tool end.
  RunResult StopWhileHeld(BackgroundRun& d, const std::string& drain) {
    // The order matters: releasing the tool before the stop is logged could let the worker take
    // the next task, and the count of 1 running and 2 queued would no longer hold.
    d.Signal(SIGTERM);
    EXPECT_TRUE(d.WaitForErrLine("INFO stopping: 1 running, 2 queued drain=" + drain, kBound)) << d.Err();
    Release();
    auto done = d.Wait(kBound);
    EXPECT_TRUE(done.has_value());
    return done.value_or(RunResult{});
  }
};

TEST_F(StopKeepsQueue, DrainRunningKeepsQueuedTasksForTheNextStart) {
  auto daemon = StartHeld("shutdown:\n    drain: running\n");
  RunResult first = StopWhileHeld(*daemon, "running");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(Ran(), ElementsAre("https://g.example/1"));
  EXPECT_THAT(first.err, HasSubstr("INFO left 2 queued task(s) in the journal for the next start"));
  EXPECT_THAT(first.err, Not(HasSubstr("dropped task")));

  // The next start runs them, in their order.
  auto again = Start(ReadFile(dir / "config.yaml").substr(0, ReadFile(dir / "config.yaml").find("socket:")));
  // The release file is still there, so the gate no longer holds. One worker takes the tasks in
  // order, so the end of the third implies the other two.
  ASSERT_TRUE(again->WaitForErrLine("Finished https://g.example/3", kBound)) << again->Err();
  StopCleanly(*again, kBound);
  EXPECT_THAT(Ran(), ElementsAre("https://g.example/1", "https://g.example/2", "https://g.example/3"));
}

TEST_F(StopKeepsQueue, DrainAllRunsEverythingAndWithoutAJournalRunningDrops) {
  auto daemon = StartHeld("");
  RunResult all = StopWhileHeld(*daemon, "all");
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(Ran(), ElementsAre("https://g.example/1", "https://g.example/2", "https://g.example/3"));

  // Resets the traces for a second round: the old release file would let the gate through, and an
  // old marker would satisfy WaitStarted at once.
  std::filesystem::remove(dir / "release");
  std::filesystem::remove(dir / "ran.txt");
  std::filesystem::remove_all(dir / "started");
  MakeDirs(dir / "started");
  daemon = StartHeld("journal: off\nshutdown:\n    drain: running\n");
  RunResult dropped = StopWhileHeld(*daemon, "running");
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_THAT(Ran(), ElementsAre("https://g.example/1"));
  EXPECT_EQ(LinesWith(dropped.err, "WARN dropped task during shutdown").size(), 2u) << dropped.err;
}

TEST_F(DaemonControl, StatusShowsWhatARunningToolIsDoing) {
  // A file there before the task counts whole once the tool changes it.
  WriteFile(dir / "output/old.bin", "12345");
  // The 10 bytes of part.bin and the 5 + 3 of old.bin make the 18 expected below. The progress
  // line ends in a carriage return, without a newline.
  Tool("writer", 0, true,
       "printf 'abcdefghij' > part.bin\nprintf 'xyz' >> old.bin\necho 'noise' >&2\nprintf '[download]  42.0%%\\r' >&2\n");
  auto daemon = Start("worker:\n    num: 1\ntools:\n    default: writer\n");
  auto r = Cli({"submit", "https://w.example/1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitStarted(1)) << daemon->Err();

  // The daemon reads the tool's standard error on its own time: ask until
  // the line has arrived, within the bound.
  Json running;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = Cli({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    running = Json::parse(status.out)["running"];
    if (running.size() == 1 && running[0]["last_line"] == "[download]  42.0%") break;
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends when time runs out, so the size is checked before the first element is
  // used.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["last_line"], "[download]  42.0%");
  EXPECT_EQ(running[0]["bytes_written"], 18);
  EXPECT_GE(running[0]["running_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(running[0]["url"], "https://w.example/1");

  auto human = Cli({"status"});
  EXPECT_THAT(human.out, ContainsRegex("https://w.example/1 +\\./output +[0-9]+s +18 B +\\[download\\]  42\\.0%\n"));
  // The tool holds until released, and a daemon that drains would wait for it.
  Release();
  StopCleanly(*daemon, kBound);
}

}  // namespace
}  // namespace brimfetch::testing
