// Overflow-checked integer parsing, shared by the command line and the
// configuration so that both refuse the same texts the same way.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace brimfetch::common {

// The signed 64-bit integer that `text` spells: an optional sign, then digits
// of `base` (2 to 36), or with base 0 the C prefixes ("0x" hexadecimal, a
// leading "0" octal, else decimal). No blanks. Errors: "invalid syntax"
// (Code() EINVAL) and "value out of range" (Code() ERANGE); never saturates.
Result<int64_t> ParseInt64(std::string_view text, int base = 10);

}  // namespace brimfetch::common
