/*
 * Drives Gates on its own, with no pool, worker or sleep. Time is a value handed to the calls, so
 * ten seconds pass by adding 10s to a saved time point. A test asks with Blocked, starts with Take
 * and ends with Give, while the Gates object keeps used slots, tokens, deferrals and held folders
 * between calls, so the order of lines inside a test matters. SiteTask and Tools build the two
 * inputs: a task for a site, and a tool mapping that paces one domain.
 */
#include "process/gates.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brimfetch::process {
namespace {

using namespace std::chrono_literals;
using Clock = Gates::Clock;

// The URL is built before `site` is moved into the task; the other way round it would read a
// moved-from string.
Task SiteTask(std::string site, std::string tool = "t") {
  Task t;
  t.URL = "https://" + site + "/x";
  t.Site = std::move(site);
  t.Tool = std::move(tool);
  return t;
}

// Maps paced.example to tool "t", which is also SiteTask's default tool, so a default task for
// that site meets these limits. An empty rate or a zero cap sets no limit.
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
  // All three starts are asked for at the same t0, so no time passes that could give a token back.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(gates.Blocked(t, t0, due).has_value()) << i;
    gates.Take(t, t0);
  }
  EXPECT_EQ(gates.Blocked(t, t0, due), Wait::kRate);
  // 6/1m gives back one start every 10s, so an empty bucket has its next token at t0 + 10s. The
  // upper bound leaves 1ms for rounding, as tokens are kept as a double.
  EXPECT_GT(due, t0 + 9s);
  EXPECT_LE(due, t0 + 10s + 1ms);
  // After 5s only half a token is back, and a start needs a whole one.
  EXPECT_EQ(gates.Blocked(t, t0 + 5s, due), Wait::kRate);
  EXPECT_FALSE(gates.Blocked(t, t0 + 10s, due).has_value());
  gates.Take(t, t0 + 10s);
  EXPECT_EQ(gates.Blocked(t, t0 + 10s, due), Wait::kRate);
  // With `refund` true the token taken at t0 + 10s returns, so the same instant is open again
  // without waiting for the interval.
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
  // With no burst set, the bucket holds one start: this one empties it for an hour.
  gates.Take(a, t0);
  EXPECT_EQ(gates.Blocked(a, t0, due), Wait::kRate);
  EXPECT_FALSE(gates.Blocked(b, t0, due).has_value());
  GatesView v = gates.View(t0);
  // Asking Blocked about b adds no row to the view; just a, which has started, is listed.
  ASSERT_EQ(v.rates.size(), 1u);
  EXPECT_EQ(v.rates[0].site, "a.example");
  EXPECT_EQ(v.rates[0].rate, "1/1h");
  EXPECT_LT(v.rates[0].tokens, 1.0);
}

// Only a rate whose scope is the cluster's, in a pool that shares its
// queue, asks the cluster; the start is this pool's either way.
TEST(GatesTest, StartsOfClusterRatesAreHandedToTheCluster) {
  // A mapping's own scope beats the global one, and an empty own scope falls back to it; with both
  // empty, a shared queue means the cluster. Without a shared queue, or without a rate, nothing is
  // asked whatever the scopes say.
  struct Case {
    bool shared;
    const char* globalScope;
    const char* ownScope;
    const char* rate;
    bool asks;
  } cases[] = {
      {true, "", "", "6/1m", true},           {true, "daemon", "", "6/1m", false},
      {true, "daemon", "cluster", "6/1m", true}, {true, "", "daemon", "6/1m", false},
      {false, "cluster", "cluster", "6/1m", false}, {true, "cluster", "", "", false},
  };
  for (const Case& c : cases) {
    config::ToolsConfig tools = Tools(c.rate, 2);
    tools.Map[0].Pacing.RateScope = c.ownScope;
    config::PacingConfig global;
    global.RateScope = c.globalScope;
    Gates gates(tools, global, common::Env(), c.shared);
    const std::string label = std::string(c.globalScope) + "/" + c.ownScope + (c.shared ? " shared" : "");
    const std::optional<SharedStart> start = gates.Take(SiteTask("paced.example"), Clock::now());
    ASSERT_EQ(start.has_value(), c.asks) << label;
    if (start) {
      // One minute divided by six starts is 10s.
      EXPECT_EQ(start->rate.Interval(), 10s) << label;
      EXPECT_EQ(start->burst, 2) << label;
    }
    // An empty rate is skipped here, since rates[0] may only be read when the view has a row.
    if (*c.rate != 0) {
      ASSERT_EQ(gates.View(Clock::now()).rates.size(), 1u);
      EXPECT_STREQ(gates.View(Clock::now()).rates[0].scope, c.asks ? "cluster" : "daemon") << label;
    }
  }
}

