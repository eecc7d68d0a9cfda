// Threads of the real binary: scheduled firings stay bounded however many
// fall due, worker counts have a maximum, and a thread that cannot be started
// is the command's error rather than an abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::chrono::milliseconds kBound = 120s;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class ThreadsTest : public ::testing::Test {
 protected:
  ThreadsTest() : tools(dir.path()) {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    MakeDirs(dir / "calls");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  // Runs the binary through /bin/sh with the address space limited to
  // `limitKiB`, so that thread stacks run out long before memory does, and
  // kills it after two minutes. Returns the exit status; standard error goes
  // to `err`.
  int RunLimited(const std::string& args, int limitKiB, std::string& err) {
    const std::string cmd = "ulimit -s 8192; ulimit -v " + std::to_string(limitKiB) + "; cd " + dir.path() +
                            " && HOME=" + (dir / "home") + " PATH=" + tools.bin() + ":/usr/bin:/bin exec timeout -s KILL 120 " +
                            BRIMFETCH_BINARY + " " + args + " 2>" + (dir / "limited.err");
    const int status = std::system(cmd.c_str());
    err = ReadFile(dir / "limited.err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
};

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

TEST_F(ThreadsTest, FiringStormKeepsTheDaemonsThreadsBoundedAndAccountsForEveryUrl) {
  constexpr int kJobs = 200;
  constexpr int kUrlsPerJob = 6;  // one round queues more than the queue's 1000
  // A tool that blocks until the gate file exists, so the single worker holds
  // and the queue fills; each call leaves one record.
  WriteFile(tools.bin() + "/gate",
            "#!/bin/sh\n"
            "while [ ! -e " + (dir / "gate") + " ]; do sleep 0.05; done\n"
            // Process numbers come round again; the single worker runs one call at a time.
            "f=" + (dir / "calls") + "/$$; while [ -e \"$f\" ]; do f=\"$f+\"; done; : > \"$f\"\n",
            0755);
  std::string yaml = "worker:\n    num: 1\n"
                     "journal: off\n"  // memory only: refused URLs are reported, not kept
                     "tools:\n    default: gate\n"
                     "socket:\n    path: " + (dir / "d.sock") + "\n"
                     "jobs:\n";
  for (int i = 0; i < kJobs; ++i) {
    std::string urls;
    for (int k = 0; k < kUrlsPerJob; ++k) urls += "https://a.example/" + std::to_string(i) + "/" + std::to_string(k) + "\n";
    const std::string input = dir / ("in" + std::to_string(i) + ".txt");
    WriteFile(input, urls);
    yaml += "    - interval: 1s\n"
            "      input:\n          file: " + input + "\n"
            "      output:\n          folder: " + (dir / "out") + "\n";
  }
  WriteFile(dir / "config.yaml", yaml);
  BackgroundRun daemon({"daemon", "--config", dir / "config.yaml"}, opts);

  // Two further rounds fall due while the first one's firings still queue.
  ASSERT_TRUE(daemon.WaitErr([](const std::string& err) { return Count(err, "WARN skipped a firing of job ") >= 2 * kJobs; },
                             kBound))
      << daemon.Err();
  // One thread per firing would be hundreds by now; the daemon's own few
  // (other accounts' feeder and the retry timer among them) and a small
  // fixed set of firing threads are all there is.
  const size_t threads = Entries("/proc/" + std::to_string(daemon.pid()) + "/task");
  EXPECT_LE(threads, 23u);

  WriteFile(dir / "gate", "");
  daemon.Signal(SIGTERM);
  auto r = daemon.Wait(kBound);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 0) << r->err.substr(0, 4000);
  EXPECT_THAT(r->err, HasSubstr("INFO daemon stopped"));
  const std::vector<std::string> skipped = LinesWith(r->err, "skipped a firing");
  ASSERT_FALSE(skipped.empty());
  EXPECT_THAT(skipped.front(), MatchesRegex(".* WARN skipped a firing of job [0-9]+: its previous firing is still "
                                            "running job=[0-9]+ schedule=\"@every 1s\""));
  // Every firing that started queued each of its URLs (and the drain ran it)
  // or reported it dropped; the first round alone filled the queue.
  const size_t ran = Entries(dir / "calls");
  const size_t dropped = Count(r->err, "WARN dropped task during shutdown");
  EXPECT_GE(ran, 1000u);
  EXPECT_EQ((ran + dropped) % kUrlsPerJob, 0u) << ran << " ran, " << dropped << " dropped";
  EXPECT_THAT(r->err, Not(HasSubstr("could not run job")));
}

TEST_F(ThreadsTest, WorkerCountsAboveTheMaximumAreRefused) {
  WriteFile(dir / "urls.txt", "https://a.example/1\n");
  for (const std::string n : {"1025", "100000", "10000000000"}) {
    RunResult r = RunBrimfetch({"run", "--config", dir / "none.yaml", "-w", n, "--tool", "fake", "-i",
                                dir / "urls.txt"},
                               opts);
    EXPECT_EQ(r.status, 1) << n << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("FATA invalid value " + n + " for flag --workers: at most 1024 workers are supported"));
    EXPECT_EQ(Entries(tools.calls_dir()), 0u);
  }

  WriteFile(dir / "config.yaml", "worker:\n    num: 50000\ntools:\n    default: fake\nsocket:\n    path: " +
                                     (dir / "d.sock") + "\n");
  BackgroundRun daemon({"daemon", "--config", dir / "config.yaml"}, opts);
  auto r = daemon.Wait(kBound);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 1) << r->err;
  EXPECT_THAT(r->err, HasSubstr("FATA invalid value 50000 for worker.num: at most 1024 workers are supported"));
  EXPECT_THAT(r->err, Not(HasSubstr("daemon stopped")));
}

TEST_F(ThreadsTest, WorkerThreadsThatCannotStartAreTheCommandsError) {
  if (Sanitized()) GTEST_SKIP() << "sanitizer runtimes need more address space than the limit leaves";
  WriteFile(dir / "urls.txt", "https://a.example/1\n");
  WriteFile(dir / "config.yaml", "worker:\n    num: 1000\ntools:\n    default: fake\nsocket:\n    path: " +
                                     (dir / "d.sock") + "\n");
  struct Case {
    std::string name;
    std::string args;
    std::string notLogged;
  };
  const std::vector<Case> cases = {
      {"run batch", "run --config " + (dir / "none.yaml") + " -w 1000 --tool fake -i " + (dir / "urls.txt"), ""},
      {"daemon pool", "daemon --config " + (dir / "config.yaml"), "daemon stopped"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RunLimited(c.args, 256 * 1024, err), 1) << c.name << "\n" << err;
    const std::vector<std::string> fatal = LinesWith(err, "FATA");
    ASSERT_EQ(fatal.size(), 1u) << c.name << "\n" << err;
    EXPECT_THAT(fatal.front(), MatchesRegex(".* FATA starting worker [0-9]+ of 1000: [a-z ]+")) << c.name;
    if (!c.notLogged.empty()) {
      EXPECT_THAT(err, Not(HasSubstr(c.notLogged))) << c.name;
    }
  }
  EXPECT_EQ(Entries(tools.calls_dir()), 0u);
}

}  // namespace
}  // namespace brimfetch::testing
