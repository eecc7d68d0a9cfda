/*
 * Checks ParseDuration against two tables: accepted texts with their exact count of nanoseconds,
 * and refused texts with the complete error message. DurationText is not covered here.
 */
#include "cron/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace brimfetch::cron {
namespace {

// The accepted forms include both ends of the int64_t range and the two micro spellings, which
// look alike but are different code points.
TEST(ParseDuration, ReadsEveryUnitAndForm) {
  struct Case {
    std::string text;
    int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"90s", 90'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-5m", -300'000'000'000},
      {"+2s", 2'000'000'000},
      {"500ms", 500'000'000},
      {"1.9s", 1'900'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"3ns", 3},
      {"7us", 7'000},
      {"7µs", 7'000},
      {"7μs", 7'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"0.000000001s", 1},
      {"1.0000000000000000000001s", 1'000'000'000},  // digits beyond precision are read and dropped
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Stops the test at a refused text, because the next line reads the value.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

// The whole message is compared because it tells which check refused the text. "90" and "00" get
// as far as the missing unit, since only a lone "0" may go without one. "2562047h47m16.854775808s"
// adds up to exactly 2^63 and is refused only by the last check, for want of a minus sign.
TEST(ParseDuration, RefusesWithItsText) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {".s", R"(time: invalid duration ".s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"1\ts", R"(time: unknown unit "\ts" in duration "1\ts")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace brimfetch::cron
