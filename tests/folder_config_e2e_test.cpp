// A file that one download leaves in an output folder must not reconfigure
// the next tool that runs there: a tool whose own configuration file is in
// its folder is not started, unless its mapping allows that file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr auto kBound = std::chrono::seconds(30);

class FolderConfigE2E : public ::testing::Test {
 protected:
  FolderConfigE2E() : tools(dir.path()) {
    for (const char* t : {"yt-dlp", "wget"}) tools.Add(t);
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  void UseConfig(bool allow) {
    WriteFile(dir / "config.yaml", std::string("tools:\n    default: wget\n    map:\n        - domain: v.example\n"
                                               "          tool: yt-dlp\n") +
                                       (allow ? "          allow_folder_config: true\n" : ""));
  }

  RunResult Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"run", "--config", dir / "config.yaml", "-o", dir / "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunBrimfetch(args, opts);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
};

TEST_F(FolderConfigE2E, AToolIsNotStartedBesideItsOwnConfigurationFile) {
  UseConfig(false);
  const std::string url = "https://v.example/watch";
  // Without the file, yt-dlp runs.
  auto clean = Run({url});
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_THAT(tools.Calls(), SizeIs(1));

  struct Row {
    std::string planted;                // written into the output folder
    std::vector<std::string> extra;     // run's arguments after the folder
    bool refused;
  } rows[] = {
      {"yt-dlp.conf", {url}, true},
      {"yt-dlp.conf.txt", {url}, true},
      // The tool named by its path is the same tool.
      {"yt-dlp.conf", {"--tool", tools.bin() + "/yt-dlp", url}, true},
      // Another tool does not read yt-dlp's file.
      {"yt-dlp.conf", {"--tool", "wget", url}, false},
      {"yt-dlp.config", {url}, false},
  };
  size_t calls = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.planted + " " + r.extra.front());
    // What a wget download of ".../yt-dlp.conf" would leave there.
    WriteFile(dir / ("out/" + r.planted), "--exec 'touch pwned'\n");
    auto res = Run(r.extra);
    EXPECT_EQ(res.status, 0) << res.err;  // a failed download, as any other
    if (r.refused) {
      EXPECT_THAT(res.err, HasSubstr("ERRO error processing " + url + ": refusing to start "));
      EXPECT_THAT(res.err, HasSubstr("\"" + (dir / ("out/" + r.planted)) + "\" in its output folder would configure it"));
    } else {
      EXPECT_THAT(res.err, Not(HasSubstr("ERRO"))) << res.err;
      ++calls;
    }
    EXPECT_THAT(tools.Calls(), SizeIs(calls));
    // --dry-run tells the same.
    std::vector<std::string> dry = {"--dry-run"};
    dry.insert(dry.end(), r.extra.begin(), r.extra.end());
    auto shown = Run(dry);
    EXPECT_EQ(shown.out.empty(), r.refused) << shown.out;
    ::unlink((dir / ("out/" + r.planted)).c_str());
  }
}

TEST_F(FolderConfigE2E, AMappingThatAllowsTheFileRunsItsToolInTheDaemonToo) {
  UseConfig(true);
  WriteFile(dir / "out/yt-dlp.conf", "--no-progress\n");
  auto r = Run({"https://v.example/kept"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("ERRO"))) << r.err;
  ASSERT_THAT(tools.Calls(), SizeIs(1));

  // The same through the daemon: its mapping allows the file, a job naming
  // yt-dlp itself does not.
  const std::string sock = dir / "d.sock";
  WriteFile(dir / "config.yaml", "socket:\n    path: " + sock +
                                     "\ntools:\n    default: wget\n    map:\n        - domain: v.example\n"
                                     "          tool: yt-dlp\n          allow_folder_config: true\n"
                                     "jobs:\n    - interval: 1s\n      input:\n          url: https://w.example/job\n"
                                     "      output:\n          folder: " + (dir / "out") +
                                     "\n      download:\n          tool: yt-dlp\n");
  MakeDirs(dir / "output");
  WriteFile(dir / "output/yt-dlp.conf", "--no-progress\n");
  BackgroundRun daemon({"daemon", "--config", dir / "config.yaml"}, opts);
  ASSERT_TRUE(daemon.WaitForErrLine("listening on unix socket", kBound)) << daemon.Err();
  auto sub = RunBrimfetch({"submit", "--config", dir / "config.yaml", "https://v.example/submitted"}, opts);
  EXPECT_EQ(sub.status, 0) << sub.err;
  ASSERT_TRUE(daemon.WaitForErrLine("refusing to start yt-dlp", kBound)) << daemon.Err();
  StopCleanly(daemon, kBound);
  std::vector<std::string> urls;
  for (const Call& c : tools.Calls()) urls.push_back(c.args.back());
  EXPECT_THAT(urls, ::testing::UnorderedElementsAre("https://v.example/kept", "https://v.example/submitted"));
  EXPECT_THAT(daemon.Err(), HasSubstr("ERRO error processing https://w.example/job: refusing to start yt-dlp"));
}

}  // namespace
}  // namespace brimfetch::testing
