/*
 * Scores how alike two texts are by the Jaro-Winkler measure, byte by byte and case-sensitively,
 * and picks the closest candidate for a mistyped name. Suggest scores each candidate in turn and
 * keeps the highest score above its threshold. No state outlives a call.
 */
#include "common/suggest.h"

#include <algorithm>

namespace brimfetch::common {

double JaroWinkler(const std::string& a, const std::string& b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal bytes match only within this distance: for lengths 6 and 4 it is 3 - 1 = 2. The inner
  // max stops one-byte texts from wrapping below zero.
  const size_t range = std::max<size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> aMatch(a.size()), bMatch(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!bMatch[j] && a[i] == b[j]) {
        aMatch[i] = bMatch[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!aMatch[i]) continue;
    while (!bMatch[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - static_cast<double>(transpositions) / 2.0) / m) / 3.0;
  size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

std::optional<std::string> Suggest(const std::string& typo, const std::vector<std::string>& candidates) {
  // Below this, suggestions are more often noise than help.
  constexpr double kThreshold = 0.7;
  std::optional<std::string> best;
  double bestScore = kThreshold;
  for (const auto& c : candidates) {
    double score = JaroWinkler(typo, c);
    // Strictly greater, so the first of equally good candidates wins and exactly 0.7 is rejected.
    if (score > bestScore) {
      bestScore = score;
      best = c;
    }
  }
  return best;
}

}  // namespace brimfetch::common
