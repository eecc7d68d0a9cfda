// URL validity, host extraction and the domain resolver's suffix walk.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "config/config.h"
#include "common/fold.h"
#include "urls/resolve.h"
#include "urls/valid.h"

namespace brimfetch::fuzz {
namespace {

// The configuration shared by the resolver and by expectedTool, so both answer from the same
// mappings. It is built on the first call and never freed.
const config::ToolsConfig& tools() {
  static const config::ToolsConfig* t = [] {
    auto* cfg = new config::ToolsConfig;
    cfg->Default = "fallback";
    auto add = [&](std::string domain, std::string tool) {
      config::ToolMapping m;
      m.Domain = std::move(domain);
      m.Tool = std::move(tool);
      cfg->Map.push_back(std::move(m));
    };
    add("Example.COM", "first");
    add("music.example.com", "music");
    add("example.com", "shadowed");  // a later mapping of the same domain never wins
    add("bücher.de", "books");
    add("KELVIN.example", "kelvin");
    // Reached only after the longer suffixes fail: "shop.com" is tried whole, then as "com", and
    // gives "tld".
    add("com", "tld");
    // Equals the empty suffix, so a URL that does not split, whose host stays empty, is expected
    // to give "empty" and not the default.
    add("", "empty");
    return cfg;
  }();
  return *t;
}

// The mapping a plain walk over the list finds: no index, no shortcuts.
std::string expectedTool(std::string_view url) {
  const auto parts = urls::SplitRequestURI(url);
  std::string host;
  if (parts) {
    host = urls::PercentDecode(parts->host);
    // A host that is not clean gets the default without a walk. The colon is looked for in the raw
    // host, so an escaped "%3A" does not count as one.
    if (!urls::IsCleanHost(host, parts->host.find(':') != std::string_view::npos)) return tools().Default;
  }
  std::string folded = common::FoldCase(host);
  // Longest suffix first, and the list in order for each suffix: "a.music.example.com" reaches
  // "music.example.com" and returns "music" before "example.com" could return "first".
  for (std::string_view suffix = folded;;) {
    for (const auto& m : tools().Map) {
      if (common::FoldCase(m.Domain) == suffix) return m.Tool;
    }
    const size_t dot = suffix.find('.');
    if (dot == std::string_view::npos) break;
    suffix.remove_prefix(dot + 1);
  }
  return tools().Default;
}

// The request target written back from its parts.
std::string rebuild(const urls::URLParts& p, bool emptyPortColon) {
  std::string out;
  if (!p.scheme.empty()) out.append(p.scheme).append(":");
  out.append(p.opaque);
  if (p.hasAuthority) {
    out += "//";
    if (p.hasUserinfo) out.append(p.userinfo).append("@");
    // The parts hold a bracketed host without its brackets, so a colon in it means they must be
    // put back: "::1" becomes "[::1]".
    if (p.host.find(':') != std::string_view::npos) {
      out.append("[").append(p.host).append("]");
    } else {
      out.append(p.host);
    }
    // The parts read the same for "host" and "host:", an empty port in both, so the caller sets
    // the flag to try the second form.
    if (!p.port.empty() || emptyPortColon) out.append(":").append(p.port);
  }
  out.append(p.path);
  if (p.hasQuery) out.append("?").append(p.rawQuery);
  return out;
}

void Url(std::string_view input) {
  const auto parts = urls::SplitRequestURI(input);
  const auto parsed = urls::ParseRequestURI(input);
  const std::string host = urls::hostOf(input);
  FUZZ_CHECK(parts.has_value() == urls::IsValidURL(input), Show(input));
  FUZZ_CHECK(parts.has_value() == parsed.has_value(), Show(input));
  if (!parts) {
    FUZZ_CHECK(host.empty(), Show(input));
  } else {
    // Every part is a piece of the input, in order: writing them back gives the input.
    const bool same = rebuild(*parts, false) == input || (parts->hasAuthority && rebuild(*parts, true) == input);
    FUZZ_CHECK(same, Show(input) + " rebuilt as " + Show(rebuild(*parts, false)));
    FUZZ_CHECK(host == urls::PercentDecode(parts->host), Show(input));
    FUZZ_CHECK(host == parsed->host, Show(input));
    FUZZ_CHECK(parts->hasAuthority || parts->host.empty(), Show(input));
    FUZZ_CHECK(parts->scheme.empty() || input.substr(0, parts->scheme.size() + 1) == std::string(parts->scheme) + ":",
               Show(input));
    for (char c : parts->port) FUZZ_CHECK(c >= '0' && c <= '9', Show(input));
  }

  // Rejected input goes through the resolver too and must still find a tool, as expectedTool has
  // an answer for every input.
  const urls::Resolver resolver(tools());
  const urls::Resolution r = resolver.Resolve(input);
  FUZZ_CHECK(r.found, Show(input));
  FUZZ_CHECK(r.tool == expectedTool(input), Show(input) + " resolved to " + r.tool + ", want " + expectedTool(input));
}

}  // namespace

void UrlTarget(std::string_view input) { Url(input); }

}  // namespace brimfetch::fuzz

BRIMFETCH_FUZZ_TARGET(brimfetch::fuzz::UrlTarget)
