/*
 * Checks TimeZone against cctz, the reference for both directions of conversion, and against fixed
 * instants for single cases. Comparisons with cctz go through Differences, which collects
 * mismatches and fails the test when it goes out of scope. The tests read the zone database under
 * /usr/share/zoneinfo, so it has to be installed. Tests that depend on TZ or TZDIR set them
 * through ScopedEnv before the environment is read, and TimeZoneFiles writes minimal and broken
 * files to a temporary directory.
 */
#include "cron/zone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <cctz/time_zone.h>

namespace brimfetch::cron {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
namespace fs = std::filesystem;

constexpr int64_t kHour = 3600;
constexpr cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

sys_seconds instant(int64_t s) { return sys_seconds(seconds(s)); }
int64_t utc(const cctz::civil_second& cs) { return cs - kEpoch; }

// The database as the process environment names it, which some tests change.
std::string database() { return TimeZone::DatabaseOf(common::Env::FromProcess()); }

// ASSERT_TRUE would need a void function, so a failed load is recorded here and the test goes on
// with UTC.
TimeZone load(const std::string& name) {
  auto zone = TimeZone::Load(name, database());
  EXPECT_TRUE(zone.has_value()) << name << ": " << (zone ? "" : zone.error().Text());
  return zone.value_or(TimeZone());
}

cctz::time_zone reference(const std::string& name) {
  cctz::time_zone zone;
  EXPECT_TRUE(cctz::load_time_zone(name, &zone)) << name;
  return zone;
}

// Collects differences from cctz; reports the first few, and how many.
class Differences {
 public:
  explicit Differences(std::string zone) : zone_(std::move(zone)) {}
  // The verdict falls here, so an object must end its life inside the test it belongs to. The
  // count is the full one even though the text stops after five differences.
  ~Differences() { EXPECT_EQ(count_, 0) << zone_ << ", first differences:\n" << first_.str(); }

  void Civil(const TimeZone& ours, const cctz::time_zone& ref, int64_t t) {
    const auto a = ours.ToCivil(instant(t));
    const auto b = ref.lookup(instant(t));
    if (a.time != b.cs || a.offset != b.offset || a.dst != b.is_dst || a.abbr != b.abbr) {
      record() << "at " << t << ": " << a.time << " " << a.offset << " " << a.dst << " " << a.abbr << ", cctz " << b.cs
            << " " << b.offset << " " << b.is_dst << " " << b.abbr << "\n";
    }
  }

  void Lookup(const TimeZone& ours, const cctz::time_zone& ref, const cctz::civil_second& cs) {
    const auto a = ours.Lookup(cs);
    const auto b = ref.lookup(cs);
    const int kind = b.kind == cctz::time_zone::civil_lookup::UNIQUE    ? TimeZone::Instants::kUnique
                     : b.kind == cctz::time_zone::civil_lookup::SKIPPED ? TimeZone::Instants::kSkipped
                                                                        : TimeZone::Instants::kRepeated;
    if (a.kind != kind || a.pre != b.pre || a.trans != b.trans || a.post != b.post) {
      record() << "lookup " << cs << ": " << a.kind << " " << a.pre.time_since_epoch().count() << " "
            << a.trans.time_since_epoch().count() << " " << a.post.time_since_epoch().count() << ", cctz " << kind
            << " " << b.pre.time_since_epoch().count() << " " << b.trans.time_since_epoch().count() << " "
            << b.post.time_since_epoch().count() << "\n";
    }
  }

 private:
  // Where the text of a difference goes: only the first few are kept.
  std::ostream& record() {
    // Emptied for each difference, so a zone that is wrong throughout doesn't pile up text.
    discard_.str({});
    return ++count_ <= 5 ? first_ : discard_;
  }

