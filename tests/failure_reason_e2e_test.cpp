// Why a download failed: the last line a tool wrote to its standard error
// joins the error line of the run command, unless its output is streamed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class FailureReason : public ::testing::Test {
 protected:
  FailureReason() {
    MakeDirs(dir / "bin");
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    opts.env = BaseEnv(dir / "home", dir / "bin");
    opts.cwd = dir.path();
  }

  void Tool(const std::string& name, const std::string& body) {
    WriteFile(dir / ("bin/" + name), "#!/bin/sh\n" + body + "\n", 0755);
  }

  RunResult Run(const std::string& tool, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "--tool", tool, "-o", dir / "out", "https://a.example/v"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunBrimfetch(args, opts);
  }

  TempDir dir;
  RunOptions opts;
};

TEST_F(FailureReason, LastStderrLineUnlessStreamed) {
  Tool("failer", "echo 'progress 10%'\necho 'WARNING: slow' >&2\necho 'ERROR: video is private' >&2\necho >&2\nexit 3");
  auto quiet = Run("failer");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.err, ContainsRegex("ERRO error processing https://a\\.example/v: exit status 3 "
                                       "tool=failer took=[0-9.]+s reason=\"ERROR: video is private\"\n"));
  EXPECT_THAT(quiet.out, Not(HasSubstr("progress")));  // the tool's standard output is kept, never passed through

  // Streamed: the tool's lines reach the terminal themselves and the error line is as before.
  auto verbose = Run("failer", {"--verbose"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_THAT(verbose.err, HasSubstr("ERROR: video is private\n"));
  EXPECT_THAT(verbose.err, ContainsRegex("ERRO error processing https://a\\.example/v: exit status 3 tool=failer took=[0-9.]+s\n"));
  EXPECT_THAT(verbose.err, Not(HasSubstr("reason=")));

  // A tool that fails silently gets no reason pair.
  Tool("mute", "exit 5");
  auto mute = Run("mute");
  EXPECT_THAT(mute.err, ContainsRegex("ERRO error processing https://a\\.example/v: exit status 5 tool=mute took=[0-9.]+s\n"));
}

TEST_F(FailureReason, GigabyteOfStderrKeepsMemoryFlat) {
  // Largest resident size among the waited-for descendants, before and after.
  auto maxRss = [] {
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss;  // KiB
  };
  Tool("small", "echo 'small failure' >&2\nexit 1");
  auto small = Run("small");
  ASSERT_THAT(small.err, HasSubstr("reason=\"small failure\""));
  const long before = maxRss();

  Tool("flood", "head -c 1073741824 /dev/zero >&2\necho >&2\necho 'flood over' >&2\nexit 1");
  auto flood = Run("flood");
  ASSERT_EQ(flood.status, 0) << flood.err;
  EXPECT_THAT(flood.err, ContainsRegex("exit status 1 tool=flood took=[0-9.]+s reason=\"flood over\"\n"));
  EXPECT_LE(maxRss(), before + 8 * 1024) << "brimfetch grew while its tool wrote 1 GiB to standard error";
}

}  // namespace
}  // namespace brimfetch::testing
