// The fixture of the tests of several daemons sharing one queue through a
// real redis-server that the test starts (persisting, on a Unix socket).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "redis_support.h"
#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {

inline constexpr std::chrono::milliseconds kBound = std::chrono::seconds(60);

class ClusterE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (!HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh installs it)";
    tools.Add("fake");
    ASSERT_TRUE(redis.Start()) << ReadFile(dir / "redis/redis.log");
  }

  void TearDown() override {
    for (auto& [name, d] : daemons) {
      d->Signal(SIGKILL);
      d->Wait(kBound);
    }
    daemons.clear();
    WaitForOpenRecords(tools.calls_dir(), kBound);
  }

  std::string sock(const std::string& name) const { return dir / (name + ".sock"); }

  // Starts daemon `name` (its folder, socket and consumer name) with
  // `workers` workers; the fake tool sleeps `sleep` seconds per task.
  // `toolLines` go under `tools:` after the default, `extra` at the top level.
  BackgroundRun& Start(const std::string& name, int workers, const std::string& sleep, const std::string& extra = "",
                       const std::map<std::string, std::string>& env = {}, const std::string& toolLines = "") {
    MakeDirs(dir / (name + "/output"));
    MakeDirs(dir / (name + "/home"));
    RunOptions opts;
    opts.env = BaseEnv(dir / (name + "/home"), tools.bin());
    opts.env["FAKE_SLEEP"] = sleep;
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = dir / name;
    const std::string yaml = "worker:\n    num: " + std::to_string(workers) +
                             "\ntools:\n    default: fake\n" + toolLines + "socket:\n    path: " + sock(name) +
                             "\nqueue:\n    redis: " + (redisURL.empty() ? redis.url() : redisURL) + "\n    consumer: " + name +
                             "\n    reclaim_after: 2s\n" + extra;
    WriteFile(dir / (name + "/config.yaml"), yaml);
    auto d = std::make_unique<BackgroundRun>(
        std::vector<std::string>{"daemon", "--config", dir / (name + "/config.yaml")}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock(name), kBound)) << d->Err();
    BackgroundRun& ref = *d;
    daemons[name] = std::move(d);
    return ref;
  }

  // Stops a daemon gracefully: what it holds runs first.
  void Stop(const std::string& name) {
    daemons[name]->Signal(SIGTERM);
    EXPECT_TRUE(daemons[name]->Wait(kBound).has_value());
    daemons.erase(name);
  }

  // Posts one submission: the status line and the body.
  std::pair<std::string, std::string> Submit(const std::string& name, const std::string& body) {
    auto raw = Exchange(sock(name), Request("POST", "/submit", body), kBound);
    if (!raw) return {"", ""};
    auto a = ParseAnswer(*raw);
    if (!a) return {"", ""};
    return {a->statusLine, a->body};
  }

  std::string SubmitList(const std::string& name, int from, int to) {
    std::string urls;
    for (int i = from; i < to; ++i) urls += "https://c.example/" + std::to_string(i) + "\n";
    const std::string file = dir / ("urls-" + std::to_string(from) + ".txt");
    WriteFile(file, urls);
    return Submit(name, "{\"file\":\"" + file + "\"}").second;
  }

  // Finished calls: URL -> folders of the daemons that ran it.
  std::map<std::string, std::vector<std::string>> Runs() const {
    std::map<std::string, std::vector<std::string>> runs;
    for (const Call& c : tools.Calls()) {
      runs[c.args.back()].push_back(std::filesystem::path(c.cwd).parent_path().filename().string());
    }
    return runs;
  }

  bool WaitForCalls(size_t n) {
    return WaitInDir(tools.calls_dir(), [&] { return tools.Calls().size() >= n; }, kBound);
  }

  // A fake tool has started in the folder of daemon `name`.
  bool WaitForStart(size_t n) {
    return WaitInDir(
        tools.calls_dir(),
        [&] {
          size_t open = 0;
          for (const auto& e : std::filesystem::directory_iterator(tools.calls_dir())) open += e.path().extension() == ".tmp";
          return open >= n;
        },
        kBound);
  }

  TempDir dir;
  FakeTools tools{dir.path()};
  // The queue.redis the daemons Start gets; empty: the server's own.
  std::string redisURL;
  RedisServer redis{[this] {
    MakeDirs(dir / "redis");
    return dir / "redis";
  }(), true};
  std::map<std::string, std::unique_ptr<BackgroundRun>> daemons;
};

}  // namespace brimfetch::testing
