// How the commands name what they were given and drop, so that a user sees
// which argument went nowhere.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brimfetch::cli {

// urls[from...] for a log pair: the first three separated by blanks, then
// "(and N more)", so that a long paste does not flood the line.
std::string NamedURLs(const std::vector<std::string>& urls, size_t from);

}  // namespace brimfetch::cli
