/*
 * Splits a request target into scheme, authority, path and query, testing each part by its own
 * character rules. SplitRequestURI is the one parser, and the other functions that take a URL call
 * it first and use its parts. It cuts the text while escapes are still encoded, and decoding comes
 * afterwards, so an escaped delimiter cannot move a boundary. That also means a split host may
 * decode to characters such as "/", which is why IsCleanHost exists as a separate test for decoded
 * hosts.
 */
#include "urls/valid.h"

#include "common/fold.h"

namespace brimfetch::urls {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Checks every byte of `s` other than escapes with `allowed`; every "%" must
// start a well-formed escape.
template <typename Pred>
bool validChars(std::string_view s, Pred allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2 and fails at i = 0, while "%41" has size 3
      // and passes.
      if (i + 2 >= s.size()) return false;
      if (!common::IsHexDigit(s[i + 1]) || !common::IsHexDigit(s[i + 2])) {
        return false;
      }
      // The loop's own step adds the third. The decoded byte is never shown to `allowed`, so "%2F"
      // passes even where "/" would not.
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

bool validEscapes(std::string_view s) {
  return validChars(s, [](unsigned char) { return true; });
}

// "@" is allowed because splitAuthority cuts at the last one: "u@v@a" leaves "u@v" here.
bool validUserinfo(std::string_view s) {
  return validChars(s, [](unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
  });
}

bool validRegName(std::string_view s) {
  return validChars(s, [](unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c >= 0x80;  // raw UTF-8 names
  });
}

// The test for empty is needed because validChars accepts an empty string.
bool validZone(std::string_view s) {
  return !s.empty() && validChars(s, [](unsigned char c) { return isUnreserved(c); });
}

bool validPort(std::string_view s) {
  for (char c : s) {
    if (!isDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, no leading zeros.
bool validIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    // Stops after three digits, which keeps value below 1000. In "1234" the fourth digit then
    // stands where a dot must be, and the address is refused.
    while (i < s.size() && isDigit(static_cast<unsigned char>(s[i])) && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    // Refuses an empty octet, which also covers a trailing dot, then 256 and above, then "01"; a
    // single "0" is fine.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Counts the 16-bit groups of a ":"-separated run of h16 pieces; the last
// piece may be an IPv4 address (two groups) when `v4Last` allows it.
bool countGroups(std::string_view s, bool v4Last, int& groups) {
  groups = 0;
  // Either side of "::" may be empty, so this is zero groups and not an error. Without a "::",
  // validIPv6 still refuses it because it needs eight.
  if (s.empty()) return true;
  size_t i = 0;
  while (true) {
    size_t end = s.find(':', i);
    const bool last = end == std::string_view::npos;
    if (last) end = s.size();
    std::string_view piece = s.substr(i, end - i);
    if (last && v4Last && piece.find('.') != std::string_view::npos) {
      if (!validIPv4(piece)) return false;
      groups += 2;
      return true;
    }
    // An empty piece means a colon at the start or end of the run, as in ":1".
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (!common::IsHexDigit(c)) return false;
    }
    ++groups;
    if (last) return true;
    i = end + 1;
  }
}

bool validIPv6(std::string_view s) {
  const size_t gap = s.find("::");
  int left = 0;
  int right = 0;
  if (gap == std::string_view::npos) {
    return countGroups(s, true, left) && left == 8;
  }
  // Searches from gap + 1 so that the two overlapping pairs in ":::" count as a second gap.
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  // The gap stands for at least one group, so seven may be written: "::1:2:3:4:5:6:7" has 0 + 7.
  // An IPv4 tail is allowed only on the right, as it must end the address. Both counts are set
  // before the sum is read.
  return countGroups(s.substr(0, gap), false, left) &&
         countGroups(s.substr(gap + 2), true, right) && left + right <= 7;
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool splitAuthority(std::string_view authority, URLParts& parts) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    parts.hasUserinfo = true;
    if (!validUserinfo(parts.userinfo)) return false;
    authority.remove_prefix(at + 1);
  }

  std::string_view afterHost;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
    // In "fe80::1%25en0" the address is "fe80::1" and the zone "en0". A bare "%" is not found
    // here, so the whole text goes to validIPv6 and fails.
    const size_t zone = literal.find("%25");
    if (zone == std::string_view::npos) {
      if (!validIPv6(literal)) return false;
    } else if (!validIPv6(literal.substr(0, zone)) || !validZone(literal.substr(zone + 3))) {
      return false;
    }
    // The brackets are dropped, but the zone's "%25" stays encoded.
    parts.host = literal;
  } else {
    // Without a colon, substr takes everything. With several, as in "a:b:80", the host "a:b" still
    // holds one and validRegName refuses it.
    const size_t colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) afterHost = authority.substr(colon);
    if (!validRegName(parts.host)) return false;
  }

  if (!afterHost.empty()) {
    // Matters after "]", where other text could follow, as in "[::1]x".
    if (afterHost.front() != ':') return false;
    parts.port = afterHost.substr(1);
    if (!validPort(parts.port)) return false;
  }
  return true;
}

// The characters that end or split a host for URL readers (the WHATWG URL
// standard's forbidden domain code points), the C1 controls, the blanks
// beyond ASCII, and the full-width forms that name normalisation turns into
// one of the ASCII ones.
bool forbiddenInHost(char32_t c, bool literal) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // controls and no-break space
  if (c >= 0x2000 && c <= 0x200A) return true;              // typographic spaces
  switch (c) {
    case ' ': case '#': case '/': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFF03: case 0xFF0F: case 0xFF1C: case 0xFF1E: case 0xFF1F: case 0xFF20:
    case 0xFF3B: case 0xFF3C: case 0xFF3D: case 0xFF3E: case 0xFF5C:
      return true;
    case ':': case '%': case 0xFF05: case 0xFF1A:
      // An IPv6 literal needs ":" between groups and "%" before its zone. In a name, a "%" left
      // after decoding is refused: "a%2541" decodes to "a%41".
      return !literal;
    default:
      return false;
  }
}

}  // namespace

