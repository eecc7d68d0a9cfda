// The daemon under a service manager: its state reports arrive on the
// manager's datagram socket in order around start, a reload and a stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::chrono::milliseconds kBound = 30s;

TEST(ServiceNotification, ReadyOnceListeningReloadingAroundAHangUpStoppingOnTerm) {
  TempDir dir;
  MakeDirs(dir / "home");
  DatagramSink manager(dir / "notify.sock");
  ASSERT_TRUE(manager.ok());
  const std::string socket = dir / "d.sock";
  // A name the watcher ignores, so only the signal reloads.
  const std::string config = dir / "service.yaml";
  auto yaml = [&](int workers) {
    return "worker:\n    num: " + std::to_string(workers) + "\nsocket:\n    path: " + socket +
           "\ntools:\n    default: fake\n";
  };
  WriteFile(config, yaml(1));
  RunOptions opts;
  opts.env = BaseEnv(dir / "home", dir / "bin");
  opts.env["NOTIFY_SOCKET"] = dir / "notify.sock";
  opts.cwd = dir.path();
  BackgroundRun daemon({"daemon", "--config", config}, opts);

  ASSERT_EQ(manager.Next(kBound), "READY=1") << daemon.Err();
  // Ready means a client is served at once.
  std::optional<std::string> health = Exchange(socket, Request("GET", "/health"), kBound);
  ASSERT_TRUE(health.has_value()) << daemon.Err();
  EXPECT_THAT(*health, HasSubstr("200 OK"));

  WriteFile(config, yaml(2));
  daemon.Signal(SIGHUP);
  std::optional<std::string> reloading = manager.Next(kBound);
  ASSERT_TRUE(reloading.has_value()) << daemon.Err();
  EXPECT_THAT(*reloading, MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"));
  EXPECT_EQ(manager.Next(kBound), "READY=1");
  EXPECT_TRUE(daemon.WaitErr("INFO reloaded config.yaml", 1, kBound)) << daemon.Err();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(kBound), "STOPPING=1");
  std::optional<RunResult> r = daemon.Wait(kBound);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0) << r->err;
  // The process has ended: anything it sent is queued by now.
  EXPECT_EQ(manager.Next(0ms), std::nullopt);
}

}  // namespace
}  // namespace brimfetch::testing
