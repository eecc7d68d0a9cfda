// The next-time search against a brute-force oracle: random expressions and
// instants, every minute scanned in order with the reference time-zone
// library, around the daylight-saving changes of zones with one-hour and
// half-hour shifts.
#include <gtest/gtest.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <cctz/time_zone.h>

#include "cron/schedule.h"
#include "cron/zone.h"

namespace brimfetch::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Seconds = std::chrono::time_point<std::chrono::system_clock, seconds>;

// One field as the generator wrote it: its text and the values it means.
struct FieldSet {
  std::string text;
  std::bitset<60> values;
  bool star = false;  // a "*" or "?" item of step 1: the day rule then wants both day fields
};

struct Expression {
  std::string text;
  FieldSet minute, hour, dom, month, dow;
};

constexpr const char* kMonthNames[] = {"jan", "Feb", "MAR", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "Mon", "TUE", "wed", "thu", "fri", "sat"};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(1, 100) <= percent; }

  // A field of values lo..hi; `names` (when given) may replace numbers.
  FieldSet field(int lo, int hi, int starPercent, const char* const* names = nullptr) {
    FieldSet f;
    if (chance(starPercent)) {
      f.text = chance(80) ? "*" : "?";
      for (int v = lo; v <= hi; ++v) f.values.set(v);
      f.star = true;
      return f;
    }
    const int items = uniform(1, 3);
    for (int i = 0; i < items; ++i) {
      if (i > 0) f.text += ',';
      item(f, lo, hi, names);
    }
    return f;
  }

  Expression expression() {
    Expression e;
    if (chance(8)) {
      struct Descriptor {
        const char* text;
        int minute, hour, dom, month, dow;  // -1: every value
      };
      static constexpr Descriptor kDescriptors[] = {{"@hourly", 0, -1, -1, -1, -1}, {"@daily", 0, 0, -1, -1, -1},
                                                     {"@midnight", 0, 0, -1, -1, -1}, {"@weekly", 0, 0, -1, -1, 0},
                                                     {"@monthly", 0, 0, 1, -1, -1}};
      const Descriptor& d = kDescriptors[uniform(0, 4)];
      auto fixed = [](int v, int lo, int hi) {
        FieldSet f;
        if (v < 0) {
          for (int x = lo; x <= hi; ++x) f.values.set(x);
          f.star = true;
        } else {
          f.values.set(v);
        }
        return f;
      };
      e = {d.text, fixed(d.minute, 0, 59), fixed(d.hour, 0, 23), fixed(d.dom, 1, 31), fixed(d.month, 1, 12),
           fixed(d.dow, 0, 6)};
      return e;
    }
    e.minute = field(0, 59, 15);
    e.hour = chance(40) ? aroundChanges() : field(0, 23, 40);
    e.dom = field(1, 31, 75);
    e.month = field(1, 12, 80, kMonthNames);
    e.dow = field(0, 6, 75, kDayNames);
    const char* blank = chance(80) ? " " : " \t ";
    e.text = e.minute.text + blank + e.hour.text + blank + e.dom.text + blank + e.month.text + blank + e.dow.text;
    return e;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::string value(int v, int lo, const char* const* names) {
    if (names != nullptr && chance(40)) return names[v - lo];
    return std::to_string(v);
  }

  void item(FieldSet& f, int lo, int hi, const char* const* names) {
    int first = lo, last = hi;
    std::string text = "*";
    const int kind = uniform(0, 3);
    if (kind == 0) {  // a
      first = last = uniform(lo, hi);
      text = value(first, lo, names);
    } else if (kind == 1) {  // a-b
      first = uniform(lo, hi);
      last = uniform(first, hi);
      text = value(first, lo, names) + "-" + value(last, lo, names);
    }
    const bool whole = text == "*";
    int step = 1;
    if (whole || chance(30)) {
      step = uniform(1, std::max(1, (hi - lo) / 2));
      text += "/" + std::to_string(step);
      if (kind == 0) last = hi;  // "a/n" runs from a up to the maximum
    }
    for (int v = first; v <= last; v += step) f.values.set(v);
    f.star = f.star || (whole && step == 1);
    f.text += text;
  }

  // Hours inside and beside the changes of the zones under test.
  FieldSet aroundChanges() {
    FieldSet f;
    const int a = uniform(0, 3);
    const int b = uniform(a, 4);
    f.text = std::to_string(a) + "-" + std::to_string(b);
    for (int v = a; v <= b; ++v) f.values.set(v);
    return f;
  }

  std::mt19937 rng_;
};

bool matches(const Expression& e, const cctz::civil_second& c) {
  if (!e.minute.values[c.minute()] || !e.hour.values[c.hour()] || !e.month.values[c.month()]) return false;
  const int weekday = (static_cast<int>(cctz::get_weekday(cctz::civil_day(c))) + 1) % 7;
  const bool dom = e.dom.values[c.day()];
  const bool dow = e.dow.values[weekday];
  return e.dom.star || e.dow.star ? dom && dow : dom || dow;
}

