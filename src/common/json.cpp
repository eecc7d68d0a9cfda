#include "common/json.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

namespace brimfetch::common {

Result<nlohmann::ordered_json> DecodeJSONValue(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  nlohmann::ordered_json j;
  try {
    // A stream read takes the first value and leaves whatever follows it.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // The library prefixes its messages with an exception id that means
    // nothing to a user: "[json.exception.parse_error.101] parse error ...".
    std::string_view what = e.what();
    if (size_t end = what.find("] "); !what.empty() && what[0] == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return Fail(std::string(what));
  }
  return j;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace brimfetch::common
