/*
 * Shortens a list of URLs to one line of log text.
 */
#include "cli/ignored.h"

#include <fmt/format.h>

namespace brimfetch::cli {

std::string NamedURLs(const std::vector<std::string>& urls, size_t from) {
  constexpr size_t kNamed = 3;
  std::string text;
  for (size_t i = from; i < urls.size() && i < from + kNamed; ++i) {
    if (!text.empty()) text += ' ';
    text += urls[i];
  }
  // With five URLs and from = 1, three are named and one counted.
  if (urls.size() > from + kNamed) text += fmt::format(" (and {} more)", urls.size() - from - kNamed);
  return text;
}

}  // namespace brimfetch::cli
