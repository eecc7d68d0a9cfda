/*
 * Reads TZif files and POSIX TZ strings into one immutable Data and converts between instants and
 * wall times with it. parseTzif fills the table of transitions and hands the footer string to
 * PosixParser; FromPosix builds a Data from such a string alone. typeAt and changesIn answer from
 * the table up to its last transition and from the footer's rule after it. ToCivil needs typeAt
 * only, while Lookup tries the offsets in force around a wall time. Type indices are checked or
 * generated during parsing, so the queries index `types` without a check.
 */
#include "cron/zone.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace brimfetch::cron {

namespace {

using common::Fail;

// A local time type.
struct Type {
  int32_t offset = 0;  // seconds east of UTC
  bool dst = false;
  std::string abbr;
};

// The day of a POSIX TZ rule: Jn (1-365, 29 February never counted),
// n (0-365, counted) or Mm.w.d (day d of week w of month m, 5 = last).
struct Rule {
  enum Form { kJulian, kZeroBased, kMonthWeek } form = kMonthWeek;
  int n = 0;
  int month = 0, week = 0, weekday = 0;
  int32_t time = 2 * 3600;  // local wall time of the change, -167 h to 167 h
};

// The rule of a POSIX TZ string, as indices into Data::types.
struct Footer {
  int stdType = 0;
  bool hasDst = false;
  int dstType = 0;
  Rule start, end;  // start of daylight time, end of daylight time
};

// A change of the local time type: from `at` on, `type` applies.
struct Change {
  int64_t at;
  int type;
};

constexpr cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);
constexpr int64_t kDay = 86400;
// More than any offset, so a window of this size around a wall time holds
// every instant that can show it.
constexpr int64_t kWindow = 2 * kDay;
constexpr size_t kMaxFileSize = 1 << 20;

}  // namespace

// `at` and `typeOf` run in parallel. The footer's types are appended to `types` after the file's
// own, so the indices in `typeOf` stay valid.
struct TimeZone::Data {
  std::string name;
  std::vector<int64_t> at;  // transitions, ascending
  std::vector<int> typeOf;  // type from each transition on
  std::vector<Type> types;  // never empty; types[0] applies before the first transition
  std::optional<Footer> footer;  // after the last transition
};

