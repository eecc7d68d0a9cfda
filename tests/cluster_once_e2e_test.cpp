// `once` across the daemons of a cluster: a URL asked for on one daemon
// while another runs it joins that run, and one done on any daemon is
// skipped on every other.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_support.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;

class ClusterOnceE2E : public ClusterE2E {
 public:
  void SetUp() override {
    ClusterE2E::SetUp();
    if (IsSkipped()) return;
    // The daemons' one tool: notes each run as "<daemon> <url>", fails for
    // URLs holding "fail", and holds those holding "hold" until a line
    // comes through the FIFO `release`.
    const std::string gate = "#!/bin/sh\nfor a in \"$@\"; do url=$a; done\n"
                             "echo \"$(basename \"$(dirname \"$(pwd)\")\") $url\" >> '" + (dir / "runs") + "'\n"
                             "case \"$url\" in *fail*) exit 1;; esac\n"
                             "case \"$url\" in *hold*)\n"
                             "  : > '" + (dir / "held") + "/it'\n"
                             "  read line < '" + (dir / "release") + "';;\n"
                             "esac\nexit 0\n";
    WriteFile(tools.bin() + "/fake", gate, 0755);
    MakeDirs(dir / "held");
    ASSERT_EQ(::mkfifo((dir / "release").c_str(), 0666), 0);
  }

  // The status line of a POST /v1/tasks of `url` with once.
  std::string PostOnce(const std::string& name, const std::string& url) {
    auto raw = Exchange(sock(name), Request("POST", "/v1/tasks", R"({"urls":[")" + url + R"("],"once":true})"), kBound);
    if (!raw) return "";
    auto a = ParseAnswer(*raw);
    return a ? a->statusLine : "";
  }

  // Waits, within the bound, until the shared queue holds no entry and no
  // `once` task waits or runs: every run so far has been told its end.
  bool Settled() {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (redis.Run({"XLEN", "brimfetch:tasks"}).integer == 0 &&
          redis.Run({"HLEN", "brimfetch:tasks:once:active"}).integer == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(ClusterOnceE2E, OnceHoldsAcrossTheCluster) {
  BackgroundRun& a = Start("a", 1, "");
  BackgroundRun& b = Start("b", 1, "");
  ASSERT_THAT(PostOnce("a", "https://o.example/hold"), HasSubstr(" 201 "));
  ASSERT_TRUE(WaitForEntry(dir / "held", kBound));
  // Running on a or b: asked for again on the other, it joins that run.
  EXPECT_THAT(PostOnce("a", "https://o.example/hold"), HasSubstr(" 201 "));
  EXPECT_THAT(PostOnce("b", "https://o.example/hold"), HasSubstr(" 201 "));
  EXPECT_THAT(PostOnce("b", "https://o.example/fail"), HasSubstr(" 201 "));
  WriteFile(dir / "release", "go\n");
  ASSERT_TRUE(Settled()) << a.Err() << b.Err();

  // Done: skipped on both daemons. Failed: runs again.
  EXPECT_THAT(PostOnce("b", "https://o.example/hold"), HasSubstr(" 201 "));
  EXPECT_THAT(PostOnce("a", "https://o.example/hold"), HasSubstr(" 201 "));
  EXPECT_THAT(PostOnce("a", "https://o.example/fail"), HasSubstr(" 201 "));
  ASSERT_TRUE(Settled()) << a.Err() << b.Err();
  EXPECT_TRUE(b.WaitForErrLine("skipped https://o.example/hold: already downloaded", kBound)) << b.Err();
  EXPECT_TRUE(a.WaitForErrLine("skipped https://o.example/hold: already downloaded", kBound)) << a.Err();

  std::map<std::string, int> runs;
  for (const std::string& line : LinesWith(ReadFile(dir / "runs"), "https://")) ++runs[line.substr(line.find(' ') + 1)];
  EXPECT_EQ(runs["https://o.example/hold"], 1);
  EXPECT_EQ(runs["https://o.example/fail"], 2);
}

}  // namespace
}  // namespace brimfetch::testing
