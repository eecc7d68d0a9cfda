/*
 * Pins schedule parsing and the next-firing search to literal strings: exact error texts for
 * refused input, and wall time, offset and weekday for accepted input. A typical case turns a
 * written reference time into an instant, parses the schedule, asks it for one or more firings and
 * formats them back to text for comparison. The helpers work in UTC unless a test passes a zone,
 * so a daylight-saving case must pass the same zone for parsing, reading and printing. Helpers
 * record a failure and return a fallback value instead of stopping, which is why tests check a
 * parsed schedule for null before using it.
 */
#include "cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brimfetch::cron {
namespace {

using std::chrono::seconds;

// A default-constructed zone has to behave as UTC, since the expected strings printed with it
// carry +0000.
const TimeZone kUtc;

// A name that fails to load is recorded as a test failure, and the default zone stands in so that
// the caller still gets a usable object.
TimeZone zone(const std::string& name) {
  auto tz = TimeZone::Load(name);
  EXPECT_TRUE(tz.has_value()) << name;
  return tz.value_or(TimeZone());
}

// "2026-02-01 00:00:00" or "2026-02-01 00:00:00.25", read in `tz`.
Time at(const std::string& text, const TimeZone& tz = kUtc) {
  // %n stores how many characters were consumed but does not count as a conversion, so a full
  // match returns 6, not 7.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used), 6) << text;
  // Whatever follows the seconds is read as a decimal fraction: ".25" gives 0.25. Text that ends
  // with the seconds gives 0.
  const double fraction = used < static_cast<int>(text.size()) ? std::stod(text.substr(used)) : 0;
  const auto found = tz.Lookup(cctz::civil_second(y, mo, d, h, mi, s));
  // Only wall times that occur exactly once are accepted. 02:30 in Berlin on 2026-10-25 happens
  // twice and would fail here, so such an instant has to be written in UTC instead.
  EXPECT_EQ(found.kind, TimeZone::Instants::kUnique) << text;
  // Rounding matters because a fraction such as 0.999 has no exact double; plain truncation could
  // land one clock tick too low.
  return Time(found.pre) + std::chrono::round<Time::duration>(std::chrono::duration<double>(fraction));
}

// The fraction of a second is cut off before printing, so a result that must be exact below the
// second has to be compared as a Time, not through this text.
std::string show(std::optional<Time> t, const TimeZone& tz = kUtc) {
  if (!t) return "never";
  // Monday comes first because cctz numbers weekdays from Monday, unlike the cron fields, where 0
  // is Sunday.
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const auto c = tz.ToCivil(std::chrono::floor<std::chrono::seconds>(*t));
  // The offset is in seconds. It becomes minutes without a sign, since the sign is printed
  // separately: -18000 gives 300 and prints as -0500.
  const int off = std::abs(c.offset) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d %s", static_cast<int>(c.time.year()),
                c.time.month(), c.time.day(), c.time.hour(), c.time.minute(), c.time.second(),
                c.offset < 0 ? '-' : '+', off / 60, off % 60,
                kDays[static_cast<int>(cctz::get_weekday(cctz::civil_day(c.time)))]);
  return buf;
}

// The first `n` firings after `from`, each written in `tz`.
std::vector<std::string> firings(const Schedule& s, Time from, size_t n, const TimeZone& tz = kUtc) {
  std::vector<std::string> out;
  // Each firing becomes the next reference, so the list only moves on because Next answers
  // strictly after its argument.
  std::optional<Time> t = from;
  // When the schedule runs out, "never" is appended once and the loop ends, so the result can be
  // shorter than n.
  while (out.size() < n && t) {
    t = s.Next(*t);
    out.push_back(show(t, tz));
  }
  return out;
}

// Returns null after recording the parser's message, so callers need an ASSERT_NE before they
// dereference the result.
std::shared_ptr<const Schedule> parsed(const std::string& schedule, const TimeZone& local = kUtc) {
  auto s = Parse(schedule, local);
  EXPECT_TRUE(s.has_value()) << schedule << ": " << (s ? "" : s.error().Text());
  return s ? *s : nullptr;
}

