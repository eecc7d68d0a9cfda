#include "process/gates.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace brimfetch::process {
namespace {

using namespace std::chrono_literals;
using Clock = Gates::Clock;

Task SiteTask(std::string site, std::string tool = "t") {
  Task t;
  t.URL = "https://" + site + "/x";
  t.Site = std::move(site);
  t.Tool = std::move(tool);
  return t;
}

config::ToolsConfig Tools(std::string rate, int64_t burst = 0, int64_t maxPerSite = 0) {
  config::ToolsConfig tools;
  config::ToolMapping m;
  m.Domain = "paced.example";
  m.Tool = "t";
  m.Pacing.Rate = std::move(rate);
  m.Pacing.Burst = burst;
  m.MaxPerSite = maxPerSite;
  tools.Map.push_back(m);
  return tools;
}

// A burst of three starts at once, then one per interval; the wait's end is
// reported as due, and a start given back (a task that never ran) is
// available again at once.
TEST(GatesTest, RateLetsItsBurstGoThenSpacesStarts) {
  Gates gates(Tools("6/1m", 3), {}, common::Env());
  const Task t = SiteTask("paced.example");
  const Clock::time_point t0 = Clock::now();
  Clock::time_point due = Clock::time_point::max();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(gates.Blocked(t, t0, due).has_value()) << i;
    gates.Take(t, t0);
  }
  EXPECT_EQ(gates.Blocked(t, t0, due), Wait::kRate);
  EXPECT_GT(due, t0 + 9s);
  EXPECT_LE(due, t0 + 10s + 1ms);
  EXPECT_EQ(gates.Blocked(t, t0 + 5s, due), Wait::kRate);
  EXPECT_FALSE(gates.Blocked(t, t0 + 10s, due).has_value());
  gates.Take(t, t0 + 10s);
  EXPECT_EQ(gates.Blocked(t, t0 + 10s, due), Wait::kRate);
  gates.Give(t, true);
  EXPECT_FALSE(gates.Blocked(t, t0 + 10s, due).has_value());

  // Other sites meet the global rate, which is none here.
  const Task other = SiteTask("free.example");
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(gates.Blocked(other, t0, due).has_value());
    gates.Take(other, t0);
  }
}

TEST(GatesTest, GlobalRatePacesEachUnmappedSiteOnItsOwn) {
  config::PacingConfig global;
  global.Rate = "1/1h";
  Gates gates(config::ToolsConfig{}, global, common::Env());
  const Clock::time_point t0 = Clock::now();
  Clock::time_point due = Clock::time_point::max();
  const Task a = SiteTask("a.example"), b = SiteTask("b.example");
  gates.Take(a, t0);
  EXPECT_EQ(gates.Blocked(a, t0, due), Wait::kRate);
  EXPECT_FALSE(gates.Blocked(b, t0, due).has_value());
  GatesView v = gates.View(t0);
  ASSERT_EQ(v.rates.size(), 1u);
  EXPECT_EQ(v.rates[0].site, "a.example");
  EXPECT_EQ(v.rates[0].rate, "1/1h");
  EXPECT_LT(v.rates[0].tokens, 1.0);
}

TEST(GatesTest, SiteAndToolCapsCountRunningTasks) {
  config::ToolsConfig tools = Tools("", 0, 2);
  tools.Map[0].MaxConcurrent = 3;
  Gates gates(tools, {}, common::Env());
  const Clock::time_point now = Clock::now();
  Clock::time_point due = Clock::time_point::max();
  const Task paced = SiteTask("paced.example"), other = SiteTask("other.example");
  gates.Take(paced, now);
  gates.Take(paced, now);
  EXPECT_EQ(gates.Blocked(paced, now, due), Wait::kSiteCap);
  EXPECT_FALSE(gates.Blocked(other, now, due).has_value()) << "the tool has a third slot";
  gates.Take(other, now);
  EXPECT_EQ(gates.Blocked(other, now, due), Wait::kToolCap);
  gates.Give(paced, false);
  EXPECT_FALSE(gates.Blocked(other, now, due).has_value());
  EXPECT_EQ(due, Clock::time_point::max()) << "caps set no timer";
}

TEST(GatesTest, HeldFolderWaitsUntilLookedAtAgain) {
  Gates gates(config::ToolsConfig{}, {}, common::Env());
  Task t = SiteTask("a.example");
  t.OutputDir = "/srv/media";
  t.MinFree = 5ull << 30;
  const Clock::time_point now = Clock::now();
  Clock::time_point due = Clock::time_point::max();
  EXPECT_TRUE(gates.Hold("/srv/media", 7, 1ull << 30, t.MinFree, now)) << "the first hold of a file system";
  EXPECT_FALSE(gates.Hold("/srv/media/b", 7, 1ull << 30, t.MinFree, now)) << "same file system";
  EXPECT_EQ(gates.Blocked(t, now, due), Wait::kDisk);
  Task small = t;
  small.MinFree = 1ull << 20;
  EXPECT_FALSE(gates.Blocked(small, now, due).has_value()) << "a lower floor is met";
  EXPECT_EQ(gates.RecheckAt(), now + Gates::kRecheck);
  gates.Recheck();
  EXPECT_FALSE(gates.Blocked(t, now, due).has_value()) << "the next start looks again";
  EXPECT_FALSE(gates.Release("/srv/media"));
  EXPECT_TRUE(gates.Release("/srv/media/b")) << "the file system's last held folder";
  EXPECT_FALSE(gates.RecheckAt().has_value());
}

}  // namespace
}  // namespace brimfetch::process
