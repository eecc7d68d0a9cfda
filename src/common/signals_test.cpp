#include "common/signals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "process/execute.h"

namespace brimfetch::common {
namespace {

using namespace std::chrono_literals;

bool WaitStop(const std::stop_token& token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, 30s, [] { return false; });
  return token.stop_requested();
}

bool Blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// The signals go to the whole process, so these run in a fresh process of
// their own, where the capture is made before any other thread exists.
TEST(SignalCaptureDeathTest, FirstSignalStopsAndLaterOnesHaveNoEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 0;
        {
          SignalCapture capture;
          if (capture.SetupError() || capture.Token().stop_requested() || !Blocked(SIGTERM)) std::_Exit(2);
          kill(getpid(), SIGTERM);
          if (!WaitStop(capture.Token())) std::_Exit(3);
          // Neither ends the process, now or when the capture ends.
          kill(getpid(), SIGINT);
          kill(getpid(), SIGTERM);
        }
        if (Blocked(SIGTERM) || Blocked(SIGINT)) code = 4;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalCaptureDeathTest, HangUpCallsTheActionEachTimeAndDoesNotStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mutex mu;
        std::condition_variable cv;
        int hangups = 0;
        int code = 0;
        {
          SignalCapture capture({}, [&] {
            std::lock_guard lock(mu);
            ++hangups;
            cv.notify_all();
          });
          if (capture.SetupError() || !Blocked(SIGHUP)) std::_Exit(2);
          for (int want = 1; want <= 2 && code == 0; ++want) {
            kill(getpid(), SIGHUP);
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 30s, [&] { return hangups >= want; })) code = 3;
          }
          if (capture.Token().stop_requested()) code = 4;
        }
        if (Blocked(SIGHUP)) code = 5;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// Only a capture that was given a hang-up action takes SIGHUP.
TEST(SignalCaptureDeathTest, HangUpWithoutAnActionActsAsUsual) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SignalCapture capture;
        kill(getpid(), SIGHUP);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST(SignalCaptureDeathTest, SignalAfterTheCaptureEndedActsAsUsual) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { SignalCapture capture; }
        kill(getpid(), SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A tool started while the signals are captured must not inherit the block:
// it has to stay stoppable by SIGTERM like any other process. The probe reads
// its mask with builtins only, since the shell blocks every signal while it
// waits for a command of its own.
TEST(SignalCaptureTest, ChildProcessesGetAClearSignalMask) {
  char tmpl[] = "/tmp/brimfetch-signals-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string out = dir + "/status";
  const std::string tool = dir + "/probe";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\n"
           << "while read -r key value; do case $key in SigBlk:|SigIgn:) echo \"$key $value\";; esac;"
           << " done < /proc/$$/status > '" << out << "'\n"
           << "kill -TERM $$\n"
           << "echo survived >> '" << out << "'\n";
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);

  common::Status st;
  {
    common::log::Capture log;
    SignalCapture capture({}, [] {});
    ASSERT_TRUE(Blocked(SIGTERM));
    ASSERT_TRUE(Blocked(SIGHUP));
    process::Task task;
    task.URL = "https://example.com/x";
    task.Tool = tool;
    task.OutputDir = dir;
    st = process::Execute(std::stop_token(), task, common::Env::FromProcess());
  }
  ASSERT_FALSE(st.has_value()) << "the probe should have been ended by its own SIGTERM";
  EXPECT_NE(st.error().Text().find("signal: terminated"), std::string::npos) << st.error().Text();

  std::ifstream in(out);
  std::string line;
  unsigned long long blk = ~0ull, ign = ~0ull;
  bool survived = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, hex;
    fields >> key >> hex;
    if (key == "SigBlk:") blk = std::stoull(hex, nullptr, 16);
    if (key == "SigIgn:") ign = std::stoull(hex, nullptr, 16);
    if (key == "survived") survived = true;
  }
  const unsigned long long stopBits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
  EXPECT_EQ(blk & stopBits, 0u);
  EXPECT_EQ(ign & stopBits, 0u);
  EXPECT_FALSE(survived);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimfetch::common
