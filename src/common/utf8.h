// The one UTF-8 decoder and encoder: strict (shortest form, no surrogates,
// nothing above U+10FFFF), so every caller agrees on what is valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimfetch::common {

// Decodes the code point at s[i] into `out` and returns its length in bytes;
// returns 0 (and leaves `out` alone) when the bytes there are not valid UTF-8.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& out);

// Appends the UTF-8 encoding of `c`.
void AppendUTF8(std::string& out, char32_t c);

}  // namespace brimfetch::common
