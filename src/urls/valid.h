// URL validity and host extraction. URLs are read as the target of an HTTP
// request line: "*", an absolute path, or an absolute URI ("scheme:rest").
// A "#" is part of the path (nothing splits off a fragment) and the query is
// taken as it is, untested.
//
// Leniencies beyond the strict RFC 3986 grammar, matching what common URL
// parsers accept:
//  - paths may hold any byte except ASCII control characters (blanks, raw
//    UTF-8, "[", "]" ...), as long as every "%" starts a well-formed escape;
//  - a reg-name host may hold raw non-ASCII bytes (internationalised names
//    written as UTF-8);
//  - the user information is everything up to the LAST "@" of the authority,
//    so it may itself hold "@";
//  - the port is digits only (possibly none, as in "host:"), its range is
//    not checked.
// Strictness: a host is a reg-name (unreserved, sub-delims, pct-encoded), a
// bracketed IPv6 literal (RFC 4291 text form, optionally with an RFC 6874
// zone "%25zone"); an IPv4 address is a reg-name of digits and dots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/parse.h"

namespace brimfetch::urls {

// A validated request target split into its parts, as views into the input.
// Nothing is decoded: host, userinfo and path still hold their escapes.
struct URLParts {
  std::string_view scheme;    // letter case as written; empty for "*" and "/path"
  std::string_view opaque;    // the rest after "scheme:" when it does not start with "/"
  std::string_view userinfo;  // before the last "@" of the authority
  std::string_view host;      // without port and brackets
  std::string_view port;      // digits after the host's ":"
  std::string_view path;      // from the first "/" up to the first "?"
  std::string_view rawQuery;  // after the first "?"
  bool hasAuthority = false;  // "scheme://" was given (the host may still be empty)
  bool hasUserinfo = false;
  bool hasQuery = false;
};

// The validated parts of `url`, or nothing when it is not a request target.
// Allocates nothing.
std::optional<URLParts> SplitRequestURI(std::string_view url);

// A parsed request target with owned, decoded texts.
struct ParsedURL {
  std::string scheme;    // lower-cased
  std::string opaque;    // as written
  std::string userinfo;  // percent-decoded
  std::string host;      // percent-decoded, without port and brackets, case unchanged
  std::string port;
  std::string path;      // percent-decoded
  std::string rawQuery;  // as written
  bool hasAuthority = false;
};

std::optional<ParsedURL> ParseRequestURI(std::string_view url);

// True when `url` parses as a request target.
bool IsValidURL(std::string_view url);

// The host of `url` (decoded, without user information, port and IPv6
// brackets, case unchanged); empty when it does not parse or has no authority.
std::string hostOf(std::string_view url);

// True when `host`, decoded (as hostOf gives it), holds only characters that
// a host name or address may hold. Escapes can bring in characters that a
// tool reads as the end of the host ("/", "?", "@", NUL, blanks, ...), so a
// host holding one is not a name under any domain. `literal` marks an IPv6
// literal, whose ":" and zone "%" belong to it.
bool IsCleanHost(std::string_view host, bool literal);

// `s` with every well-formed "%XX" escape replaced by its byte. Callers pass
// text that SplitRequestURI validated.
using common::PercentDecode;

}  // namespace brimfetch::urls
