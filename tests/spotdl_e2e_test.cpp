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

// A decoded identifier that cannot be a file name of its own gives no save
// file: the URL goes to the tool as it is, even when an existing file is what
// a NUL would have cut the name down to.
TEST(SpotdlRun, OddIdentifiersArePlainURLs) {
  TempDir dir;
  FakeTools tools(dir.path());
  tools.Add("spot-dl");
  MakeDirs(dir / "out");
  MakeDirs(dir / "home");
  WriteFile(dir / "out/song.mp3", "music");
  const std::vector<std::string> urls = {
      "https://open.spotify.com/playlist/song.mp3%00",
      "https://open.spotify.com/playlist/%2D%2Dhelp",
      "https://open.spotify.com/album/-x",
      "https://open.spotify.com/artist/a%0Ab",
      "https://open.spotify.com/playlist/a%1B%5B2J",
  };
  std::string list;
  for (const auto& u : urls) list += u + "\n";
  WriteFile(dir / "urls.txt", list);
  RunOptions opts;
  opts.env = BaseEnv(dir / "home", tools.bin());
  opts.cwd = dir.path();

  auto r = RunBrimfetch({"run", "--tool", "spot-dl", "-w", "1", "-o", dir / "out", "-i", dir / "urls.txt"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) EXPECT_THAT(calls[i].args, ElementsAre(urls[i]));
  EXPECT_EQ(ReadFile(dir / "out/song.mp3"), "music");
}

}  // namespace
}  // namespace brimfetch::testing
