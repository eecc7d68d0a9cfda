// Overflow-checked integer parsing, shared by the command line, the
// configuration and the schedules so that all refuse the same texts the same
// way; and the one decoder of percent escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brimfetch::common {

// The signed 64-bit integer that `text` spells: an optional sign, then digits
// of `base` (2 to 36), or with base 0 the C prefixes ("0x" hexadecimal, a
// leading "0" octal, else decimal). No blanks. Errors: "invalid syntax"
// (Code() EINVAL) and "value out of range" (Code() ERANGE); never saturates.
Result<int64_t> ParseInt64(std::string_view text, int base = 10);

// The value of `c` as a digit of base 36 ("0"-"9", then "a"-"z" in either
// case), or kNotDigit; a digit of base b is one whose value is below b.
inline constexpr int kNotDigit = 99;
constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return kNotDigit;
}
constexpr bool IsHexDigit(char c) { return DigitValue(c) < 16; }

// `s` with every "%XX" escape (two hexadecimal digits) decoded. A "%" that
// starts no such escape is kept as it is; `malformed`, when given, tells
// whether there was one.
std::string PercentDecode(std::string_view s, bool* malformed = nullptr);

// Every byte but the unreserved ones (letters, digits, "-_.~") as %XX:
// safe in a path segment, a query value or a Location.
std::string PercentEncode(std::string_view s);

}  // namespace brimfetch::common
