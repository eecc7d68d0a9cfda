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

// Appends the n bytes at s[i], which spell the rune r (n == 0: an invalid
// byte), escaped when they are not printable.
void appendEscaped(std::string& out, std::string_view s, size_t i, char32_t r, size_t n) {
  if (n == 0) {
    appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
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
    if (n != 0 && r == '"') {
      out += "\\\"";
    } else if (n != 0 && r == '\\') {
      out += "\\\\";
    } else {
      appendEscaped(out, s, i, r, n);
    }
    i += n == 0 ? 1 : n;
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeUTF8(s, i, r);
    // Only what a terminal could act on is escaped; other text, blanks,
    // tabs and backslashes included, stays as written.
    const bool control = n == 0 || (r < 0x20 && r != '\t') || r == 0x7F || (r >= 0x80 && r < 0xA0);
    if (control) {
      appendEscaped(out, s, i, r, n);
    } else {
      out.append(s.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

namespace {

// Length of the character at s[i] when a terminal could act on it (C0 and C1
// controls, DEL, a byte that is not UTF-8, which some terminals read as a C1
// control), else 0.
size_t controlAt(std::string_view s, size_t i) {
  char32_t r = 0;
  const size_t n = DecodeUTF8(s, i, r);
  if (n == 0) return 1;
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) ? n : 0;
}

// Length of the character at s[i]; a byte that is not UTF-8 counts as one.
size_t charAt(std::string_view s, size_t i) {
  char32_t r = 0;
  const size_t n = DecodeUTF8(s, i, r);
  return n == 0 ? 1 : n;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  bool plain = !s.empty();
  bool controls = false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("@%+=:,./_-").find(ch) != std::string_view::npos || c >= 0x80;
    if (!safe) plain = false;
  }
  for (size_t i = 0; i < s.size() && !controls; i += charAt(s, i)) controls = controlAt(s, i) > 0;
  if (plain && !controls) return std::string(s);
  std::string out;
  if (!controls) {
    out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  }
  out = "$'";
  for (size_t i = 0; i < s.size();) {
    const char ch = s[i];
    if (const size_t n = controlAt(s, i); n > 0) {
      for (size_t k = i; k < i + n; ++k) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[k]));
        out += buf;
      }
      i += n;
      continue;
    }
    const size_t n = charAt(s, i);
    if (ch == '\'' || ch == '\\') out += '\\';
    out.append(s.substr(i, n));
    i += n;
  }
  return out + "'";
}

}  // namespace brimfetch::common