namespace {

using Data = TimeZone::Data;

int64_t yearOf(int64_t t) { return (kEpoch + t).year(); }

int64_t daysSinceEpoch(const cctz::civil_day& d) { return d - cctz::civil_day(1970, 1, 1); }

// The local date a rule names in `year`, as days since 1970-01-01.
int64_t ruleDay(const Rule& r, int64_t year) {
  const cctz::civil_day jan1(year, 1, 1);
  switch (r.form) {
    case Rule::kJulian: {
      // 28 February to 1 March is two days only in a leap year. There J60, 1 March, lies 60 days
      // after 1 January instead of 59, hence the extra day from n = 60 on.
      const bool leap = cctz::civil_day(year, 3, 1) - cctz::civil_day(year, 2, 28) == 2;
      return daysSinceEpoch(jan1 + (r.n - 1) + (leap && r.n >= 60 ? 1 : 0));
    }
    case Rule::kZeroBased:
      return daysSinceEpoch(jan1 + r.n);
    case Rule::kMonthWeek:
      break;
  }
  const cctz::civil_day first(year, r.month, 1);
  const int length = static_cast<int>(cctz::civil_day(cctz::civil_month(first) + 1) - first);
  const int firstWeekday = (static_cast<int>(cctz::get_weekday(first)) + 1) % 7;  // Sunday = 0
  // The first such weekday of the month, plus whole weeks. For M2.5.0 in 2026, 1 February is a
  // Sunday, so this gives 1 + 0 + 28 = 29, and the loop below steps back to 22, the last Sunday.
  int day = 1 + (r.weekday - firstWeekday + 7) % 7 + 7 * (r.week - 1);
  while (day > length) day -= 7;
  return daysSinceEpoch(first) + day - 1;
}

// The footer's changes in `year`, after the last transition of the table.
void footerChanges(const Data& d, int64_t year, std::vector<Change>& out) {
  const Footer& f = *d.footer;
  if (!f.hasDst) return;
  // A rule's time is read on the clock in force before the change: standard time for the start,
  // daylight time for the end. With CET-1CEST,M3.5.0,M10.5.0/3 that is 02:00 - 1 h and 03:00 - 2
  // h, both 01:00 UTC.
  const int64_t start = ruleDay(f.start, year) * kDay + f.start.time - d.types[f.stdType].offset;
  const int64_t end = ruleDay(f.end, year) * kDay + f.end.time - d.types[f.dstType].offset;
  for (const Change c : {Change{start, f.dstType}, Change{end, f.stdType}}) {
    // The table wins where both speak: a rule change at or before the last transition is dropped.
    if (d.at.empty() || c.at > d.at.back()) out.push_back(c);
  }
}

// The changes in (lo, hi], ascending.
std::vector<Change> changesIn(const Data& d, int64_t lo, int64_t hi) {
  std::vector<Change> out;
  for (auto it = std::upper_bound(d.at.begin(), d.at.end(), lo); it != d.at.end() && *it <= hi; ++it) {
    out.push_back({*it, d.typeOf[static_cast<size_t>(it - d.at.begin())]});
  }
  if (d.footer && (d.at.empty() || hi > d.at.back())) {
    std::vector<Change> rule;
    // One more year on both sides, since the offset and a rule time of up to 167 h either way can
    // carry a change across new year.
    for (int64_t y = yearOf(lo) - 1; y <= yearOf(hi) + 1; ++y) footerChanges(d, y, rule);
    // The start is generated before the end, which is out of order where daylight time spans the
    // new year. A stable sort keeps changes at the same instant in generation order, so the last
    // one wins, as in typeAt.
    std::stable_sort(rule.begin(), rule.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    for (const Change& c : rule) {
      if (c.at > lo && c.at <= hi) out.push_back(c);
    }
  }
  return out;
}

int typeAt(const Data& d, int64_t t) {
  if (!d.at.empty() && t < d.at.front()) return 0;
  if (d.footer && (d.at.empty() || t > d.at.back())) {
    std::vector<Change> rule;
    for (int64_t y = yearOf(t) - 1; y <= yearOf(t) + 1; ++y) footerChanges(d, y, rule);
    std::optional<Change> last;
    for (const Change& c : rule) {
      if (c.at <= t && (!last || c.at >= last->at)) last = c;
    }
    if (last) return last->type;
    // No rule change has come up to `t`. With a table, its last type still holds and is returned
    // at the end; without one, the footer's standard type applies.
    if (d.at.empty()) return d.footer->stdType;
  }
  if (d.at.empty()) return 0;
  return d.typeOf[static_cast<size_t>(std::upper_bound(d.at.begin(), d.at.end(), t) - d.at.begin() - 1)];
}

// POSIX TZ strings, with the extensions of RFC 8536 (hours of a rule's time
// from -167 to 167).
class PosixParser {
 public:
  explicit PosixParser(std::string_view s) : s_(s) {}

  // Appends the zone's types to `types`; false if `s` is no TZ string.
  std::optional<Footer> Parse(std::vector<Type>& types) {
    // The whole input must be used up. On failure `types` may already hold the standard type, so
    // callers drop the whole Data then.
    Type standard, dst;
    if (!name(standard.abbr) || !offset(standard.offset, 24)) return std::nullopt;
    Footer f;
    f.stdType = static_cast<int>(types.size());
    types.push_back(standard);
    if (done()) return f;
    if (!name(dst.abbr)) return std::nullopt;
    dst.dst = true;
    // One hour ahead of standard time unless an offset follows: EST5EDT gives -18000 + 3600 =
    // -14400.
    dst.offset = standard.offset + 3600;
    if (!done() && peek() != ',' && !offset(dst.offset, 24)) return std::nullopt;
    if (done()) {
      // No rule given: the one most systems assume.
      f.start = {Rule::kMonthWeek, 0, 3, 2, 0, 2 * 3600};
      f.end = {Rule::kMonthWeek, 0, 11, 1, 0, 2 * 3600};
    } else if (!(take(',') && rule(f.start) && take(',') && rule(f.end) && done())) {
      return std::nullopt;
    }
    f.hasDst = true;
    f.dstType = static_cast<int>(types.size());
    types.push_back(dst);
    return f;
  }

 private:
  bool done() const { return pos_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool isAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Letters alone, or letters, digits and signs between < and >, at least three of them. A name
  // such as -03 needs the brackets, which are not kept in `out`.
  bool name(std::string& out) {
    const size_t start = pos_;
    if (take('<')) {
      while (!done() && peek() != '>') {
        const char c = peek();
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-') return false;
        ++pos_;
      }
      out = std::string(s_.substr(start + 1, pos_ - start - 1));
      return take('>') && out.size() >= 3;
    }
    while (isAlpha(peek())) ++pos_;
    out = std::string(s_.substr(start, pos_ - start));
    return out.size() >= 3;
  }

  // Checks the limit after each digit, so a long run of digits fails before `out` can overflow.
  bool number(int& out, int max) {
    if (!isDigit(peek())) return false;
    out = 0;
    while (isDigit(peek())) {
      out = out * 10 + (s_[pos_++] - '0');
      if (out > max) return false;
    }
    return true;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  bool hms(int32_t& out, int maxHours) {
    const bool negative = take('-');
    if (!negative) take('+');
    int h = 0, m = 0, sec = 0;
    if (!number(h, maxHours)) return false;
    // Minutes and seconds may be missing, but a colon has to be followed by a number. The limit
    // covers the hours alone: with maxHours 24, 24:59:59 passes.
    if (take(':') && (!number(m, 59) || (take(':') && !number(sec, 59)))) return false;
    out = (negative ? -1 : 1) * (h * 3600 + m * 60 + sec);
    return true;
  }

  // POSIX offsets count west of UTC.
  bool offset(int32_t& out, int maxHours) {
    int32_t west = 0;
    if (!hms(west, maxHours)) return false;
    out = -west;
    return true;
  }

  bool rule(Rule& r) {
    if (take('M')) {
      r.form = Rule::kMonthWeek;
      if (!number(r.month, 12) || r.month < 1 || !take('.') || !number(r.week, 5) || r.week < 1 || !take('.') ||
          !number(r.weekday, 6)) {
        return false;
      }
    } else if (take('J')) {
      r.form = Rule::kJulian;
      if (!number(r.n, 365) || r.n < 1) return false;
    } else {
      r.form = Rule::kZeroBased;
      if (!number(r.n, 365)) return false;
    }
    // Without a slash the change is at 02:00. Times past 24 h run into the next day: M3.4.4/26 is
    // 02:00 on the day after the fourth Thursday.
    r.time = 2 * 3600;
    return !take('/') || hms(r.time, 167);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Big-endian fields of a TZif file.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  // Skip and the reads don't check the end, so Has must cover them beforehand; `pos_` then never
  // passes the size and the subtraction can't wrap.
  bool Has(uint64_t n) const { return s_.size() - pos_ >= n; }
  size_t Pos() const { return pos_; }
  void Skip(size_t n) { pos_ += n; }
  uint8_t U8() { return static_cast<uint8_t>(s_[pos_++]); }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | U8();
    return v;
  }
  int64_t I64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | U8();
    return static_cast<int64_t>(v);
  }
  std::string_view Rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

bool header(Bytes& in, char& version, Counts& c) {
  if (!in.Has(44) || in.Rest().substr(0, 4) != "TZif") return false;
  in.Skip(4);
  version = static_cast<char>(in.U8());
  in.Skip(15);
  // A braced list is evaluated from left to right, so the reads follow the order of the fields.
  c = {in.U32(), in.U32(), in.U32(), in.U32(), in.U32(), in.U32()};
  return true;
}

// The bytes of the data block after a header, for times of 4 or 8 bytes. A transition takes its
// time and a one-byte type, a leap second its time and 4 bytes more. The sum is 64-bit, so large
// counts can't wrap.
uint64_t dataSize(const Counts& c, int timeSize) {
  return uint64_t{c.time} * (timeSize + 1) + uint64_t{c.type} * 6 + c.chars + uint64_t{c.leap} * (timeSize + 4) +
         c.isstd + c.isut;
}

common::Result<std::shared_ptr<const Data>> parseTzif(std::string_view file, std::string name) {
  auto malformed = [&] { return Fail("malformed time zone data for " + name); };
  Bytes in(file);
  char version = 0;
  Counts c{};
  if (!header(in, version, c)) return malformed();
  int timeSize = 4;
  // Version 1 files have only the 32-bit part and no footer; after their last transition the last
  // type stays.
  if (version != '\0') {
    // Skip the 32-bit part; the 64-bit one follows with a header of its own.
    if (!in.Has(dataSize(c, 4))) return malformed();
    in.Skip(dataSize(c, 4));
    if (!header(in, version, c)) return malformed();
    timeSize = 8;
  }
  // The size check here covers the unchecked reads below. Transitions name their type with one
  // byte, hence at most 256 types; the two flag arrays are either absent or hold one entry per
  // type.
  if (c.type == 0 || c.type > 256 || c.chars == 0 || (c.isstd != 0 && c.isstd != c.type) ||
      (c.isut != 0 && c.isut != c.type) || !in.Has(dataSize(c, timeSize))) {
    return malformed();
  }
  // Leap-second ("right/") data would break the 60-second minute that civil times assume.
  if (c.leap != 0) return Fail("time zone " + name + " counts leap seconds, which is not supported");

  auto data = std::make_shared<Data>();
  data->name = name;
  for (uint32_t i = 0; i < c.time; ++i) {
    // Through int32_t, so that 32-bit times before 1970 stay negative.
    const int64_t t = timeSize == 8 ? in.I64() : static_cast<int32_t>(in.U32());
    // Strictly ascending, as the binary searches in typeAt and changesIn need.
    if (!data->at.empty() && t <= data->at.back()) return malformed();
    data->at.push_back(t);
  }
  for (uint32_t i = 0; i < c.time; ++i) {
    const int type = in.U8();
    if (type >= static_cast<int>(c.type)) return malformed();
    data->typeOf.push_back(type);
  }
  std::vector<uint8_t> abbrIndex;
  for (uint32_t i = 0; i < c.type; ++i) {
    const auto offset = static_cast<int32_t>(in.U32());
    const uint8_t dst = in.U8();
    abbrIndex.push_back(in.U8());
    // From -24:59:59 to 25:59:59, well inside kWindow, which Lookup depends on.
    if (offset < -89999 || offset > 93599 || dst > 1 || abbrIndex.back() >= c.chars) return malformed();
    data->types.push_back({offset, dst == 1, {}});
  }
  const std::string_view chars = in.Rest().substr(0, c.chars);
  for (uint32_t i = 0; i < c.type; ++i) {
    const std::string_view rest = chars.substr(abbrIndex[i]);
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) return malformed();
    data->types[i].abbr = std::string(rest.substr(0, end));
  }
  // Leap records were ruled out above, so only the unused flags lie between the abbreviations and
  // the footer.
  in.Skip(c.chars + c.isstd + c.isut);

  if (timeSize == 8) {
    // The footer: "\n<POSIX TZ string>\n", the string possibly empty.
    const std::string_view rest = in.Rest();
    const size_t end = rest.find('\n', 1);
    if (rest.empty() || rest[0] != '\n' || end == std::string_view::npos) return malformed();
    const std::string_view rule = rest.substr(1, end - 1);
    if (!rule.empty()) {
      data->footer = PosixParser(rule).Parse(data->types);
      if (!data->footer) return malformed();
    }
  }
  return std::shared_ptr<const Data>(std::move(data));
}

std::optional<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxFileSize) out.append(buf, n);
  const bool failed = std::ferror(f) != 0 || out.size() >= kMaxFileSize;
  std::fclose(f);
  if (failed) return std::nullopt;  // a directory, say
  return out;
}

common::Result<std::shared_ptr<const Data>> loadFile(const std::string& path, std::string name) {
  auto bytes = readFile(path);
  if (!bytes) return Fail("unknown time zone " + name);
  return parseTzif(*bytes, std::move(name));
}

const std::shared_ptr<const Data>& utcData() {
  static const auto utc = [] {
    auto d = std::make_shared<Data>();
    d->name = "UTC";
    d->types.push_back({0, false, "UTC"});
    return std::shared_ptr<const Data>(std::move(d));
  }();
  return utc;
}

}  // namespace

