/*
 * Turns duration text into signed nanoseconds, and spans back into short text for the log.
 * ParseDuration takes off the sign, then consumes one number and its unit per loop round, adds
 * each product to an unsigned total and applies the sign last. DurationText is no inverse of it,
 * since it rounds or cuts what it prints.
 */
#include "cron/duration.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/quote.h"

namespace brimfetch::cron {
namespace {

// Magnitudes are built unsigned and may reach 2^63, one more than int64_t holds as a positive
// value, so that the smallest negative span can be read.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t unitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // micro sign U+00B5
      {"\xCE\xBCs", 1'000},  // Greek small letter mu U+03BC
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  // Zero marks an unknown unit; no entry of the table has that value.
  return 0;
}

}  // namespace

common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view whole = text;
  auto invalid = [&] { return common::Fail("time: invalid duration " + common::Quote(whole)); };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    // Fails only in the first round, for instance on a blank or a second sign: the unit scan below
    // stops only at a digit, a dot or the end.
    if (text[0] != '.' && !isDigit(text[0])) return invalid();

    uint64_t integer = 0;
    size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      // Checked before multiplying so that the product cannot wrap: the largest value let through,
      // 922337203685477580, becomes at most 9223372036854775809, which the next check refuses.
      if (integer > kMaxMagnitude / 10) return invalid();
      integer = integer * 10 + static_cast<uint64_t>(text[i] - '0');
      if (integer > kMaxMagnitude) return invalid();
    }
    bool digits = i > 0;

    // Fraction digits beyond what 63 bits hold are read but no longer change the value.
    uint64_t fraction = 0;
    double scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      bool saturated = false;
      for (; i < text.size() && isDigit(text[i]); ++i) {
        digits = true;
        // Once another digit might not fit, fraction and scale stop growing together, so their
        // quotient loses only the digits left out.
        if (saturated || fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        scale *= 10;
      }
    }
    if (!digits) return invalid();  // ".s", "-.h"
    text.remove_prefix(i);

    size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) ++unitLength;
    if (unitLength == 0) return common::Fail("time: missing unit in duration " + common::Quote(whole));
    const std::string_view unit = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    const uint64_t nanos = unitNanos(unit);
    if (nanos == 0) {
      return common::Fail("time: unknown unit " + common::Quote(unit) + " in duration " + common::Quote(whole));
    }

    if (integer > kMaxMagnitude / nanos) return invalid();
    uint64_t value = integer * nanos;
    // For "1.5h", fraction is 5 and scale is 10, so 5 * (3600000000000 / 10) adds 1800000000000;
    // what is left below a nanosecond is cut off.
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(nanos) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    total += value;
    if (total > kMaxMagnitude) return invalid();
  }
  if (!negative && total == kMaxMagnitude) return invalid();
  // Modular conversion: also right for the magnitude 2^63 of INT64_MIN.
  return std::chrono::nanoseconds(static_cast<int64_t>(negative ? 0 - total : total));
}

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  // The added half second makes the cut round to the nearest second: 59.6s becomes 60 and prints
  // as "1m0s".
  const int64_t total = duration_cast<seconds>(d + milliseconds(500)).count();
  const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace brimfetch::cron
