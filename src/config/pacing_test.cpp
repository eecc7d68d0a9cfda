/*
 * Checks the pacing texts at two levels. The first tests hand texts straight to the parsers, with
 * tables of ones that must read and ones that must fail. The later tests send whole YAML documents
 * through decodeYAML, which leaves the texts as written in the Config and reports bad ones by line
 * and column. The scope test then passes the decoded mapping and top level to RateScopeOf, as the
 * scope depends on both and on the queue.
 */
#include "config/pacing.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/internal.h"

namespace brimfetch::config {
namespace {

using namespace std::chrono_literals;

TEST(PacingTest, RatesSizesAndWindowsRead) {
  struct RateCase {
    const char* text;
    int64_t count;
    std::chrono::nanoseconds per;
  };
  // Covers a bare unit, a span with a number, a day and a compound duration; "5/d" must come out
  // as 24h.
  for (const RateCase& c : std::vector<RateCase>{{"10/1m", 10, 1min}, {"1/30s", 1, 30s}, {"100/h", 100, 1h},
                                                 {"3/2s", 3, 2s}, {"5/d", 5, 24h}, {"1/1h30m", 1, 90min}}) {
    common::Result<Rate> r = ParseRate(c.text);
    // The assertion leaves the test before a failed result is dereferenced, and its message, which
    // reads the error, is evaluated only on failure.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->count, c.count) << c.text;
    EXPECT_EQ(r->per, c.per) << c.text;
  }
  // "10" has no slash and "10/" no span. "1000000/1s" is well formed but puts starts only 1µs
  // apart.
  for (const char* bad : {"10", "0/1m", "-1/1m", "10/", "/1m", "10/0s", "10/-1m", "x/1m", "10/1x", "1000000/1s"}) {
    EXPECT_FALSE(ParseRate(bad).has_value()) << bad;
  }

  struct SizeCase {
    const char* text;
    uint64_t bytes;
  };
  // The shifts are exact powers of two: 1.5TiB is 1.5 * 2^40, which is 3 * 2^39.
  for (const SizeCase& c : std::vector<SizeCase>{{"4096", 4096},
                                                 {"5GiB", 5ull << 30},
                                                 {"500MB", 500'000'000},
                                                 {"1.5TiB", 3ull << 39},
                                                 {"2 MiB", 2ull << 20},
                                                 {"7B", 7}}) {
    common::Result<uint64_t> r = ParseSize(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
  // "5gb" fails on case and "5 GiBs" on an unknown unit. "99999999999TiB" is about 1.1e23 bytes,
  // more than 64 bits hold.
  for (const char* bad : {"", "GiB", "5 GiBs", "5gb", "1.2.3MB", ".5GiB", "-5GiB", "99999999999TiB"}) {
    EXPECT_FALSE(ParseSize(bad).has_value()) << bad;
  }

  struct WindowCase {
    const char* text;
    Window want;
  };
  // A window over midnight keeps its end below its start, 1320 and 390, rather than having a day
  // added. The comparison includes the zone name, which stays empty when none is written.
  for (const WindowCase& c : std::vector<WindowCase>{{"01:00-07:00", {60, 420, ""}},
                                                     {"22:00-06:30", {1320, 390, ""}},
                                                     {"00:00-24:00", {0, 1440, ""}},
                                                     {"TZ=UTC 01:00-07:00", {60, 420, "UTC"}}}) {
    common::Result<Window> w = ParseWindow(c.text);
    ASSERT_TRUE(w.has_value()) << c.text << ": " << w.error().Text();
    EXPECT_EQ(*w, c.want) << c.text;
  }
  // These fail at different checks: "1:00-7:00" on length, "01:00-01:00" on equal ends,
  // "24:00-07:00" because 24:00 may only end a window, and "TZ=UTC" because no blank and hours
  // follow.
  for (const char* bad : {"1:00-7:00", "01:00", "01:00-01:00", "25:00-07:00", "01:60-07:00", "24:00-07:00",
                          "TZ=No/Such_Zone 01:00-07:00", "TZ=UTC"}) {
    EXPECT_FALSE(ParseWindow(bad).has_value()) << bad;
  }
  // ParseTimeout does not return zero, so the 0s fallback turns a failed parse into a plain
  // mismatch.
  EXPECT_EQ(ParseTimeout("2h").value_or(0s), 2h);
  EXPECT_FALSE(ParseTimeout("0s").has_value());
  EXPECT_FALSE(ParseTimeout("soon").has_value());
}

TEST(PacingTest, SizeTextRoundsToATenth) {
  EXPECT_EQ(SizeText(900), "900B");
  EXPECT_EQ(SizeText(5ull << 30), "5GiB");
  // 1.2 * 2^30 is 1288490188.8, so this count lies just under 1.2GiB and shows the rounding.
  EXPECT_EQ(SizeText(1288490188), "1.2GiB");
  EXPECT_EQ(SizeText(3ull << 20), "3MiB");
}

// Bad texts fail the load at their own line, named by their key's path;
// good ones decode onto the mapping, the job and the top level.
TEST(PacingTest, KeysDecodeAndBadValuesFailAtTheirLine) {
  Config cfg;
  common::Status ok = decodeYAML(
      "rate: \"30/1h\"\nburst: 2\ntimeout: 6h\nmin_free: 5GiB\nwindow: \"22:00-06:00\"\n"
      "jobs:\n  - interval: 1h\n    min_free: 1GiB\n"
      "tools:\n  map:\n    - domain: a.example\n      tool: t\n      rate: \"10/1m\"\n      max_per_site: 2\n",
      cfg);
  ASSERT_TRUE(ok) << ok.error().Text();
  // The fields hold the text as written, not a parsed value; the "30/1h" is read into a Rate only
  // by whoever needs one.
  EXPECT_EQ(cfg.Pacing.Rate, "30/1h");
  EXPECT_EQ(cfg.Pacing.Burst, 2);
  EXPECT_EQ(cfg.Pacing.Timeout, "6h");
  EXPECT_EQ(cfg.Pacing.Window, "22:00-06:00");
  EXPECT_EQ(cfg.Jobs.at(0).MinFree, "1GiB");
  EXPECT_EQ(cfg.Tools.Map.at(0).Pacing.Rate, "10/1m");
  EXPECT_EQ(cfg.Tools.Map.at(0).MaxPerSite, 2);

  Config bad;
  // One decode must report all five bad values, so a failure may not stop it at the first.
  common::Status st = decodeYAML(
      "tools:\n  map:\n    - domain: a.example\n      rate: fast\n      max_per_site: -1\nmin_free: lots\n"
      "window: \"7-9\"\ntimeout: 0s\n",
      bad);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  // Columns count from 1 and point at the value, not the key: six blanks and "rate: " take 12
  // characters, so "fast" starts at 13.
  EXPECT_THAT(text, ::testing::HasSubstr("line 4, column 13: tools.map[0].rate: invalid rate \"fast\""));
  EXPECT_THAT(text, ::testing::HasSubstr("line 5, column 21: max_per_site -1 is negative"));
  EXPECT_THAT(text, ::testing::HasSubstr("line 6, column 11: min_free: invalid size \"lots\""));
  // For a quoted value the column is that of the opening quote.
  EXPECT_THAT(text, ::testing::HasSubstr("line 7, column 9: window: invalid window \"7-9\""));
  EXPECT_THAT(text, ::testing::HasSubstr("line 8, column 10: timeout: invalid timeout \"0s\""));
}

// rate_scope: a mapping's own wins over the top level's; unset, a shared
// queue makes rates the cluster's and a local one the daemon's; without a
// shared queue no written scope makes a cluster.
TEST(PacingTest, RateScopeDecodesAndDefaultsByTheQueue) {
  constexpr const char* kShared = "queue:\n  redis: redis://127.0.0.1:6379\n";
  constexpr const char* kMap = "tools:\n  map:\n    - domain: a.example\n      rate: \"2/1s\"\n";
  const std::string cases[][3] = {
      // top level, mapping's own, expected (shared queue; local queue is always daemon)
      {"", "", "cluster"},
      {"rate_scope: daemon\n", "", "daemon"},
      {"rate_scope: cluster\n", "", "cluster"},
      {"rate_scope: cluster\n", "      rate_scope: daemon\n", "daemon"},
      {"rate_scope: daemon\n", "      rate_scope: cluster\n", "cluster"},
      {"", "      rate_scope: daemon\n", "daemon"},
  };
  for (const auto& [top, own, want] : cases) {
    for (const bool shared : {true, false}) {
      Config cfg;
      // The order matters: the mapping's own line is indented to continue the mapping that kMap
      // leaves open, so it must follow it directly.
      const std::string yaml = (shared ? std::string(kShared) : "") + top + kMap + own;
      common::Status st = decodeYAML(yaml, cfg);
      ASSERT_TRUE(st) << yaml << st.error().Text();
      // A non-empty Redis address is what makes the queue shared here.
      const RateScope got = RateScopeOf(cfg.Tools.Map.at(0).Pacing, cfg.Pacing, !cfg.Queue.Redis.empty());
      EXPECT_STREQ(RateScopeName(got), shared ? want.c_str() : "daemon") << yaml;
    }
  }

  Config bad;
  common::Status st = decodeYAML(
      "rate_scope: global\ntools:\n  map:\n    - domain: a.example\n      rate_scope: Cluster\n", bad);
  // "Cluster" fails because scopes match by exact case. Both errors must be in the one status, the
  // second under its mapping's path.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("line 1, column 13: rate_scope: invalid rate_scope \"global\""));
  EXPECT_THAT(st.error().Text(),
              ::testing::HasSubstr("line 5, column 19: tools.map[0].rate_scope: invalid rate_scope \"Cluster\""));
}

}  // namespace
}  // namespace brimfetch::config
