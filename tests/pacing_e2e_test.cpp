// Pacing end to end through the real daemon: one site's rate spaces its
// starts while another site's tasks run freely, a closed window holds its
// tasks and an open one runs them, and the disk guard holds starts on a
// small tmpfs until space comes back, without a busy loop.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kBound = 60s;

class PacingE2E : public ::testing::Test {
 protected:
  PacingE2E() : tools(dir.path()), sock(dir / "d.sock"), cfgFile(dir / "config.yaml") {
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    MakeDirs(dir / "runs");
    // Notes the start of every run per URL (ns since the epoch).
    WriteFile(tools.bin() + "/stamp",
              "#!/bin/sh\nfor a in \"$@\"; do url=$a; done\n"
              "name=$(echo \"$url\" | tr -c 'a-z0-9\\n' '_')\n"
              "date +%s%N >> '" + (dir / "runs") + "/'$name\nexit 0\n",
              0755);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.env["TZ"] = "UTC";
    opts.cwd = dir.path();
  }

  // `map` goes under tools:, `extra` at the top level.
  std::string Config(const std::string& extra, const std::string& map = "", const std::string& output = "") const {
    return "worker:\n    num: 3\ntools:\n    default: stamp\n" + map + "state:\n    dir: " + (dir / "state") +
           "\nsocket:\n    path: " + sock + "\noutput:\n    folder: " + (output.empty() ? dir / "output" : output) +
           "\n" + extra;
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& yaml) {
    WriteFile(cfgFile, yaml);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", cfgFile}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket ", kBound)) << d->Err();
    return d;
  }

  Json Get(const std::string& target) {
    auto raw = Exchange(sock, Request("GET", target), kBound);
    EXPECT_TRUE(raw.has_value()) << target;
    if (!raw) return {};
    auto a = ParseAnswer(*raw);
    EXPECT_TRUE(a.has_value()) << *raw;
    if (!a) return {};
    return Json::parse(a->body, nullptr, false);
  }

  void Submit(const std::vector<std::string>& urls) {
    std::string text;
    for (const std::string& u : urls) text += u + "\n";
    const std::string file = dir / ("urls-" + std::to_string(++lists_) + ".txt");
    WriteFile(file, text);
    auto r = RunBrimfetch({"submit", "--config", cfgFile, "--file", file}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The first start time of `url`, ns since the epoch; -1 when it never ran.
  int64_t StartOf(const std::string& url) {
    std::string name;
    for (char c : url) name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
    std::ifstream in(dir / ("runs/" + name));
    int64_t t = -1;
    in >> t;
    return t;
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock;
  const std::string cfgFile;
  int lists_ = 0;
};

// Three starts per two seconds, one at a time: the paced site's starts are
// 2/3 s apart, and the other site's tasks, queued behind them,
// start before the paced site's last.
TEST_F(PacingE2E, RateSpacesOneSiteWhileAnotherRunsFreely) {
  auto d = Start(Config("", "    map:\n        - domain: slow.example\n          tool: stamp\n          rate: \"3/2s\"\n"));
  std::vector<std::string> slow, fast;
  for (int i = 0; i < 4; ++i) slow.push_back(fmt::format("https://slow.example/v{}", i));
  for (int i = 0; i < 3; ++i) fast.push_back(fmt::format("https://fast.example/v{}", i));
  std::vector<std::string> all = slow;
  all.insert(all.end(), fast.begin(), fast.end());
  Submit(all);
  ASSERT_TRUE(d->WaitErr("Finished https://", all.size(), kBound)) << d->Err();

  std::vector<int64_t> starts;
  for (const std::string& u : slow) starts.push_back(StartOf(u));
  // The tool notes its start once its shell runs, a little after the
  // daemon started it, so a pair may lose what its first start was late.
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 500'000'000) << "start " << i << " of the paced site came too soon";
  }
  EXPECT_GE(starts.back() - starts.front(), 1'800'000'000) << "three intervals of 2/3 s";
  for (const std::string& u : fast) {
    EXPECT_LT(StartOf(u), starts.back()) << u << " waited behind the paced site";
  }
  Json status = Get("/status");
  ASSERT_TRUE(status["pacing"]["rates"].is_array()) << status.dump();
  ASSERT_EQ(status["pacing"]["rates"].size(), 1u) << status.dump();
  EXPECT_EQ(status["pacing"]["rates"][0]["site"], "slow.example");
  EXPECT_EQ(status["pacing"]["rates"][0]["rate"], "3/2s");
  auto metrics = Exchange(sock, Request("GET", "/metrics"), kBound);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_THAT(*metrics, ::testing::ContainsRegex("brimfetch_task_waits_total\\{reason=\"rate\"\\} [1-9]"));
}

// The hours from `from` to `to` minutes after the current UTC minute, as a window.
std::string WindowFromNow(int from, int to) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int minute = utc.tm_hour * 60 + utc.tm_min;
  auto at = [&](int delta) {
    const int m = ((minute + delta) % 1440 + 1440) % 1440;
    return fmt::format("{:02}:{:02}", m / 60, m % 60);
  };
  return at(from) + "-" + at(to);
}

