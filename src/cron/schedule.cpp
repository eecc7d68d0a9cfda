#include "cron/schedule.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <cctz/civil_time.h>

#include "common/parse.h"
#include "common/quote.h"
#include "cron/duration.h"

namespace brimfetch::cron {
namespace {

using common::Fail;
using Seconds = std::chrono::time_point<Clock, std::chrono::seconds>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos; (pos = s.find(sep)) != std::string_view::npos; s.remove_prefix(pos + 1)) {
    out.push_back(s.substr(0, pos));
  }
  out.push_back(s);
  return out;
}

std::string str(std::string_view s) { return std::string(s); }

// Decimal integer with an optional sign. The error texts follow the form
// that users of cron tools know from elsewhere.
common::Result<int64_t> atoi(std::string_view s) {
  auto n = common::ParseInt64(s, 10);
  if (!n) return Fail("strconv.Atoi: parsing " + common::Quote(s) + ": " + n.error().Text());
  return n;
}

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// One field's bounds; names[i] stands for the value min + i.
struct FieldKind {
  int64_t min;
  int64_t max;
  std::span<const std::string_view> names;
};

constexpr FieldKind kMinute{0, 59, {}};
constexpr FieldKind kHour{0, 23, {}};
constexpr FieldKind kDayOfMonth{1, 31, {}};
constexpr FieldKind kMonth{1, 12, kMonthNames};
constexpr FieldKind kDayOfWeek{0, 6, kDayNames};

// The values of one field as a bit set, and whether it has a "*" or "?"
// item with step 1 (which makes the day rule demand both day fields).
struct Field {
  uint64_t bits = 0;
  bool star = false;
  bool Has(int v) const { return (bits >> v) & 1; }
};

common::Result<int64_t> number(std::string_view text) {
  auto n = atoi(text);
  if (!n) return Fail("failed to parse int from " + str(text) + ": " + n.error().Text());
  if (*n < 0) return Fail("negative number (" + std::to_string(*n) + ") not allowed: " + str(text));
  return *n;
}

common::Result<int64_t> value(std::string_view text, const FieldKind& kind) {
  if (text.size() == 3) {
    for (size_t i = 0; i < kind.names.size(); ++i) {
      const std::string_view name = kind.names[i];
      bool same = true;
      for (size_t k = 0; k < 3; ++k) same = same && (text[k] | 0x20) == name[k];
      if (same) return kind.min + static_cast<int64_t>(i);
    }
  }
  return number(text);
}

common::Status addItem(std::string_view item, const FieldKind& kind, Field& field) {
  const auto rangeAndStep = split(item, '/');
  if (rangeAndStep.size() > 2) return Fail("too many slashes: " + str(item));
  const auto ends = split(rangeAndStep[0], '-');
  if (ends.size() > 2) return Fail("too many hyphens: " + str(item));

  int64_t first = kind.min;
  int64_t last = kind.max;
  const bool whole = ends.size() == 1 && (ends[0] == "*" || ends[0] == "?");
  if (!whole) {
    auto a = value(ends[0], kind);
    if (!a) return Fail(a.error());
    first = last = *a;
    if (ends.size() == 2) {
      auto b = value(ends[1], kind);
      if (!b) return Fail(b.error());
      last = *b;
    }
  }
  int64_t step = 1;
  if (rangeAndStep.size() == 2) {
    auto n = number(rangeAndStep[1]);
    if (!n) return Fail(n.error());
    step = *n;
    if (ends.size() == 1) last = kind.max;  // "a/n" runs from a up to the maximum
  }

  if (first < kind.min) {
    return Fail("beginning of range (" + std::to_string(first) + ") below minimum (" + std::to_string(kind.min) +
                "): " + str(item));
  }
  if (last > kind.max) {
    return Fail("end of range (" + std::to_string(last) + ") above maximum (" + std::to_string(kind.max) +
                "): " + str(item));
  }
  if (first > last) {
    return Fail("beginning of range (" + std::to_string(first) + ") beyond end of range (" + std::to_string(last) +
                "): " + str(item));
  }
  if (step == 0) return Fail("step of range should be a positive number: " + str(item));

  for (int64_t v = first;; v += step) {
    field.bits |= uint64_t{1} << v;
    if (last - v < step) break;
  }
  field.star = field.star || (whole && step == 1);
  return {};
}

common::Result<Field> parseField(std::string_view text, const FieldKind& kind) {
  Field field;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) continue;
    if (auto ok = addItem(item, kind, field); !ok) return Fail(ok.error());
  }
  return field;
}

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds delay) : delay_(delay) {}

  std::optional<Time> Next(Time ref) const override {
    const Seconds base = std::chrono::floor<std::chrono::seconds>(ref);
    if (base > std::chrono::floor<std::chrono::seconds>(Time::max()) - delay_) return std::nullopt;
    return base + delay_;
  }

 private:
  const std::chrono::seconds delay_;
};

class CronSchedule final : public Schedule {
 public:
  struct Fields {
    Field minute, hour, dayOfMonth, month, dayOfWeek;
  };

  CronSchedule(const Fields& fields, TimeZone zone) : f_(fields), zone_(std::move(zone)) {}