  std::string zone_;
  int count_ = 0;
  std::ostringstream first_, discard_;
};

// Compares wall times every 6 hours in [from, to), and at every transition
// cctz knows from `firstChange` to `to`: the instants next to it and the
// lookups of the wall times next to both ends of the jump and inside it.
void expectSameAsCctz(const TimeZone& ours, const std::string& name, int64_t firstChange, int64_t from, int64_t to) {
  // `name` is the reference's and need not be the name `ours` was loaded by: the test of Test/Slim
  // passes a full path.
  const cctz::time_zone ref = reference(name);
  Differences diff(name);
  for (int64_t t = from; t < to; t += 6 * kHour) diff.Civil(ours, ref, t);
  cctz::time_zone::civil_transition tr;
  int transitions = 0;
  for (sys_seconds tp = instant(firstChange); ref.next_transition(tp, &tr);) {
    // next_transition gives only the wall times on both sides of the jump, so the instant comes
    // from looking up the side after it. Berlin's spring change goes from 02:00 to 03:00; 03:00 is
    // unique and its `trans` is 01:00 UTC. In autumn `to` is 02:00, a repeated time, and `trans`
    // is again the change.
    tp = ref.lookup(tr.to).trans;
    if (tp >= instant(to)) break;
    ++transitions;
    const int64_t t = tp.time_since_epoch().count();
    for (int64_t d : {-1, 0, 1}) diff.Civil(ours, ref, t + d);
    // In a forward change the middle value falls in the gap. In a backward one to - from is
    // negative, so it falls in the repeated stretch.
    for (const auto& cs : {tr.from - 1, tr.from, tr.from + 1, tr.from + (tr.to - tr.from) / 2, tr.to - 1, tr.to,
                           tr.to + 1}) {
      diff.Lookup(ours, ref, cs);
    }
  }
  // Without this, a zone whose transitions were not found would pass on the six-hourly samples
  // alone. UTC has none.
  if (name != "UTC") {
    EXPECT_GT(transitions, 0) << name;
  }
}

TEST(TimeZone, AgreesWithCctz) {
  const int64_t early = utc(cctz::civil_second(1800, 1, 1));
  const int64_t from = utc(cctz::civil_second(1970, 1, 1)), to = utc(cctz::civil_second(2060, 1, 1));
  for (const char* name : {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Lord_Howe",
                           "America/Sao_Paulo", "Pacific/Chatham", "UTC", "Asia/Kolkata"}) {
    expectSameAsCctz(load(name), name, early, from, to);
  }
}

// Every zone of the database loads (so every footer in it parses) and shows
// the same wall times as cctz twice a year.
TEST(TimeZone, EveryDatabaseZoneAgreesWithCctz) {
  const fs::path root = "/usr/share/zoneinfo";
  int zones = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // Must come before the iterator moves on, while it still stands on the directory. Files under
    // right/ count leap seconds, which Load refuses.
    if (it->is_directory() && (name == "right" || name == "posix")) it.disable_recursion_pending();
    if (!it->is_regular_file()) continue;
    char magic[4] = {};
    std::ifstream(it->path(), std::ios::binary).read(magic, 4);
    // The database also holds text tables such as zone1970.tab. `magic` starts as zeros, so a file
    // shorter than four bytes can't match.
    if (std::string_view(magic, 4) != "TZif") continue;
    ++zones;
    const TimeZone ours = load(name);
    const cctz::time_zone ref = reference(name);
    Differences diff(name);
    for (int year = 1970; year < 2060; ++year) {
      // January and July fall on different sides of the usual daylight rules, in both hemispheres.
      for (int month : {1, 7}) diff.Civil(ours, ref, utc(cctz::civil_second(year, month, 1)));
    }
  }
  // Fails if the walk finds few files or none, when the loop would otherwise pass without a
  // comparison.
  EXPECT_GT(zones, 300);
}