TEST_F(PacingE2E, ClosedWindowHoldsItsTasksAndAnOpenOneRunsThem) {
  const std::string closed = WindowFromNow(120, 180);
  const std::string open = WindowFromNow(-60, 60);
  auto d = Start(Config("", "    map:\n        - domain: night.example\n          tool: stamp\n          window: \"" +
                                closed + "\"\n        - domain: day.example\n          tool: stamp\n          window: \"" +
                                open + "\"\n"));
  Submit({"https://night.example/a", "https://day.example/b"});
  ASSERT_TRUE(d->WaitErr("Finished https://day.example/b", 1, kBound)) << d->Err();
  // The held task is still queued, counted as waiting for its window.
  Json status = Get("/status");
  EXPECT_EQ(status["pacing"]["waiting"]["window"], 1) << status.dump();
  Json list = Get("/v1/tasks?q=night.example");
  ASSERT_EQ(list["tasks"].size(), 1u) << list.dump();
  EXPECT_EQ(list["tasks"][0]["state"], "queued");
  EXPECT_EQ(StartOf("https://night.example/a"), -1);

  // A stop keeps it for the next start rather than waiting for the window.
  d->Signal(SIGTERM);
  auto ended = d->Wait(kBound);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_THAT(ended->err, HasSubstr("left 1 task(s) that wait for their window or for free space in the journal"));
}

// The voluntary context switches of every thread of `pid`.
int64_t ContextSwitches(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST_F(PacingE2E, DiskGuardHoldsStartsUntilSpaceComesBack) {
  const std::string small = dir / "small";
  MakeDirs(small);
  if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  // 3 MiB of 4 taken: 1 MiB free, below a floor of 2 MiB.
  WriteFile(small + "/filler", std::string(3 << 20, 'x'));
  auto d = Start(Config("min_free: 2MiB\n", "", small));
  Submit({"https://held.example/a", "https://held.example/b"});
  ASSERT_TRUE(d->WaitForErrLine("holding downloads: ", kBound)) << d->Err();
  EXPECT_THAT(d->Err(), HasSubstr("below min_free 2MiB"));

  // Held, the daemon sleeps: a few wake-ups for the rechecks, no busy loop.
  const int64_t before = ContextSwitches(d->pid());
  std::this_thread::sleep_for(3s);
  const int64_t during = ContextSwitches(d->pid()) - before;
  EXPECT_LT(during, 50) << "context switches while holding";
  EXPECT_EQ(StartOf("https://held.example/a"), -1);
  Json status = Get("/status");
  ASSERT_EQ(status["pacing"]["disk_holds"].size(), 1u) << status.dump();

  std::filesystem::remove(small + "/filler");
  ASSERT_TRUE(d->WaitErr("Finished https://held.example/", 2, kBound)) << d->Err();
  const std::string err = d->Err();
  EXPECT_EQ(LinesWith(err, "holding downloads: ").size(), 1u) << err;
  EXPECT_EQ(LinesWith(err, "resuming downloads: ").size(), 1u) << err;
}

}  // namespace
}  // namespace brimfetch::testing
