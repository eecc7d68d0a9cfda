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

TEST(ReadJobInput, Sources) {
  testing::TempDir dir;
  testing::WriteFile(dir / "urls.txt", "  https://a.example/1 \r\n\n\t\nhttps://a.example/2\nnot a url\n");
  config::Job job;
  job.Input.File = dir / "urls.txt";
  auto [urls, err] = ReadJobInput(job);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(urls, (V{"https://a.example/1", "https://a.example/2", "not a url"}));

  job.Input.URL = " https://single.example/ ";  // taken as stored, file not read
  auto [single, err2] = ReadJobInput(job);
  EXPECT_EQ(single, V{" https://single.example/ "});
  EXPECT_FALSE(err2.has_value());

  auto [none, err3] = ReadJobInput(config::Job{});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(err3.has_value());

  config::Job missing;
  missing.Input.File = dir / "absent.txt";
  auto [nothing, openErr] = ReadJobInput(missing);
  EXPECT_TRUE(nothing.empty());
  ASSERT_TRUE(openErr.has_value());
  EXPECT_EQ(openErr->Text(), "open " + (dir / "absent.txt") + ": no such file or directory");

  testing::WriteFile(dir / "long.txt", "https://a.example/1\n" + std::string(70000, 'x') + "\nhttps://a.example/3\n");
  config::Job longJob;
  longJob.Input.File = dir / "long.txt";
  auto [partial, tooLong] = ReadJobInput(longJob);
  EXPECT_EQ(partial, V{"https://a.example/1"});
  ASSERT_TRUE(tooLong.has_value());
  EXPECT_EQ(tooLong->Text(), "token too long");
}

}  // namespace
}  // namespace brimfetch::process
