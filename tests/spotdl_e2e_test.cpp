// The spot-dl module through the run command: a list page is synced with a
// save file, which the tool itself creates on its first run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::ElementsAre;

TEST(SpotdlRun, SecondRunSyncsFromTheSaveFile) {
  for (const std::string tool : {"spot-dl", "spotdl"}) {
    TempDir dir;
    FakeTools tools(dir.path());
    tools.Add(tool);
    MakeDirs(dir / "out");
    MakeDirs(dir / "home");
    RunOptions opts;
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.env["FAKE_CREATE"] = "37i9dQZF1DXcBWIGoYBM5M.spotdl";  // created in the tool's working folder
    opts.cwd = dir.path();
    const std::string url = "https://open.spotify.com/playlist/37i9dQZF1DXcBWIGoYBM5M?si=abc";

    for (int run = 0; run < 2; ++run) {
      auto r = RunBrimfetch({"run", "--tool", tool, "-o", dir / "out", "--proxy", "", "--args", "--threads 2", url},
                            opts);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    auto calls = tools.Calls();
    ASSERT_EQ(calls.size(), 2u) << tool;
    EXPECT_EQ(calls[0].cwd, dir / "out");
    EXPECT_THAT(calls[0].args, ElementsAre("sync", url, "--save-file", "37i9dQZF1DXcBWIGoYBM5M.spotdl",
                                           "--sync-without-deleting", "--threads", "2"))
        << tool;
    EXPECT_THAT(calls[1].args,
                ElementsAre("sync", "37i9dQZF1DXcBWIGoYBM5M.spotdl", "--sync-without-deleting", "--threads", "2"))
        << tool;
  }
}

}  // namespace
}  // namespace brimfetch::testing
