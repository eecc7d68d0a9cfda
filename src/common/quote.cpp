#include "common/quote.h"

#include <cstdint>
#include <cstdio>

#include "common/utf8.h"

namespace brimfetch::common {
namespace {

// Printable in the usual sense: no controls, no invisible format characters,
// and no spacing other than U+0020.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  switch (r) {
    case 0xAD: case 0x1680: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

}  // namespace

bool IsPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeUTF8(s, i, r);
    if (n == 0 || !isPrintRune(static_cast<int32_t>(r))) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeUTF8(s, i, r);
    if (n == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(static_cast<int32_t>(r))) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          appendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (r <= 0xFFFF) {
          appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          appendHex(out, "\\U", static_cast<uint32_t>(r), 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace brimfetch::common