// The cluster's refusal holds the site's starts until its time, though
// this pool's own bucket has starts left; other sites go by.
TEST(GatesTest, ClusterRefusalDefersTheSiteUntilItsTime) {
  Gates gates(Tools("6/1m", 3), {}, common::Env(), true);
  const Task t = SiteTask("paced.example");
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(gates.Take(t, t0).has_value());
  // The refund fills the bucket back to three, so the wait checked below can come from the
  // deferral alone.
  gates.Give(t, true);
  gates.Defer("paced.example", t0 + 4s);
  Clock::time_point due = Clock::time_point::max();
  EXPECT_EQ(gates.Blocked(t, t0 + 1s, due), Wait::kRate);
  EXPECT_EQ(due, t0 + 4s);
  const GatesView v = gates.View(t0 + 1s);
  ASSERT_EQ(v.rates.size(), 1u);
  // The view reports no tokens during a deferral, though the bucket itself is full.
  EXPECT_EQ(v.rates[0].tokens, 0);
  // At t0 + 1s the deferral has 3s left, shown on the system clock. Comparing with 2s leaves a
  // second for the test itself to run.
  EXPECT_GT(v.rates[0].nextStart, std::chrono::system_clock::now() + 2s);
  EXPECT_FALSE(gates.Blocked(SiteTask("free.example"), t0 + 1s, due).has_value());
  // The deferral's end is exclusive: at exactly t0 + 4s the site may start.
  EXPECT_FALSE(gates.Blocked(t, t0 + 4s, due).has_value());
  ASSERT_TRUE(gates.Take(t, t0 + 4s).has_value());
  EXPECT_FALSE(gates.Blocked(t, t0 + 4s, due).has_value()) << "a passed deferral is gone; the burst has a start left";
}

TEST(GatesTest, SiteAndToolCapsCountRunningTasks) {
  config::ToolsConfig tools = Tools("", 0, 2);
  // Both sites below use tool "t", so the site cap of 2 and the tool cap of 3 are counted side by
  // side: two paced starts fill the site, and one more from elsewhere fills the tool.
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
  // Any task of the tool frees its slot: ending a paced one lets the other site start.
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
  // The result tells of the file system, not the folder: this folder is new, but 7 already has one
  // held.
  EXPECT_FALSE(gates.Hold("/srv/media/b", 7, 1ull << 30, t.MinFree, now)) << "same file system";
  EXPECT_EQ(gates.Blocked(t, now, due), Wait::kDisk);
  Task small = t;
  // The hold found 1 GiB free, under the 5 GiB floor but well over this 1 MiB one.
  small.MinFree = 1ull << 20;
  EXPECT_FALSE(gates.Blocked(small, now, due).has_value()) << "a lower floor is met";
  EXPECT_EQ(gates.RecheckAt(), now + Gates::kRecheck);
  // Recheck lets starts through but keeps the holds on record, which is why the two Release calls
  // below still find both folders.
  gates.Recheck();
  EXPECT_FALSE(gates.Blocked(t, now, due).has_value()) << "the next start looks again";
  EXPECT_FALSE(gates.Release("/srv/media"));
  EXPECT_TRUE(gates.Release("/srv/media/b")) << "the file system's last held folder";
  EXPECT_FALSE(gates.RecheckAt().has_value());
}

}  // namespace
}  // namespace brimfetch::process