  std::optional<Time> Next(Time ref) const override {
    if (f_.minute.bits == 0 || f_.hour.bits == 0) return std::nullopt;  // an all-empty list: "0 ,"
    const Seconds refSeconds = std::chrono::floor<std::chrono::seconds>(ref);
    const Seconds from = refSeconds + std::chrono::seconds(1);
    const cctz::civil_second limit(cctz::civil_year(zone_.ToCivil(refSeconds).time).year() + 6);

    // The wall time one second after the reference's, not the wall time of
    // `from`: when `from` is the instant of a forward change, the wall times
    // skipped by it fire at that very instant and must not be jumped over.
    cctz::civil_second t = zone_.ToCivil(refSeconds).time + 1;
    if (t.second() != 0) t = cctz::civil_second(cctz::civil_minute(t) + 1);
    while (t < limit) {
      if (!f_.month.Has(t.month())) {
        t = cctz::civil_second(cctz::civil_month(t) + 1);
      } else if (!dayMatches(cctz::civil_day(t))) {
        t = cctz::civil_second(cctz::civil_day(t) + 1);
      } else if (!f_.hour.Has(t.hour())) {
        t = cctz::civil_second(cctz::civil_hour(t) + 1);
      } else if (!f_.minute.Has(t.minute())) {
        t = cctz::civil_second(cctz::civil_minute(t) + 1);
      } else {
        const Seconds at = instant(t);
        if (at > std::chrono::floor<std::chrono::seconds>(Time::max())) return std::nullopt;
        if (at >= from) return at;
        t = cctz::civil_second(cctz::civil_minute(t) + 1);  // second pass of a repeated hour
      }
    }
    return std::nullopt;
  }

 private:
  bool dayMatches(const cctz::civil_day& day) const {
    const int weekday = (static_cast<int>(cctz::get_weekday(day)) + 1) % 7;  // cctz counts from Monday
    const bool dom = f_.dayOfMonth.Has(day.day());
    const bool dow = f_.dayOfWeek.Has(weekday);
    return f_.dayOfMonth.star || f_.dayOfWeek.star ? dom && dow : dom || dow;
  }

  // Where daylight-saving changes are decided. Firings follow wall time:
  // - a wall time skipped by a spring-forward change fires at the moment the
  //   clocks jump (the first valid instant after the gap), so a daily 02:30
  //   job still runs that day; several skipped wall times collapse into that
  //   one firing;
  // - a wall time repeated by an autumn change fires once, at its first
  //   occurrence; Next() skips the second occurrence because it maps the
  //   wall time to the first one, which then lies before the search start.
  //   So "0 * * * *" fires at 02:00 summer time and not again at 02:00
  //   standard time: every wall time fires at most once a day.
  Seconds instant(const cctz::civil_second& t) const {
    const auto found = zone_.Lookup(t);
    return found.kind == TimeZone::Instants::kSkipped ? found.trans : found.pre;
  }

  const Fields f_;
  const TimeZone zone_;
};

common::Result<CronSchedule::Fields> parseFields(std::string_view expr) {
  const auto fields = splitBlanks(expr);
  if (fields.size() != 5) {
    std::string list;
    for (std::string_view f : fields) {
      if (!list.empty()) list += ' ';
      list += f;
    }
    return Fail("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": [" + list + "]");
  }
  CronSchedule::Fields out;
  const std::pair<Field*, const FieldKind*> slots[] = {{&out.minute, &kMinute},
                                                         {&out.hour, &kHour},
                                                         {&out.dayOfMonth, &kDayOfMonth},
                                                         {&out.month, &kMonth},
                                                         {&out.dayOfWeek, &kDayOfWeek}};
  for (size_t i = 0; i < 5; ++i) {
    auto field = parseField(fields[i], *slots[i].second);
    if (!field) return Fail(field.error());
    *slots[i].first = *field;
  }
  return out;
}

common::Result<TimeZone> loadZone(std::string_view name, std::string_view database) {
  // Only names from the zone database, never a file by path.
  if (name.starts_with('/') || name.find("..") != std::string_view::npos) {
    return Fail("provided bad location " + str(name) + ": invalid time zone name " + str(name));
  }
  auto zone = TimeZone::Load(name, database);
  if (!zone) return Fail("provided bad location " + str(name) + ": " + zone.error().Text());
  return zone;
}

constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
    {"@yearly", "0 0 1 1 *"},  {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
};
constexpr std::string_view kEvery = "@every ";

}  // namespace

common::Result<std::shared_ptr<const Schedule>> Parse(std::string_view source, const TimeZone& local) {
  std::string_view expr = source;
  TimeZone zone = local;
  if (source.starts_with("TZ=") || source.starts_with("CRON_TZ=")) {
    const size_t eq = source.find('=');
    const size_t blank = source.find_first_of(" \t", eq);
    if (blank == std::string_view::npos) return Fail("missing schedule after time zone: " + str(source));
    auto loaded = loadZone(source.substr(eq + 1, blank - eq - 1), local.Database());
    if (!loaded) return Fail(loaded.error());
    zone = *loaded;
    expr = trimBlanks(source.substr(blank + 1));
  }

  if (expr.starts_with('@')) {
    if (expr.starts_with(kEvery)) {
      auto d = ParseDuration(expr.substr(kEvery.size()));
      if (!d) return Fail("failed to parse duration " + str(expr) + ": " + d.error().Text());
      // Sub-second delays would make a busy loop; the engine works in whole seconds.
      const auto delay = std::max(std::chrono::floor<std::chrono::seconds>(*d), std::chrono::seconds(1));
      return std::make_shared<const EverySchedule>(delay);
    }
    for (const auto& [name, fields] : kDescriptors) {
      if (expr == name) return std::make_shared<const CronSchedule>(*parseFields(fields), zone);
    }
    return Fail("unrecognized descriptor: " + str(expr));
  }

  auto fields = parseFields(expr);
  if (!fields) return Fail(fields.error());
  return std::make_shared<const CronSchedule>(*fields, zone);
}

common::Result<std::shared_ptr<const Schedule>> Parse(std::string_view source, const common::Env& env) {
  return Parse(source, TimeZone::Local(env));
}

}  // namespace brimfetch::cron
