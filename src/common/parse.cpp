/*
 * Converts text to signed 64-bit integers and translates percent escapes in both directions. The
 * integer parser strips the sign, then any base prefix, then gathers digits; it and the decoder
 * share one digit table. The functions keep no state between calls.
 */
#include <cctype>
#include "common/parse.h"

#include <cerrno>

namespace brimfetch::common {
Result<int64_t> ParseInt64(std::string_view text, int base) {
  const Error syntax("invalid syntax", EINVAL);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (base == 0) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
      // "010" leaves "10", which is 8 in octal. A lone "0" is too short for this branch and stays
      // decimal, while a bare "0x" lands here and fails on the x.
      base = 8;
      text.remove_prefix(1);
    } else {
      base = 10;
    }
  }
  if (base < 2 || base > 36 || text.empty()) return Fail(syntax);

  // The magnitude is gathered unsigned so that the most negative value fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    const int d = DigitValue(c);
    if (d >= base) return Fail(syntax);
    if (overflow) continue;  // keep checking the syntax of the rest
    const auto ubase = static_cast<uint64_t>(base);
    const auto udigit = static_cast<uint64_t>(d);
    // Tested before multiplying, since the product could wrap. For a positive decimal,
    // 922337203685477580 followed by 7 just passes; followed by 8 the quotient drops to
    // 922337203685477579 and the value is out of range.
    if (magnitude > (limit - udigit) / ubase) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * ubase + udigit;
  }
  if (overflow) return Fail(Error("value out of range", ERANGE));
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 has no positive int64_t to negate, so it is returned as INT64_MIN directly.
  return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

std::string PercentDecode(std::string_view s, bool* malformed) {
  if (malformed != nullptr) *malformed = false;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(DigitValue(s[i + 1]) * 16 + DigitValue(s[i + 2]));
      i += 2;
    } else {
      if (malformed != nullptr) *malformed = true;
      out += s[i];
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // A negative char would be invalid for isalnum and would index kHex out of bounds.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace brimfetch::common
