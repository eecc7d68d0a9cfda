// Unicode simple case folding (the one-to-one mappings of the Unicode case
// folding data, statuses C and S), used to compare host names without regard
// to letter case. The table is built in, so the result does not depend on
// the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace brimfetch::common {

// True when `pred` holds for a code point of `s`; bytes that are not valid
// UTF-8 are skipped, since they name no character.
template <typename Pred>
bool AnyCodePoint(std::string_view s, Pred pred) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t len = DecodeUTF8(s, i, c);
    if (len != 0 && pred(c)) return true;
    i += len == 0 ? 1 : len;
  }
  return false;
}

// The simple case fold of code point `c` (itself when it has none).
char32_t SimpleFold(char32_t c);

// True when FoldCase(s) would return `s` unchanged for certain: `s` is ASCII
// without capitals. Lets callers skip the copy in the common case.
bool IsFoldedASCII(std::string_view s);

// `s` with every UTF-8 encoded code point replaced by its simple fold. Bytes
// that are not valid UTF-8 are kept as they are, so two names differing only
// in invalid bytes never fold to the same text.
std::string FoldCase(std::string_view s);

}  // namespace brimfetch::common
