// Typo suggestions: the closest of a few known names to what was written,
// shared by the command line and the configuration file's key check.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brimfetch::common {

// The closest of `candidates` to `typo`, if one is close enough to be a likely typo.
std::optional<std::string> Suggest(const std::string& typo, const std::vector<std::string>& candidates);

// Similarity in [0, 1]: 1 for equal texts.
double JaroWinkler(const std::string& a, const std::string& b);

}  // namespace brimfetch::common