// The texts also pin the order of the checks. In "60/5" the step first stretches the range to
// 60..59, so the complaint is about its beginning lying beyond its end, not about 60 exceeding the
// maximum. "TZ=UTC" lacks the blank that ends the prefix, while "TZ=UTC " has it and fails later
// with zero fields. A leading blank keeps " @hourly" from being taken as a descriptor, so it is
// counted as one field.
TEST(ScheduleParse, RefusesWithItsText) {
  struct Case {
    std::string schedule;
    std::string want;
  } cases[] = {
      {"0 9 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 9 * * 1-7", "end of range (7) above maximum (6): 1-7"},
      {"0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 1 13 *", "end of range (13) above maximum (12): 13"},
      {"60/5 * * * *", "beginning of range (60) beyond end of range (59): 60/5"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 * 0-3 *", "beginning of range (0) below minimum (1): 0-3"},
      {"5-3 * * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"0 0 * dec-jan *", "beginning of range (12) beyond end of range (1): dec-jan"},
      {"0 0 * * */0", "step of range should be a positive number: */0"},
      {"*/-2 * * * *", "negative number (-2) not allowed: -2"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *", R"(failed to parse int from x: strconv.Atoi: parsing "x": invalid syntax)"},
      {"0 0 * * monday", R"(failed to parse int from monday: strconv.Atoi: parsing "monday": invalid syntax)"},
      {"0 jan * * *", R"(failed to parse int from jan: strconv.Atoi: parsing "jan": invalid syntax)"},
      {"*/ * * * *", R"(failed to parse int from : strconv.Atoi: parsing "": invalid syntax)"},
      {"*-5 * * * *", R"(failed to parse int from *: strconv.Atoi: parsing "*": invalid syntax)"},
      {"99999999999999999999 * * * *",
       "failed to parse int from 99999999999999999999: "
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {"0\t9  *", "expected exactly 5 fields, found 3: [0 9 *]"},
      {"", "expected exactly 5 fields, found 0: []"},
      {"TZ=UTC ", "expected exactly 5 fields, found 0: []"},
      {" @hourly", "expected exactly 5 fields, found 1: [@hourly]"},
      {"@Hourly", "unrecognized descriptor: @Hourly"},
      {"@hourly ", "unrecognized descriptor: @hourly "},
      {"@every", "unrecognized descriptor: @every"},
      {"@every  1h", R"(failed to parse duration @every  1h: time: invalid duration " 1h")"},
      {"@every 1h ", R"(failed to parse duration @every 1h : time: unknown unit "h " in duration "1h ")"},
      {"@every 90", R"(failed to parse duration @every 90: time: missing unit in duration "90")"},
      {"TZ=Foo/Bar 0 9 * * *", "provided bad location Foo/Bar: unknown time zone Foo/Bar"},
      {"CRON_TZ= 0 9 * * *", "provided bad location : unknown time zone "},
      {"TZ=/etc/localtime 0 9 * * *", "provided bad location /etc/localtime: invalid time zone name /etc/localtime"},
      {"TZ=UTC", "missing schedule after time zone: TZ=UTC"},
      {"CRON_TZ=Asia/Tokyo", "missing schedule after time zone: CRON_TZ=Asia/Tokyo"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.schedule, kUtc);
    // Stops the test if the string is accepted, because there would be no error to read in the
    // next check.
    ASSERT_FALSE(s.has_value()) << c.schedule;
    EXPECT_EQ(s.error().Text(), c.want) << c.schedule;
  }
}

TEST(ScheduleNext, FiveFieldExpressions) {
  struct Case {
    std::string schedule;
    std::string from;
    std::vector<std::string> want;
  } cases[] = {
      {"0 */6 * * *", "2026-01-01 01:00:00",
       {"2026-01-01 06:00:00 +0000 Thu", "2026-01-01 12:00:00 +0000 Thu", "2026-01-01 18:00:00 +0000 Thu",
        "2026-01-02 00:00:00 +0000 Fri"}},
      {"0 9 * * MON-fri", "2026-01-02 10:00:00",
       {"2026-01-05 09:00:00 +0000 Mon", "2026-01-06 09:00:00 +0000 Tue", "2026-01-07 09:00:00 +0000 Wed",
        "2026-01-08 09:00:00 +0000 Thu", "2026-01-09 09:00:00 +0000 Fri", "2026-01-12 09:00:00 +0000 Mon"}},
      // Either day field may match when neither is a plain "*".
      {"0 0 13 * 5", "2026-03-01 00:00:00",
       {"2026-03-06 00:00:00 +0000 Fri", "2026-03-13 00:00:00 +0000 Fri", "2026-03-20 00:00:00 +0000 Fri",
        "2026-03-27 00:00:00 +0000 Fri", "2026-04-03 00:00:00 +0000 Fri", "2026-04-10 00:00:00 +0000 Fri",
        "2026-04-13 00:00:00 +0000 Mon"}},
      {"0 0 13 * *", "2026-02-01 00:00:00",
       {"2026-02-13 00:00:00 +0000 Fri", "2026-03-13 00:00:00 +0000 Fri", "2026-04-13 00:00:00 +0000 Mon"}},
      {"0 0 */2 * 5", "2026-02-01 00:00:00",
       {"2026-02-03 00:00:00 +0000 Tue", "2026-02-05 00:00:00 +0000 Thu", "2026-02-06 00:00:00 +0000 Fri",
        "2026-02-07 00:00:00 +0000 Sat", "2026-02-09 00:00:00 +0000 Mon"}},
      {"0 0 1,15 * 1", "2026-02-01 00:00:00",
       {"2026-02-02 00:00:00 +0000 Mon", "2026-02-09 00:00:00 +0000 Mon", "2026-02-15 00:00:00 +0000 Sun",
        "2026-02-16 00:00:00 +0000 Mon", "2026-02-23 00:00:00 +0000 Mon", "2026-03-01 00:00:00 +0000 Sun"}},
      // "*/1" and "?" count as "*": both day fields must match, so Fridays only.
      {"0 0 */1 * 5", "2026-02-01 00:00:00", {"2026-02-06 00:00:00 +0000 Fri", "2026-02-13 00:00:00 +0000 Fri"}},
      {"0 0 ? * fri", "2026-02-01 00:00:00", {"2026-02-06 00:00:00 +0000 Fri", "2026-02-13 00:00:00 +0000 Fri"}},
      // A full range without "*" is not a wildcard: every day matches.
      {"0 0 1-31 * 5", "2026-02-01 00:00:00", {"2026-02-02 00:00:00 +0000 Mon", "2026-02-03 00:00:00 +0000 Tue"}},
      {"5/20 10 * * *", "2026-02-01 00:00:00",
       {"2026-02-01 10:05:00 +0000 Sun", "2026-02-01 10:25:00 +0000 Sun", "2026-02-01 10:45:00 +0000 Sun",
        "2026-02-02 10:05:00 +0000 Mon"}},
      {"0,,30 8 * * *", "2026-02-01 08:00:00", {"2026-02-01 08:30:00 +0000 Sun", "2026-02-02 08:00:00 +0000 Mon"}},
      {"0 0 1 JUL,jan *", "2026-02-01 00:00:00",
       {"2026-07-01 00:00:00 +0000 Wed", "2027-01-01 00:00:00 +0000 Fri"}},
      {"0 0 29 2 *", "2026-03-01 00:00:00", {"2028-02-29 00:00:00 +0000 Tue", "2032-02-29 00:00:00 +0000 Sun"}},
      {"30 23 31 12 *", "2026-12-31 23:30:00", {"2027-12-31 23:30:00 +0000 Fri"}},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.schedule);
    ASSERT_NE(s, nullptr);
    // The length of the expected list decides how many firings are requested.
    EXPECT_EQ(firings(*s, at(c.from), c.want.size()), c.want) << c.schedule;
  }
}

// Blanks around a descriptor are trimmed only after a zone prefix, so "TZ=UTC   @hourly  " parses
// here although "@hourly " alone is refused.
TEST(ScheduleNext, Descriptors) {
  struct Case {
    std::string schedule;
    std::vector<std::string> want;  // from 2026-03-14 10:20:30.5 UTC, a Saturday
  } cases[] = {
      {"@yearly", {"2027-01-01 00:00:00 +0000 Fri", "2028-01-01 00:00:00 +0000 Sat"}},
      {"@annually", {"2027-01-01 00:00:00 +0000 Fri"}},
      {"@monthly", {"2026-04-01 00:00:00 +0000 Wed", "2026-05-01 00:00:00 +0000 Fri"}},
      {"@weekly", {"2026-03-15 00:00:00 +0000 Sun", "2026-03-22 00:00:00 +0000 Sun"}},
      {"@daily", {"2026-03-15 00:00:00 +0000 Sun", "2026-03-16 00:00:00 +0000 Mon"}},
      {"@midnight", {"2026-03-15 00:00:00 +0000 Sun"}},
      {"@hourly", {"2026-03-14 11:00:00 +0000 Sat", "2026-03-14 12:00:00 +0000 Sat"}},
      {"TZ=UTC   @hourly  ", {"2026-03-14 11:00:00 +0000 Sat"}},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.schedule);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(firings(*s, at("2026-03-14 10:20:30.5"), c.want.size()), c.want) << c.schedule;
  }
}

// The search cuts the reference to its whole second and starts one second later. From 10:00:00 it
// starts at 10:00:01 and reaches 11:00, while 09:59:59 and 09:59:59.999 both start at 10:00:00,
// which already matches.
TEST(ScheduleNext, StrictlyAfterTheReference) {
  auto s = parsed("0 * * * *");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(show(s->Next(at("2026-01-01 10:00:00"))), "2026-01-01 11:00:00 +0000 Thu");
  EXPECT_EQ(show(s->Next(at("2026-01-01 09:59:59.999"))), "2026-01-01 10:00:00 +0000 Thu");
  EXPECT_EQ(show(s->Next(at("2026-01-01 09:59:59"))), "2026-01-01 10:00:00 +0000 Thu");
}

// The search stops before 1 January of the reference year plus six, which is what ends it for
// dates that do not exist, such as 30 February. From 2098 the limit is 2104-01-01, just short of
// the leap day; from 2099 it is 2105-01-01. An hour field of "," holds no values and gives up
// before searching.
TEST(ScheduleNext, GivesUpAfterTheFifthYear) {
  struct Case {
    std::string schedule;
    std::string from;
    std::string want;
  } cases[] = {
      {"0 0 30 2 *", "2026-01-01 00:00:00", "never"},
      {"0 0 31 4,6,9,11 *", "2026-01-01 00:00:00", "never"},
      {"0 , * * *", "2026-01-01 00:00:00", "never"},
      // 2100 is no leap year, so after 2096 the next 29 February is in 2104:
      // found from 2099 (2104 is the fifth year after), not from 2098.
      {"0 0 29 2 *", "2095-03-01 00:00:00", "2096-02-29 00:00:00 +0000 Wed"},
      {"0 0 29 2 *", "2098-03-01 00:00:00", "never"},
      {"0 0 29 2 *", "2099-03-01 00:00:00", "2104-02-29 00:00:00 +0000 Fri"},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.schedule);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(show(s->Next(at(c.from))), c.want) << c.schedule << " from " << c.from;
  }
}

// The duration is floored to whole seconds and then raised to at least 1: "1.9s" becomes 1,
// "500ms" floors to 0 and becomes 1, and "-5m" also ends up as 1. The two micro signs in the table
// are different characters, and both must be accepted.
TEST(ScheduleNext, EveryRoundsToWholeSeconds) {
  struct Case {
    std::string duration;
    long long delay;
  } cases[] = {
      {"90s", 90},         {"1h30m", 5400},        {"1.5h", 5400}, {"500ms", 1},  {"0", 1},
      {"-5m", 1},          {"1.9s", 1},            {"90.5s", 90},  {"+2s", 2},    {"2500000us", 2},
      {"3000000µs", 3},    {"4000000μs", 4},       {"1h1ns", 3600}, {"999ms", 1}, {"1m0.999s", 60},
  };
  // The fraction exposes a delay added to the uncut reference: "90s" must give 10:01:30 exactly,
  // not 10:01:30.75.
  const Time ref = at("2026-01-01 10:00:00.75");
  for (const auto& c : cases) {
    auto s = parsed("@every " + c.duration);
    ASSERT_NE(s, nullptr);
    // Counted from the reference cut down to the whole second.
    EXPECT_EQ(s->Next(ref), at("2026-01-01 10:00:00") + seconds(c.delay)) << c.duration;
  }
}

TEST(ScheduleNext, ZonePrefixWinsOverTheLocalZone) {
  // POSIX offsets count westward, so "<+05>-5" is five hours ahead of UTC. The prefix's zone is
  // looked up through the local zone's database, so this also covers that lookup for differently
  // built local zones.
  for (const auto& local : {kUtc, *TimeZone::FromPosix("<+05>-5"), zone("America/New_York")}) {
    auto s = parsed("CRON_TZ=Asia/Tokyo 30 8 * * *", local);
    ASSERT_NE(s, nullptr);
    // The reference is already 09:00 in Tokyo, so the next 08:30 there falls on 2 January, which
    // is 23:30 UTC on the 1st.
    EXPECT_EQ(show(s->Next(at("2026-01-01 00:00:00")), kUtc), "2026-01-01 23:30:00 +0000 Thu") << local.Name();
  }
  // Without a prefix the given local zone applies; a tab may end the prefix.
  auto local = parsed("30 8 * * *", zone("Asia/Tokyo"));
  auto tab = parsed("TZ=Asia/Tokyo\t30 8 * * *");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(show(local->Next(at("2026-01-01 00:00:00"))), "2026-01-01 23:30:00 +0000 Thu");
  EXPECT_EQ(show(tab->Next(at("2026-01-01 00:00:00"))), "2026-01-01 23:30:00 +0000 Thu");
}

// Spring forward in Berlin: 2026-03-29 02:00 CET becomes 03:00 CEST.
// Fall back: 2026-10-25 03:00 CEST becomes 02:00 CET.
TEST(ScheduleNext, DaylightSavingInBerlin) {
  const TimeZone berlin = zone("Europe/Berlin");
  // Reads the reference, evaluates the schedule and prints the firings all in Berlin time. A
  // schedule that fails to parse yields an empty list, which then fails the comparison.
  auto fire = [&](const std::string& schedule, const std::string& from, size_t n) {
    auto s = parsed(schedule, berlin);
    return s ? firings(*s, at(from, berlin), n, berlin) : std::vector<std::string>{};
  };
  // 02:30 does not exist on the 29th, so its lookup is reported as skipped and the firing moves to
  // the jump itself, 03:00 +0200.
  EXPECT_EQ(fire("30 2 * * *", "2026-03-28 12:00:00", 2),
            (std::vector<std::string>{"2026-03-29 03:00:00 +0200 Sun", "2026-03-30 02:30:00 +0200 Mon"}));
  // Several skipped wall times collapse into one firing; 03:00 itself is that same instant.
  EXPECT_EQ(fire("*/20 2,3 * * *", "2026-03-29 01:00:00", 4),
            (std::vector<std::string>{"2026-03-29 03:00:00 +0200 Sun", "2026-03-29 03:20:00 +0200 Sun",
                                      "2026-03-29 03:40:00 +0200 Sun", "2026-03-30 02:00:00 +0200 Mon"}));
  // The skipped 02:00 fires at the jump, and the search then continues from 03:00:01, so the
  // regular 03:00 firing does not come out a second time.
  EXPECT_EQ(fire("0 * * * *", "2026-03-29 00:30:00", 3),
            (std::vector<std::string>{"2026-03-29 01:00:00 +0100 Sun", "2026-03-29 03:00:00 +0200 Sun",
                                      "2026-03-29 04:00:00 +0200 Sun"}));
  // A repeated wall time fires once, at its first occurrence.
  EXPECT_EQ(fire("30 2 * * *", "2026-10-24 12:00:00", 2),
            (std::vector<std::string>{"2026-10-25 02:30:00 +0200 Sun", "2026-10-26 02:30:00 +0100 Mon"}));
  // Two real hours pass between the firings at 02:00 +0200 and 03:00 +0100, because the second
  // 02:00 is not a firing.
  EXPECT_EQ(fire("0 * * * *", "2026-10-25 00:30:00", 4),
            (std::vector<std::string>{"2026-10-25 01:00:00 +0200 Sun", "2026-10-25 02:00:00 +0200 Sun",
                                      "2026-10-25 03:00:00 +0100 Sun", "2026-10-25 04:00:00 +0100 Sun"}));
  // Searching from inside the second pass does not return to the first one.
  auto s = parsed("45 2 * * *", berlin);
  ASSERT_NE(s, nullptr);
  const Time secondPass = at("2026-10-25 01:30:00");  // UTC, so 02:30 CET
  EXPECT_EQ(show(secondPass, berlin), "2026-10-25 02:30:00 +0100 Sun");
  // 02:45 on the 25th maps to its first occurrence, 00:45 UTC, which lies before the 01:30 UTC
  // reference. The search rejects it and moves on to the next day.
  EXPECT_EQ(show(s->Next(secondPass), berlin), "2026-10-26 02:45:00 +0100 Mon");
}

}  // namespace
}  // namespace brimfetch::cron