TimeZone::TimeZone() : data_(utcData()) {}

std::string TimeZone::DatabaseOf(const common::Env& env) {
  return env.TzDir.empty() ? std::string(kDatabase) : env.TzDir;
}

common::Result<TimeZone> TimeZone::Load(std::string_view name, std::string_view folder) {
  TimeZone zone;
  zone.database_ = std::string(folder);
  if (name == "UTC") return zone;
  // A NUL is refused because fopen would stop at it and open a shorter name than the one given.
  if (name.empty() || name.starts_with('/') || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail("unknown time zone " + std::string(name));
  }
  auto data = loadFile(zone.database_ + "/" + std::string(name), std::string(name));
  if (!data) return Fail(data.error());
  zone.data_ = *data;
  return zone;
}

common::Result<TimeZone> TimeZone::FromPosix(std::string_view rule) {
  auto data = std::make_shared<Data>();
  data->name = std::string(rule);
  // The table stays empty, so typeAt uses the footer for every instant.
  data->footer = PosixParser(rule).Parse(data->types);
  if (!data->footer) return Fail("invalid time zone string " + std::string(rule));
  return TimeZone(std::move(data));
}

TimeZone TimeZone::Local(const common::Env& env) {
  TimeZone local;
  local.database_ = DatabaseOf(env);
  // An unset TZ acts as :localtime, while an empty one means UTC through the return below.
  std::string_view rule = env.Tz ? std::string_view(*env.Tz) : std::string_view(":localtime");
  if (rule.starts_with(':')) rule.remove_prefix(1);
  if (rule.empty()) return local;
  if (rule == "localtime" || rule.starts_with('/')) {
    const std::string path = rule == "localtime" ? "/etc/localtime" : std::string(rule);
    if (auto data = loadFile(path, std::string(rule))) local.data_ = *data;
    return local;
  }
  // The database comes first, so a string such as EST5EDT is read from a file of that name if
  // there is one and parsed as a rule otherwise.
  if (auto zone = Load(rule, local.database_)) return *zone;
  // Only the data is taken over: FromPosix leaves database_ at kDatabase, and `local` has to keep
  // the one from `env`.
  if (auto zone = FromPosix(rule)) local.data_ = zone->data_;
  return local;
}