std::optional<URLParts> SplitRequestURI(std::string_view url) {
  if (url.empty()) return std::nullopt;
  // Covers the whole target, query included; blanks are let through to the later checks.
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }

  URLParts parts;
  if (url == "*") {
    parts.path = url;
    return parts;
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; anything else
  // before the first ":" means there is no scheme.
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) {
      parts.scheme = url.substr(0, i);
      rest = url.substr(i + 1);
    }
    break;
  }

  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    parts.rawQuery = rest.substr(q + 1);
    parts.hasQuery = true;
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (parts.scheme.empty()) return std::nullopt;
    parts.opaque = rest;
    return parts;
  }

  // Without a scheme, "//x" is a path: an authority needs "scheme://".
  if (!parts.scheme.empty() && rest.size() >= 2 && rest[1] == '/') {
    rest.remove_prefix(2);
    // With no slash, the authority takes all that is left and the path is empty.
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    parts.hasAuthority = true;
    if (!splitAuthority(authority, parts)) return std::nullopt;
  }

  // A path may hold blanks and raw UTF-8; only its escapes are tested.
  if (!validEscapes(rest)) return std::nullopt;
  parts.path = rest;
  return parts;
}

bool IsCleanHost(std::string_view host, bool literal) {
  return !common::AnyCodePoint(host, [literal](char32_t c) { return forbiddenInHost(c, literal); });
}

std::optional<ParsedURL> ParseRequestURI(std::string_view url) {
  const auto parts = SplitRequestURI(url);
  if (!parts) return std::nullopt;
  ParsedURL out;
  out.scheme.assign(parts->scheme);
  // Lowers ASCII letters alone, which is enough because a scheme can hold no others.
  for (char& c : out.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out.opaque.assign(parts->opaque);
  out.userinfo = PercentDecode(parts->userinfo);
  out.host = PercentDecode(parts->host);
  out.port.assign(parts->port);
  out.path = PercentDecode(parts->path);
  // Kept encoded, so that "%26" inside a value stays distinct from "&".
  out.rawQuery.assign(parts->rawQuery);
  out.hasAuthority = parts->hasAuthority;
  return out;
}

bool IsValidURL(std::string_view url) { return SplitRequestURI(url).has_value(); }

// Gives an empty string both for a refused URL and for a valid one without a host; IsValidURL
// tells them apart.
std::string hostOf(std::string_view url) {
  const auto parts = SplitRequestURI(url);
  if (!parts) return {};
  return PercentDecode(parts->host);
}

}  // namespace brimfetch::urls