// Past 2037 the files hold no transitions: the POSIX rule of the footer takes over.
TEST(TimeZone, FooterRuleAfterTheTable) {
  const TimeZone berlin = load("Europe/Berlin");
  struct Case {
    cctz::civil_second utc;
    int before, after;
  } changes[] = {
      {cctz::civil_second(2040, 3, 25, 1, 0, 0), 3600, 7200},   // last Sunday of March, 02:00 CET
      {cctz::civil_second(2040, 10, 28, 1, 0, 0), 7200, 3600},  // last Sunday of October, 03:00 CEST
      {cctz::civil_second(2099, 3, 29, 1, 0, 0), 3600, 7200},
  };
  for (const auto& c : changes) {
    EXPECT_EQ(berlin.ToCivil(instant(utc(c.utc) - 1)).offset, c.before) << c.utc;
    EXPECT_EQ(berlin.ToCivil(instant(utc(c.utc))).offset, c.after) << c.utc;
  }
  // 02:30 doesn't exist that night. Read with CET it is 01:30 UTC, with CEST 00:30, so `pre` comes
  // after `post` in time, with the change at 01:00 between them.
  const auto skipped = berlin.Lookup(cctz::civil_second(2040, 3, 25, 2, 30, 0));
  EXPECT_EQ(skipped.kind, TimeZone::Instants::kSkipped);
  EXPECT_EQ(skipped.pre, instant(utc(cctz::civil_second(2040, 3, 25, 1, 30, 0))));
  EXPECT_EQ(skipped.trans, instant(utc(cctz::civil_second(2040, 3, 25, 1, 0, 0))));
  EXPECT_EQ(skipped.post, instant(utc(cctz::civil_second(2040, 3, 25, 0, 30, 0))));
  // 02:30 comes twice: at 00:30 UTC while CEST still applies and at 01:30 under CET, so here `pre`
  // is the earlier instant.
  const auto repeated = berlin.Lookup(cctz::civil_second(2040, 10, 28, 2, 30, 0));
  EXPECT_EQ(repeated.kind, TimeZone::Instants::kRepeated);
  EXPECT_EQ(repeated.pre, instant(utc(cctz::civil_second(2040, 10, 28, 0, 30, 0))));
  EXPECT_EQ(repeated.trans, instant(utc(cctz::civil_second(2040, 10, 28, 1, 0, 0))));
  EXPECT_EQ(repeated.post, instant(utc(cctz::civil_second(2040, 10, 28, 1, 30, 0))));
}