const std::string& TimeZone::Name() const { return data_->name; }

TimeZone::Civil TimeZone::ToCivil(std::chrono::sys_seconds t) const {
  const int64_t s = t.time_since_epoch().count();
  const Type& type = data_->types[static_cast<size_t>(typeAt(*data_, s))];
  return {kEpoch + (s + type.offset), type.offset, type.dst, type.abbr};
}

TimeZone::Instants TimeZone::Lookup(const cctz::civil_second& time) const {
  const Data& d = *data_;
  auto instant = [](int64_t s) { return std::chrono::sys_seconds(std::chrono::seconds(s)); };
  const int64_t local = time - kEpoch;
  // The wall time as read with each offset of the window around it; the
  // readings that fall in their offset's own span are its instants.
  const std::vector<Change> changes = changesIn(d, local - kWindow, local + kWindow);
  auto offsetOf = [&](int type) -> int64_t { return d.types[static_cast<size_t>(type)].offset; };
  // Span 0 lies before the first change in the window; span i starts at changes[i - 1].
  int64_t offset = offsetOf(typeAt(d, local - kWindow));
  std::optional<int64_t> first, last;
  size_t firstSpan = 0;
  for (size_t i = 0; i <= changes.size(); ++i) {
    if (i > 0) offset = offsetOf(changes[i - 1].type);
    const int64_t t = local - offset;
    // For 02:30 in Berlin on 28 October 2040, with the change at 01:00 UTC, offset 7200 gives
    // 00:30, before it, and 3600 gives 01:30, after it. Both readings count, so the time is
    // repeated.
    if ((i == 0 || t >= changes[i - 1].at) && (i == changes.size() || t < changes[i].at)) {
      if (!first) {
        first = t;
        firstSpan = i;
      } else {
        last = t;
      }
    }
  }
  if (first && !last) return {Instants::kUnique, instant(*first), instant(*first), instant(*first)};
  if (first) return {Instants::kRepeated, instant(*first), instant(changes[firstSpan].at), instant(*last)};
  // In a gap: the change whose earlier offset reads the wall time after it
  // and whose later offset reads it before it.
  offset = offsetOf(typeAt(d, local - kWindow));
  for (const Change& c : changes) {
    const int64_t after = offsetOf(c.type);
    // For 02:30 in Berlin on 25 March 2040, with the change at 01:00 UTC, 3600 gives 01:30 and
    // 7200 gives 00:30, so neither fell in its own span above. `pre` is then the later instant of
    // the two.
    if (local - offset >= c.at && local - after < c.at) {
      return {Instants::kSkipped, instant(local - offset), instant(c.at), instant(local - after)};
    }
    offset = after;
  }
  return {Instants::kUnique, instant(local - offset), instant(local - offset), instant(local - offset)};  // not reached
}

}  // namespace brimfetch::cron
