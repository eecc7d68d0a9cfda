// The schedule parser, time-zone prefixes included, and the next-time search.
#include <chrono>
#include <string>
#include <string_view>


#include "fuzz.h"
#include "cron/schedule.h"
#include "cron/zone.h"

namespace brimfetch::fuzz {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

std::string show(cron::Time t) {
  return std::to_string(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count());
}

void Cron(std::string_view input) {
  static const cron::TimeZone local = cron::TimeZone::Load("Europe/Berlin").value_or(cron::TimeZone());
  auto parsed = cron::Parse(input, local);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty(), Show(input));
    return;
  }
  const cron::Schedule& s = **parsed;
  const bool every = input.find("@every") != std::string_view::npos;
  // Around the daylight-saving changes of 2026 in Europe, North America and
  // Lord Howe Island, and at odd fractions of a second.
  static const cron::Time refs[] = {
      cron::Time(seconds(1774745400)) + std::chrono::milliseconds(250),  // 2026-03-29 00:50 UTC
      cron::Time(seconds(1792888199)),                                   // 2026-10-25 00:29:59 UTC
      cron::Time(seconds(1775314800)) + std::chrono::microseconds(1),    // 2026-04-04 15:00 UTC
      cron::Time(seconds(1793512800)),                                   // 2026-11-01 06:00 UTC
  };
  for (const cron::Time ref : refs) {
    const auto next = s.Next(ref);
    if (!next) continue;
    const std::string what = Show(input) + " from " + show(ref) + " gave " + show(*next);
    FUZZ_CHECK(*next > ref, what);
    FUZZ_CHECK(std::chrono::floor<seconds>(*next) == *next, what);
    if (every) {
      FUZZ_CHECK(*next - std::chrono::floor<seconds>(ref) >= seconds(1), what);
      continue;
    }
    // Nothing fires between the reference and the answer: searching again from
    // just before it finds it again, and the search after it moves on.
    FUZZ_CHECK(*next - ref <= std::chrono::hours(24 * 366 * 6 + 48), what);
    FUZZ_CHECK(s.Next(*next - seconds(1)) == next, what);
    const auto after = s.Next(*next);
    FUZZ_CHECK(!after || *after > *next, what);
  }
}

}  // namespace

void CronTarget(std::string_view input) { Cron(input); }

}  // namespace brimfetch::fuzz

BRIMFETCH_FUZZ_TARGET(brimfetch::fuzz::CronTarget)
