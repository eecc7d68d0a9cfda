// The daemon command end to end: the real binary in the background with a
// temporary configuration, fake tools that record their calls, and signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::milliseconds kBound = 60s;

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class DaemonCommand : public ::testing::Test {
 protected:
  DaemonCommand() : tools(dir.path()) {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  std::unique_ptr<BackgroundRun> StartDaemon(const std::string& yaml) {
    WriteFile(dir / "config.yaml", yaml);
    return std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"},
                                           opts);
  }

  // Finished calls per URL (the tool's last argument).
  std::map<std::string, int> CallsPerUrl() const {
    std::map<std::string, int> n;
    for (const Call& c : tools.Calls()) {
      if (!c.args.empty()) ++n[c.args.back()];
    }
    return n;
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
};

TEST_F(DaemonCommand, RunsScheduledJobsRepeatedlyAndSkipsARefusedSchedule) {
  WriteFile(dir / "urls.txt", "https://a.example/1\nhttps://a.example/2\n");
  auto daemon = StartDaemon("worker:\n    num: 2\n"
                            "tools:\n    default: no-such-tool\n"
                            "socket:\n    path: " + (dir / "d.sock") + "\n"
                            "jobs:\n"
                            "    - occurrence: \"@every 1s\"\n"
                            "      input:\n          file: " + (dir / "urls.txt") + "\n"
                            "      output:\n          folder: " + (dir / "out") + "\n"
                            "      download:\n          tool: fake\n"
                            "    - occurrence: \"0 9 * * 7\"\n"
                            "      input:\n          url: https://c.example/never\n");

  const bool ranTwice = WaitInDir(tools.calls_dir(), [&] {
    auto n = CallsPerUrl();
    return n["https://a.example/1"] >= 2 && n["https://a.example/2"] >= 2;
  }, kBound);
  EXPECT_TRUE(ranTwice) << daemon->Err();
  for (const Call& c : tools.Calls()) EXPECT_EQ(c.cwd, dir / "out");

  daemon->Signal(SIGTERM);
  auto r = daemon->Wait(kBound);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_THAT(LinesWith(r->err, "invalid schedule"),
              ElementsAre(HasSubstr("ERRO invalid schedule \"0 9 * * 7\" for job 1: "
                                    "end of range (7) above maximum (6): 7")));
  EXPECT_THAT(r->err, HasSubstr("INFO daemon stopped"));
  EXPECT_EQ(CallsPerUrl().count("https://c.example/never"), 0u);
}

TEST_F(DaemonCommand, StopSignalRunsQueuedAndRunningDownloadsToTheirEnd) {
  std::vector<std::string> urls;
  std::string list;
  for (int i = 1; i <= 4; ++i) {
    urls.push_back("https://a.example/" + std::to_string(i));
    list += urls.back() + "\n";
  }
  WriteFile(dir / "urls.txt", list);
  opts.env["FAKE_SLEEP"] = "1";
  auto daemon = StartDaemon("worker:\n    num: 1\n"
                            "socket:\n    path: " + (dir / "d.sock") + "\n"
                            "jobs:\n"
                            "    - interval: 1s\n"
                            "      input:\n          file: " + (dir / "urls.txt") + "\n"
                            "      output:\n          folder: " + (dir / "out") + "\n"
                            "      download:\n          tool: fake\n");

  // The first download runs (its record appears when it starts) and the
  // other three wait in the queue.
  ASSERT_TRUE(WaitForEntry(tools.calls_dir(), kBound)) << daemon->Err();
  daemon->Signal(SIGTERM);
  // A second stop signal while the queue drains changes nothing.
  ASSERT_TRUE(WaitInDir(tools.calls_dir(), [&] { return Entries(tools.calls_dir()) >= 2; }, kBound));
  daemon->Signal(SIGINT);

  auto r = daemon->Wait(kBound);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 0) << r->err;
  const auto stopped = daemon->ErrLineTime("INFO daemon stopped");
  ASSERT_TRUE(stopped.has_value()) << r->err;

  const std::vector<Call> calls = tools.Calls();
  ASSERT_GE(calls.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].args.back(), urls[i]);
  for (const Call& c : calls) EXPECT_LT(c.end, *stopped) << c.args.back();
  // A record keeps its temporary name if its tool was cut short.
  for (const auto& entry : std::filesystem::directory_iterator(tools.calls_dir())) {
    EXPECT_EQ(entry.path().extension(), ".rec") << entry.path();
  }
  EXPECT_THAT(r->err, Not(HasSubstr("dropped task")));
  // Each download says that it finished, with its tool and time, as in a run.
  for (const std::string& url : urls) {
    EXPECT_THAT(r->err, ContainsRegex("INFO Finished " + url + " tool=fake took=[0-9]+\\.[0-9]s\n")) << url;
  }
}

// A task's time limit in the daemon: its hung tool and the child it started
// are ended and the task fails with the limit as its reason; a stop that
// comes while such a tool runs drains as ever, and the limit ends the wait.
class DaemonTimeLimit : public DaemonCommand {
 protected:
  DaemonTimeLimit() { WriteFile(tools.bin() + "/hung", "#!/bin/sh\n" + HungToolBody(dir / "child"), 0755); }

  std::unique_ptr<BackgroundRun> Start(const std::string& timeout) {
    auto d = StartDaemon("worker:\n    num: 1\nsocket:\n    path: " + (dir / "d.sock") +
                         "\nstate:\n    dir: " + (dir / "state") +
                         "\ntools:\n    default: fake\n    map:\n        - domain: slow.example\n"
                         "          tool: hung\n          timeout: " + timeout + "\n");
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket ", kBound)) << d->Err();
    auto r = RunBrimfetch({"submit", "--config", dir / "config.yaml", "-o", dir / "out", "https://slow.example/v"},
                          opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return d;
  }

  static std::string Ended(const std::string& limit) {
    return "ERRO error processing https://slow.example/v: timed out after " + limit +
           " tool=hung took=[0-9.]+s reason=\"timed out after " + limit + "\"\n";
  }

  // The child the hung tool started has ended.
  void ExpectChildEnded() {
    ASSERT_TRUE(FileExists(dir / "child"));
    EXPECT_TRUE(ProcessEnds(std::stoi(ReadFile(dir / "child")), kBound));
  }
};

TEST_F(DaemonTimeLimit, HungToolAndItsChildAreEndedAtTheLimit) {
  auto d = Start("1s");
  ASSERT_TRUE(d->WaitForErrLine("timed out after 1s", kBound)) << d->Err();
  EXPECT_THAT(d->Err(), ContainsRegex(Ended("1s")));
  ExpectChildEnded();
  StopCleanly(*d, kBound);
}

TEST_F(DaemonTimeLimit, StopWaitsForAHungToolUntilItsLimitEndsIt) {
  auto d = Start("2s");
  ASSERT_TRUE(WaitInDir(dir.path(), [&] { return FileExists(dir / "child"); }, kBound)) << d->Err();
  d->Signal(SIGTERM);
  auto r = d->Wait(kBound);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop\n" << d->Err();
  EXPECT_EQ(r->status, 0) << r->err;
  // The drain let the tool run on: the limit, not the stop, ended it.
  EXPECT_THAT(r->err, ContainsRegex(Ended("2s")));
  EXPECT_THAT(r->err, HasSubstr("INFO daemon stopped"));
  ExpectChildEnded();
}

}  // namespace
}  // namespace brimfetch::testing