// Whether the minute starting at `u` is a firing: its wall time matches and
// this is that wall time's first occurrence, or the clocks jumped forward
// onto `u` over a wall time that matches.
bool fires(const Expression& e, const cctz::time_zone& tz, Seconds u) {
  const cctz::civil_second here = cctz::convert(u, tz);
  if (matches(e, here) && tz.lookup(here).pre == u) return true;
  const cctz::civil_second before = cctz::convert(u - minutes(1), tz);
  for (cctz::civil_second skipped = before + 60; skipped < here; skipped += 60) {
    if (matches(e, skipped)) return true;
  }
  return false;
}

TEST(NextOracle, MatchesAMinuteByMinuteScan) {
  const uint32_t seed = 20261215;
  SCOPED_TRACE("PRNG seed " + std::to_string(seed));
  Generator gen(seed);

  struct Zone {
    std::string name;
    cctz::time_zone ref;
    TimeZone ours;
    std::vector<Seconds> changes;
  };
  std::vector<Zone> zones;
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "UTC"}) {
    Zone z{name, {}, {}, {}};
    ASSERT_TRUE(cctz::load_time_zone(name, &z.ref)) << name;
    auto ours = TimeZone::Load(name);
    ASSERT_TRUE(ours.has_value()) << name;
    z.ours = *ours;
    // The changes of 2025 to 2028, where most references are put.
    Seconds t = cctz::convert(cctz::civil_second(2025, 1, 1), z.ref);
    const Seconds end = cctz::convert(cctz::civil_second(2028, 1, 1), z.ref);
    cctz::time_zone::civil_transition tr;
    while (t < end && z.ref.next_transition(t, &tr)) {
      t = z.ref.lookup(tr.to).trans;
      z.changes.push_back(t);
    }
    zones.push_back(std::move(z));
  }
  ASSERT_GE(zones[2].changes.size(), 6u) << "Lord Howe changes twice a year";

  const Seconds rangeStart = cctz::convert(cctz::civil_second(2025, 1, 1), cctz::utc_time_zone());
  const int kCases = 1000;
  const auto horizon = std::chrono::hours(24 * 35);
  int found = 0;
  for (int n = 0; n < kCases; ++n) {
    const Zone& z = zones[gen.uniform(0, static_cast<int>(zones.size()) - 1)];
    const Expression e = gen.expression();
    std::string source = e.text;
    TimeZone local = z.ours;
    switch (gen.uniform(0, 2)) {
      case 0:
        source = "TZ=" + z.name + " " + source;
        local = TimeZone();
        break;
      case 1:
        source = "CRON_TZ=" + z.name + "  " + source + " ";
        local = TimeZone();
        break;
      default:
        break;  // the zone comes as the local one
    }
    Seconds ref;
    if (!z.changes.empty() && gen.chance(70)) {
      const Seconds change = z.changes[gen.uniform(0, static_cast<int>(z.changes.size()) - 1)];
      // Right at the change too: the second before it is where the wall clock jumps.
      ref = change + seconds(gen.chance(25) ? gen.uniform(-2, 0) : gen.uniform(-2 * 86400, 3600));
    } else {
      ref = rangeStart + seconds(gen.uniform(0, 3 * 365 * 86400));
    }
    const auto fraction = std::chrono::milliseconds(gen.chance(30) ? gen.uniform(1, 999) : 0);

    auto show = [&](Seconds t) { return cctz::format("%Y-%m-%d %H:%M:%S %z", t, z.ref); };
    SCOPED_TRACE("case " + std::to_string(n) + ": \"" + source + "\" from " + show(ref) +
                 " + " + std::to_string(fraction.count()) + "ms");
    auto parsed = Parse(source, local);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    const std::optional<Time> got = (*parsed)->Next(Time(ref) + fraction);

    std::optional<Seconds> want;
    Seconds u = std::chrono::ceil<minutes>(ref + seconds(1));
    for (; u <= ref + horizon; u += minutes(1)) {
      if (fires(e, z.ref, u)) {
        want = u;
        break;
      }
    }
    if (want) {
      ++found;
      ASSERT_TRUE(got.has_value()) << "want " << show(*want);
      EXPECT_EQ(*got, Time(*want)) << "got " << show(std::chrono::floor<seconds>(*got)) << ", want " << show(*want);
    } else if (got) {
      // Beyond the scanned span: it must still be a firing, and later than the span.
      const Seconds g = std::chrono::floor<seconds>(*got);
      EXPECT_GT(g, ref + horizon);
      EXPECT_TRUE(fires(e, z.ref, g)) << show(g);
    }
  }
  // Most expressions fire within the span, so most cases compare an answer.
  EXPECT_GT(found, kCases / 2);
}

}  // namespace
}  // namespace brimfetch::cron
