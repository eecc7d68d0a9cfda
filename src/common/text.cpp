/*
 * Trims and splits UTF-8 text at white space, ASCII and Unicode alike. SpaceAt decodes the
 * character at an index and gives its byte length when it is white space, else 0; TrimSpace and
 * SplitFields skip spaces by that length.
 */
#include "common/text.h"

#include "common/utf8.h"

namespace brimfetch::common {
namespace {

// ASCII white space and the Unicode White_Space property.
bool isSpaceRune(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of a white-space character that ends exactly at s[end-1], or 0.
size_t spaceEndingAt(std::string_view s, size_t end) {
  // The longest of the listed spaces, such as U+3000, take three UTF-8 bytes. The length must
  // match exactly, so that the character stops right at end.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

size_t SpaceAt(std::string_view s, size_t i) {
  char32_t c = 0;
  const size_t n = DecodeUTF8(s, i, c);
  return n > 0 && isSpaceRune(c) ? n : 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = spaceEndingAt(s, end);
    if (n == 0) break;
    end -= n;
  }
  // A view into s, empty when all of it was white space.
  return s.substr(start, end - start);
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace brimfetch::common