// Each rule form, with the instant (UTC) of one change and the offsets on both sides.
TEST(TimeZone, PosixRuleForms) {
  struct Case {
    std::string rule;
    // In UTC. For M4.1.0/3:45 below, 03:45 on 5 April 2026 at +13:45 is 14:00 on 4 April; one
    // second earlier the offset is still 49500.
    cctz::civil_second change;
    int before, after;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", cctz::civil_second(2026, 3, 29, 1, 0, 0), 3600, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", cctz::civil_second(2026, 10, 25, 1, 0, 0), 7200, 3600},
      // Week 5 is the last such weekday, also in a month with only four.
      {"<+00>0<+01>,M2.5.0/0,M11.1.0/0", cctz::civil_second(2026, 2, 22, 0, 0, 0), 0, 3600},
      // Jn never counts 29 February, n does.
      {"<-03>3<-02>,J60/0,J300/0", cctz::civil_second(2024, 3, 1, 3, 0, 0), -10800, -7200},
      {"<-03>3<-02>,59/0,300/0", cctz::civil_second(2024, 2, 29, 3, 0, 0), -10800, -7200},
      {"<-03>3<-02>,59/0,300/0", cctz::civil_second(2023, 3, 1, 3, 0, 0), -10800, -7200},
      // Negative and over-24-hour times move the change to another day.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", cctz::civil_second(2026, 3, 29, 1, 0, 0), -7200, -3600},
      {"IST-2IDT,M3.4.4/26,M10.5.0", cctz::civil_second(2026, 3, 27, 0, 0, 0), 7200, 10800},
      {"IST-2IDT,M3.4.4/26,M10.5.0", cctz::civil_second(2026, 10, 24, 23, 0, 0), 10800, 7200},
      // Southern hemisphere: daylight time spans the new year; minutes in offsets and times.
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", cctz::civil_second(2026, 4, 4, 14, 0, 0), 49500, 45900},
      // A daylight name without a rule takes the usual one; an explicit daylight offset.
      {"EST5EDT", cctz::civil_second(2026, 3, 8, 7, 0, 0), -18000, -14400},
      {"<+10>-10<+11>-11:30,M10.1.0,M4.1.0/3", cctz::civil_second(2026, 10, 3, 16, 0, 0), 36000, 41400},
  };
  for (const auto& c : cases) {
    auto zone = TimeZone::FromPosix(c.rule);
    ASSERT_TRUE(zone.has_value()) << c.rule;
    EXPECT_EQ(zone->ToCivil(instant(utc(c.change) - 1)).offset, c.before) << c.rule << " " << c.change;
    EXPECT_EQ(zone->ToCivil(instant(utc(c.change))).offset, c.after) << c.rule << " " << c.change;
  }
  // Without a daylight name the footer has no rule, and its standard type applies throughout. The
  // sign is POSIX's: -5:30 lies east of UTC.
  auto fixed = TimeZone::FromPosix("<+0530>-5:30");
  ASSERT_TRUE(fixed.has_value());
  const auto civil = fixed->ToCivil(instant(0));
  EXPECT_EQ(civil.time, cctz::civil_second(1970, 1, 1, 5, 30, 0));
  EXPECT_EQ(civil.abbr, "+0530");
  // In order: empty, name too short, no offset, no end rule, month 13, week 6, J0 below 1, offset
  // over 24 h, time over 167 h, and a name that stops at the slash with no offset after it.
  for (const char* bad : {"", "CE-1", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
                          "CET-1CEST,J0,J365", "CET-25", "CET-1CEST,M3.5.0/168,M10.5.0", "Europe/Berlin"}) {
    EXPECT_FALSE(TimeZone::FromPosix(bad).has_value()) << bad;
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied, since the buffer getenv returned may change with the setenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restores the old value, or unsets the variable if it had none. Objects nested for the same
  // variable unwind in reverse order and so end at the original value.
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A version 2 TZif file without transitions: one type and a footer.
std::string slimFile(int32_t offset, const std::string& abbr, const std::string& footer) {
  auto u32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  };
  std::string out;
  for (int part = 0; part < 2; ++part) {
    // The zero bytes fill the header up to the counts. They need the count constructor, as a
    // literal would end at its first NUL.
    out += "TZif2" + std::string(15, '\0');
    const bool data = part == 1;  // the 32-bit part stays empty
    // In the header's order: isut, isstd, leap, time, type, chars. The last one includes the
    // abbreviation's closing NUL. The first part may have zero types because parseTzif skips it
    // without checking that count.
    for (uint32_t count : {0u, 0u, 0u, 0u, data ? 1u : 0u, data ? uint32_t(abbr.size() + 1) : 0u}) u32(out, count);
  }
  u32(out, static_cast<uint32_t>(offset));
  out += std::string(1, '\0') + std::string(1, '\0') + abbr + std::string(1, '\0');
  return out + "\n" + footer + "\n";
}

class TimeZoneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zone_test." + std::to_string(getpid()));
    fs::create_directories(dir_ / "Test");
    std::ifstream real("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
    const std::string berlin((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
    write("Test/Slim", slimFile(3600, "CET", "CET-1CEST,M3.5.0,M10.5.0/3"));
    write("Test/Truncated", berlin.substr(0, berlin.size() / 2));
    // substr(4) throws if the real file couldn't be read, so this fixture needs Europe/Berlin in
    // the database.
    write("Test/BadMagic", "TZjf" + berlin.substr(4));
    write("Test/BadFooter", slimFile(3600, "CET", "CET-1CEST,M3.5.0"));
    std::string noFooterEnd = slimFile(3600, "CET", "CET-1");
    // CET-1 is a valid rule by itself; only the closing newline is taken away.
    noFooterEnd.pop_back();
    write("Test/NoFooterEnd", noFooterEnd);
    write("Test/Fixed", slimFile(-10800, "-03", "<-03>3"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a test loads the file.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(TimeZoneFiles, ReadsTheDirectoryOfTzdir) {
  ScopedEnv tzdir("TZDIR", dir_.string());
  // A file of footer rule alone reads as the full Berlin table since 1997.
  // cctz honours TZDIR as well, so its reference is named by full path.
  const int64_t from = utc(cctz::civil_second(1997, 1, 1));
  expectSameAsCctz(load("Test/Slim"), "/usr/share/zoneinfo/Europe/Berlin", from, from,
                   utc(cctz::civil_second(2060, 1, 1)));
  EXPECT_EQ(load("Test/Fixed").ToCivil(instant(0)).offset, -10800);
  EXPECT_EQ(load("UTC").Name(), "UTC");  // no file needed
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Europe/Berlin", "unknown time zone Europe/Berlin"},  // not in this directory
      {"Test", "unknown time zone Test"},                    // a directory
      {"Test/Truncated", "malformed time zone data for Test/Truncated"},
      {"Test/BadMagic", "malformed time zone data for Test/BadMagic"},
      {"Test/BadFooter", "malformed time zone data for Test/BadFooter"},
      {"Test/NoFooterEnd", "malformed time zone data for Test/NoFooterEnd"},
      {dir_.string() + "/Test/Slim", "unknown time zone " + dir_.string() + "/Test/Slim"},
      {"Test/../Test/Slim", "unknown time zone Test/../Test/Slim"},
      {"", "unknown time zone "},
  };
  // Test/../Test/Slim would resolve to a file that exists, so its failure shows the name check at
  // work rather than a missing file.
  for (const auto& c : cases) {
    auto zone = TimeZone::Load(c.name, database());
    ASSERT_FALSE(zone.has_value()) << c.name;
    EXPECT_EQ(zone.error().Text(), c.want);
  }
}

TEST(TimeZone, RefusesUnknownAndOutsideNames) {
  ScopedEnv tzdir("TZDIR", std::nullopt);
  // No folder is passed, so these names are looked up in kDatabase. The last one is a text file
  // there, which fails on the magic.
  for (const char* name : {"Foo/Bar", "/usr/share/zoneinfo/Europe/Berlin", "../zoneinfo/Europe/Berlin",
                           "Europe/../Europe/Berlin", "zone1970.tab"}) {
    EXPECT_FALSE(TimeZone::Load(name).has_value()) << name;
  }
  EXPECT_EQ(TimeZone::Load("Foo/Bar").error().Text(), "unknown time zone Foo/Bar");
  EXPECT_EQ(TimeZone::Load("right/UTC").error().Text(),
            "time zone right/UTC counts leap seconds, which is not supported");
}

TEST(TimeZone, LocalZoneFollowsTz) {
  ScopedEnv tzdir("TZDIR", std::nullopt);
  // One instant on each side of the daylight rules, so a case shows both offsets of a zone that
  // has them.
  const int64_t january = utc(cctz::civil_second(2026, 1, 15)), july = utc(cctz::civil_second(2026, 7, 15));
  struct Case {
    std::optional<std::string> tz;
    std::string name;
    int january, july;
  } cases[] = {
      {"Asia/Tokyo", "Asia/Tokyo", 9 * 3600, 9 * 3600},
      {":America/New_York", "America/New_York", -5 * 3600, -4 * 3600},
      {":/usr/share/zoneinfo/Asia/Kolkata", "/usr/share/zoneinfo/Asia/Kolkata", 19800, 19800},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200},
      {"", "UTC", 0, 0},
      {"No/Such_Zone", "UTC", 0, 0},
      {"../../etc/passwd", "UTC", 0, 0},
  };
  // The last two cases must fail twice before UTC remains: Load finds no file or refuses the dots,
  // and as POSIX strings they break on a name that is too short, "No" or an empty one.
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    const TimeZone local = TimeZone::Local(common::Env::FromProcess());
    EXPECT_EQ(local.Name(), c.name) << *c.tz;
    EXPECT_EQ(local.ToCivil(instant(january)).offset, c.january) << *c.tz;
    EXPECT_EQ(local.ToCivil(instant(july)).offset, c.july) << *c.tz;
  }
  // Unset: /etc/localtime, as cctz reads it too.
  ScopedEnv tz("TZ", std::nullopt);
  const TimeZone local = TimeZone::Local(common::Env::FromProcess());
  const cctz::time_zone ref = cctz::local_time_zone();
  // The machine's zone is unknown here, so cctz supplies the expected offsets instead of fixed
  // numbers.
  for (int64_t t : {january, july}) EXPECT_EQ(local.ToCivil(instant(t)).offset, ref.lookup(instant(t)).offset);
}

}  // namespace
}  // namespace brimfetch::cron
