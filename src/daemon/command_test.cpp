/*
 * Runs the daemon command end to end in death-test children and judges it by exit code and stderr.
 * Each child writes a configuration into its own temporary folder, calls RunDaemonCommand, removes
 * the folder and leaves with 0 if the outcome held, else 1.
 */
#include "daemon/command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace brimfetch::daemon {
namespace {

std::string TempDir() {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/brimfetch-command-XXXXXX";
  // 10 differs from the 0 both cases expect, so a missing folder fails them.
  if (mkdtemp(tmpl) == nullptr) std::_Exit(10);
  return tmpl;
}

// Each case runs in a fresh process: the command takes the process's signals.
TEST(DaemonCommandDeathTest, SignalStopsTheDaemonWhichThenReportsItStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is sought in the child's stderr; that line is logged only after Run has returned
  // without error.
  EXPECT_EXIT(
      {
        const std::string dir = TempDir();
        std::ofstream(dir + "/config.yaml") << "worker:\n  num: 1\n"
                                               "tools:\n  default: fake-tool\n"
                                               "socket:\n  path: " << dir << "/d.sock\n";
        // The signal waits, blocked, until the command's capture takes it.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        kill(getpid(), SIGTERM);
        common::Status st = RunDaemonCommand({dir + "/config.yaml", true}, common::Env{});
        std::filesystem::remove_all(dir);
        std::_Exit(st ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "INFO daemon stopped");
}

TEST(DaemonCommandDeathTest, ConfigurationErrorIsReturnedAndNothingRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The unclosed bracket fails the load before a daemon is made. The empty pattern accepts any
  // stderr, so the child itself searches the captured log.
  EXPECT_EXIT(
      {
        const std::string dir = TempDir();
        std::ofstream(dir + "/config.yaml") << "worker: [\n";
        common::log::Capture log;
        common::Status st = RunDaemonCommand({dir + "/config.yaml", false}, common::Env{});
        const bool stopped = log.Text().find("daemon stopped") != std::string::npos;
        std::filesystem::remove_all(dir);
        std::_Exit(!st && !stopped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimfetch::daemon
