/*
 * Checks how a task is put together from a request, a domain mapping and the global settings,
 * without starting any tool. The proxy rule is tested alone first; the later tests go through
 * ResolveTask with a small configuration and compare the finished task field by field. The sources
 * carry different values, such as proxy ports 8080, 1 and 2, so that a wrong pick shows in the
 * result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "common/log.h"
#include "process/execute.h"
#include "process/input.h"
#include "process/module.h"
#include "process/runner.h"
#include "process/task.h"
#include "support.h"

namespace brimfetch::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

TEST(EffectiveProxy, Precedence) {
  // "off" is matched exactly: a job's "OFF" comes back as if it were a proxy, and a global "off"
  // is passed through because only the job's and the mapping's are compared with the word.
  struct Case {
    std::string global, job, mapping, want;
  } cases[] = {
      {"g", "", "", "g"},       {"g", "j", "m", "j"},     {"g", "", "m", "m"},
      {"g", "off", "m", ""},    {"g", "", "off", ""},     {"g", "OFF", "", "OFF"},
      {"off", "", "", "off"},   {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveProxy(c.global, c.job, c.mapping), c.want) << c.global << "|" << c.job << "|" << c.mapping;
  }
}

// Returned by value, so a test can change its own copy without affecting another.
config::Config sampleConfig() {
  config::Config cfg;
  cfg.Proxy.URL = "http://global:8080";
  cfg.Output.Folder = "/cfg/out";
  cfg.Tools.Default = "yt-dlp";
  cfg.Tools.Map = {
      {"video.example", "vid", "--fmt best", "http://map:1", 0},
      {"music.video.example", "mus", "", "off", 0},
  };
  // Only one of the two log flags is on, so a task that swapped them would fail.
  cfg.Logging.Output = true;
  return cfg;
}

TEST(ResolveTask, ToolArgsProxyFolderPrecedence) {
  config::Config cfg = sampleConfig();
  struct Case {
    std::string name;
    config::Job job;
    std::string url;
    std::string tool, args, proxy, dir;
  } cases[] = {
      {"mapping args and proxy; job args ignored without job tool",
       [] { config::Job j; j.Download.Args = "--ignored"; return j; }(),
       "https://www.video.example/watch?v=1", "vid", "--fmt best", "http://map:1", "/cfg/out"},
      {"job tool: no mapping consulted",
       [] { config::Job j; j.Download = {"own", "--mine"}; j.Output.Folder = "/job/out"; return j; }(),
       "https://video.example/x", "own", "--mine", "http://global:8080", "/job/out"},
      {"job proxy beats mapping off",
       [] { config::Job j; j.Proxy.URL = "http://job:2"; return j; }(),
       "https://music.video.example/x", "mus", "", "http://job:2", "/cfg/out"},
      {"mapping off with empty job proxy: none", config::Job{}, "https://music.video.example/x", "mus", "", "",
       "/cfg/out"},
      {"default tool", config::Job{}, "https://other.example/", "yt-dlp", "", "http://global:8080", "/cfg/out"},
  };
  for (auto& c : cases) {
    auto task = ResolveTask(cfg, c.job, c.url);
    ASSERT_TRUE(task.has_value()) << c.name;
    EXPECT_EQ(task->URL, c.url) << c.name;
    EXPECT_EQ(task->Tool, c.tool) << c.name;
    EXPECT_EQ(task->Args, c.args) << c.name;
    EXPECT_EQ(task->Proxy, c.proxy) << c.name;
    EXPECT_EQ(task->OutputDir, c.dir) << c.name;
    EXPECT_TRUE(task->LogOutput);
    EXPECT_FALSE(task->LogError);
  }
}

// A submitter who may only choose among the configured tools: naming the
// tool the map gives a URL changes nothing of what the owner set for it;
// naming another tool takes no mapping's settings at all.
TEST(ResolveTask, KeepMappingOfTheNamedTool) {
  config::Config cfg = sampleConfig();
  cfg.Proxy.URL.clear();  // a global proxy in the request would hide the mapping's
  // Set on video.example alone. The first and last rows name the same tool and the same mapped
  // host and differ in keep, so this flag, the arguments and the proxy must all follow keep.
  cfg.Tools.Map[0].AllowFolderConfig = true;
  struct Case {
    std::string name;
    bool keep;
    std::string tool, url;
    std::string wantArgs, wantProxy;
    bool wantFolderConfig;
  } cases[] = {
      {"kept: same tool as the mapping", true, "vid", "https://www.video.example/1", "--fmt best", "http://map:1", true},
      {"kept: the default tool for an unmapped host", true, "yt-dlp", "https://other.example/", "", "", false},
      {"other tool: the request's own arguments", true, "mus", "https://www.video.example/1", "--own", "", false},
      {"mapping proxy off stays off", true, "mus", "https://music.video.example/x", "", "", false},
      {"not asked: the request's own arguments", false, "vid", "https://www.video.example/1", "--own", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.Tool = c.tool;
    // Given in every row: a result without --own shows that the resolved arguments replaced the
    // request's, even where those are empty.
    r.Args = "--own";
    r.KeepMapping = c.keep;
    auto task = ResolveTask(cfg, r, c.url);
    ASSERT_TRUE(task.has_value()) << c.name;
    EXPECT_EQ(task->Tool, c.tool) << c.name;
    EXPECT_EQ(task->Args, c.wantArgs) << c.name;
    EXPECT_EQ(task->Proxy, c.wantProxy) << c.name;
    EXPECT_EQ(task->AllowFolderConfig, c.wantFolderConfig) << c.name;
  }
}

TEST(ResolveTask, FolderFallbacksDelayAndInvalidURL) {
  // With nothing configured, the folder falls past the job's and the global setting to the
  // built-in one, and an empty tool still resolves successfully.
  config::Config cfg;
  config::Job job;
  job.Input.Delay = 2;
  auto task = ResolveTask(cfg, job, "https://a.example/");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->OutputDir, "./output");
  EXPECT_EQ(task->Tool, "");  // Execute reports it
  EXPECT_EQ(task->Delay, std::chrono::seconds(2));

  // No scheme, a leading blank, and nothing at all. The error quotes the text unchanged, so for
  // the last one the message ends after the colon and its blank.
  for (std::string bad : {"example.com/watch", " https://a.example/", ""}) {
    auto r = ResolveTask(cfg, job, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "invalid URL provided: " + bad);
  }
}

}  // namespace
}  // namespace brimfetch::process
