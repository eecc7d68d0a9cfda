// Unicode-aware white-space handling for URL lines and tool arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimfetch::common {

// Length of the white-space character at s[i] (ASCII or Unicode White_Space), or 0.
size_t SpaceAt(std::string_view s, size_t i);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between runs of white space; no empty pieces.
std::vector<std::string> SplitFields(std::string_view s);

}  // namespace brimfetch::common
