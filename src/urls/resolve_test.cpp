/*
 * Checks the domain resolver in two ways: against tables with stated answers, and against
 * plainWalk, a slow search without an index that must give the same result for every URL tried.
 * The remaining tests change, copy or share the configuration record and make a new Resolver each
 * time, to show that answers follow the record as it now stands. A Resolver points into its
 * record, so each test keeps the record in a local that outlives it.
 */
#include "urls/resolve.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fold.h"
#include "urls/valid.h"

namespace brimfetch::urls {
namespace {

// Fills the record by position, so the order here must follow the fields of ToolMapping. Empty
// defaults let a row name just a domain and a tool.
config::ToolMapping mapping(std::string domain, std::string tool, std::string args = "",
                            std::string proxy = "") {
  return {std::move(domain), std::move(tool), std::move(args), std::move(proxy), 0};
}

TEST(Resolver, SuffixWalk) {
  config::ToolsConfig tools;
  tools.Default = "fallback";
  tools.Map = {
      mapping("video.test", "vid", "-f best", "socks5://p:1080"),
      mapping("music.video.test", "music", "-x"),
      mapping("video.test", "second"),  // same domain again: never reached
      mapping("CAPS.Test", "caps"),
      mapping("\u212A\u00D6LN.DE", "koeln"),  // Kelvin sign and Ö
      mapping("::1", "loop6"),
      mapping("192.0.2.1", "ip4"),
  };
  // Made after Map is filled, because the constructor indexes the list as it is then.
  const Resolver r = NewResolver(tools);

  // The expected Resolution sets just its first four fields.
  struct Case {
    std::string url;
    Resolution want;
  } cases[] = {
      // The more specific suffix wins even though the parent is listed first.
      {"https://music.video.test/watch?v=1", {"music", "-x", "", true}},
      {"https://a.music.video.test/", {"music", "-x", "", true}},
      {"https://www.video.test/watch", {"vid", "-f best", "socks5://p:1080", true}},
      {"https://video.test/", {"vid", "-f best", "socks5://p:1080", true}},
      {"https://VIDEO.Test/", {"vid", "-f best", "socks5://p:1080", true}},
      {"https://MUSIC.video.TEST/", {"music", "-x", "", true}},
      {"https://caps.test/", {"caps", "", "", true}},
      {"https://www.kÖln.de/", {"koeln", "", "", true}},
      {"https://www.k%C3%B6ln.de/", {"koeln", "", "", true}},
      {"https://video.test:8443/x", {"vid", "-f best", "socks5://p:1080", true}},
      {"https://user@music.video.test:1/", {"music", "-x", "", true}},
      {"http://[::1]:8080/", {"loop6", "", "", true}},
      {"http://192.0.2.1/", {"ip4", "", "", true}},
      // Only whole labels are dropped.
      {"https://notvideo.test/", {"fallback", "", "", true}},
      {"https://video.test.evil/", {"fallback", "", "", true}},
      {"https://test/", {"fallback", "", "", true}},
      {"http:///no/host", {"fallback", "", "", true}},
      {"mailto:x@video.test", {"fallback", "", "", true}},
      {"video.test/no/scheme", {"fallback", "", "", true}},
      // A decoded dot is an ordinary dot; decoded characters that end or
      // split a host leave it under no mapped domain.
      {"https://www%2Evideo.test/", {"vid", "-f best", "socks5://p:1080", true}},
      {"https://evil.example%2f.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%2F.music.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%00.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%20.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%40.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%3A80.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%3F.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%5C.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%0A.video.test/x", {"fallback", "", "", true}},
      {"https://evil.example%EF%BC%8F.video.test/x", {"fallback", "", "", true}},
  };
  // Compares those four alone; argList, retry, mapping and site are not looked at here. The
  // default counts as found, so found is true in every row.
  for (const auto& c : cases) {
    const Resolution got = r.Resolve(c.url);
    EXPECT_EQ(got.tool, c.want.tool) << c.url;
    EXPECT_EQ(got.args, c.want.args) << c.url;
    EXPECT_EQ(got.proxy, c.want.proxy) << c.url;
    EXPECT_EQ(got.found, c.want.found) << c.url;
  }
}

// An empty domain is an ordinary key in the index: it matches when the walk arrives at an empty
// string, and does not act as a catch-all.
TEST(Resolver, EmptyHostMeetsOnlyAnEmptyDomain) {
  config::ToolsConfig tools;
  tools.Default = "fallback";
  tools.Map = {mapping("Example.com", "ex"), mapping("", "nohost", "--flag")};
  const Resolver r = NewResolver(tools);

  // Nothing stands between "//" and "/tmp", so the host is empty. It holds no forbidden character,
  // counts as clean and is looked up once.
  const Resolution empty = r.Resolve("file:///tmp/x");
  EXPECT_EQ(empty.tool, "nohost");
  EXPECT_EQ(empty.args, "--flag");
  EXPECT_EQ(r.Resolve("/relative").tool, "nohost");
  // A trailing dot leaves an empty last suffix, which the empty domain takes.
  EXPECT_EQ(r.Resolve("http://localhost./").tool, "nohost");
  // A host without dots is compared once and does not reach the empty domain.
  EXPECT_EQ(r.Resolve("http://localhost/").tool, "fallback");
  EXPECT_EQ(r.Resolve("http://www.EXAMPLE.com/").tool, "ex");
}

// Without a default, a miss leaves found false and the strings empty, which is how a caller tells
// it from a match.
TEST(Resolver, NoMatchNoDefault) {
  config::ToolsConfig tools;
  tools.Map = {mapping("example.com", "ex")};
  const Resolver r = NewResolver(tools);

  const Resolution miss = r.Resolve("https://other.org/");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.tool, "");
  EXPECT_EQ(miss.args, "");
  EXPECT_EQ(miss.proxy, "");
  // This text does not parse, as a blank comes before any colon. The resolver then goes on with an
  // empty host, which no mapping here takes.
  EXPECT_FALSE(r.Resolve("not a url").found);
  // The same resolver still matches, so the misses above are not due to an index that finds
  // nothing.
  EXPECT_TRUE(r.Resolve("https://a.example.com/").found);

  const config::ToolsConfig none;
  EXPECT_FALSE(NewResolver(none).Resolve("https://example.com/").found);
}

// The walk as stated, mapping by mapping over every suffix: the reference
// that the indexed resolver must agree with.
Resolution plainWalk(const config::ToolsConfig& tools, std::string_view url) {
  // A URL that does not parse becomes an empty host, as in Resolve, and so can still match an
  // empty domain.
  const auto parts = SplitRequestURI(url);
  std::string host = parts ? PercentDecode(parts->host) : "";
  // Looks at the host before decoding. In "a%3A80" the colon appears only after decoding, so
  // literal stays false and the host is refused as unclean.
  const bool literal = parts && parts->host.find(':') != std::string_view::npos;
  if (IsCleanHost(host, literal)) {
    host = common::FoldCase(host);
    std::string_view rest = host;
    while (true) {
      // Suffixes form the outer loop and mappings the inner one, so a longer suffix beats list
      // order, and list order decides only between equal domains. Each domain is folded again at
      // every step, which is slow but needs no index.
      for (const auto& m : tools.Map) {
        if (common::FoldCase(m.Domain) == rest) return {m.Tool, m.Args, m.Proxy, true};
      }
      const size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      // Drops the label and its dot. For "localhost." this leaves an empty string, which gets one
      // more lookup before the walk ends.
      rest.remove_prefix(dot + 1);
    }
  }
  if (!tools.Default.empty()) return {tools.Default, {}, {}, true};
  return {};
}

// No expected tools are written down: plainWalk supplies them. The lists can therefore hold odd
// dots, bytes that are not UTF-8 and letters with unusual folds without this test stating which
// mapping they meet.
TEST(Resolver, IndexAgreesWithThePlainWalk) {
  const std::vector<config::ToolMapping> map = {
      mapping("example.com", "ex1"),
      mapping("EXAMPLE.com", "ex2"),  // same domain after folding: never wins
      mapping("www.example.com", "www"),
      mapping("com", "tld"),
      mapping("", "empty"),
      mapping("", "empty2"),
      mapping(".lead.test", "lead"),
      mapping("trail.test.", "trail"),
      mapping("a..b.test", "dots"),
      mapping("\u212Aelvin.test", "kelvin"),
      mapping("kelvin.test", "kelvin2"),
      mapping("stra\u00DFe.test", "sharp"),
      mapping("\xFF\xFE.test", "bytes"),
      mapping("::1", "loop"),
      mapping("fe80::1%eth0", "zone"),
      mapping("xn--kln-sna.de", "puny"),
      mapping("music.example.com", "music", "-x", "http://p:1"),
  };
  const std::string hosts[] = {
      "example.com", "EXAMPLE.COM", "www.example.com", "a.www.example.com", "music.example.com",
      "x.music.example.com", "other.com", "com", "org", "", "localhost", "localhost.", ".",
      "..", "x.lead.test", "x..lead.test", "lead.test", "trail.test.", "x.trail.test.",
      "trail.test", "a..b.test", "x.a..b.test", "..b.test", "KELVIN.TEST", "\u212Aelvin.test",
      "x.kelvin.test", "STRASSE.test", "stra\u00DFe.test", "STRA\u1E9EE.test", "\xFF\xFE.test",
      "x.\xFF\xFE.test", "xn--kln-sna.de", "www.k\u00F6ln.de",
  };
  // These have no host or an IPv6 one. The zone's "%25" decodes to "%", so fe80::1%25eth0 is
  // looked up as fe80::1%eth0, the form the mapping uses.
  std::vector<std::string> urls = {"http://[::1]/", "http://[fe80::1%25eth0]/", "http:///x",
                                   "mailto:a@example.com", "/path", "*", "no scheme", ""};
  for (const std::string& h : hosts) {
    urls.push_back("https://" + h + "/p");
    std::string escaped;  // every byte as an escape, which decodes to the same host
    // The unsigned type keeps bytes from 0x80 up from giving a negative index. A dot, 0x2E,
    // becomes "%2E". The first digit is wrapped in a string because adding a char to the literal
    // "%" would move a pointer instead of joining text.
    for (unsigned char c : h) escaped += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    urls.push_back("https://" + escaped + ":8080/p");
    // The host decodes to "evil/." and then h. The slash makes it unclean, so even h =
    // "example.com" must end at the default.
    urls.push_back("https://evil%2F." + h + "/p");
  }
  // With a default, a miss also reports found as true; the second round, without one, shows misses
  // as not found.
  for (const std::string defaultTool : {"fallback", ""}) {
    config::ToolsConfig tools;
    tools.Default = defaultTool;
    tools.Map = map;
    const Resolver r = NewResolver(tools);
    for (const auto& url : urls) {
      const Resolution want = plainWalk(tools, url);
      const Resolution got = r.Resolve(url);
      // Printed in escaped form because some URLs hold bytes that are not valid UTF-8.
      EXPECT_EQ(got.tool, want.tool) << ::testing::PrintToString(url);
      EXPECT_EQ(got.args, want.args) << ::testing::PrintToString(url);
      EXPECT_EQ(got.proxy, want.proxy) << ::testing::PrintToString(url);
      EXPECT_EQ(got.found, want.found) << ::testing::PrintToString(url);
    }
  }
}

// Every NewResolver call indexes the list again, so a change to the record shows in the next
// resolver made.
TEST(Resolver, IndexFollowsTheRecordItWasMadeFor) {
  config::ToolsConfig tools;
  tools.Map = {mapping("example.com", "first")};
  EXPECT_EQ(NewResolver(tools).Resolve("https://example.com/").tool, "first");

  // A copy that is changed afterwards does not read its original's index.
  config::ToolsConfig copy = tools;
  copy.Map.push_back(mapping("other.org", "second"));
  // The index yields a position and the tool is read from the record at that position, so the new
  // name must appear.
  copy.Map[0].Tool = "renamed";
  EXPECT_EQ(NewResolver(copy).Resolve("https://other.org/").tool, "second");
  EXPECT_EQ(NewResolver(copy).Resolve("https://example.com/").tool, "renamed");
  EXPECT_EQ(NewResolver(tools).Resolve("https://other.org/").tool, "");

  // Nor does a record whose list was replaced after the index was made.
  tools.Map = {mapping("third.net", "third"), mapping("fourth.net", "fourth")};
  EXPECT_EQ(NewResolver(tools).Resolve("https://www.fourth.net/").tool, "fourth");
  EXPECT_EQ(NewResolver(tools).Resolve("https://example.com/").tool, "");

  // Assigning the whole record brings in both of the copy's mappings.
  tools = copy;
  EXPECT_EQ(NewResolver(tools).Resolve("https://other.org/").tool, "second");
}

TEST(Resolver, OverAConfigurationReadsItsRoutesOnlyWhileTheyFit) {
  config::Config cfg;
  cfg.Tools.Map = {mapping("example.com", "first")};
  // Compiled after the list is set, so these routes fit it.
  cfg.Compiled = std::make_shared<const config::Routes>(cfg);
  EXPECT_EQ(Resolver(cfg).Resolve("https://www.example.com/").tool, "first");

  // Routes compiled for another list are never consulted.
  cfg.Tools.Map = {mapping("other.org", "second"), mapping("example.com", "third")};
  // The new order makes this telling: example.com was at position 0 when the routes were compiled
  // and is now at 1. The old position would give "second".
  EXPECT_EQ(Resolver(cfg).Resolve("https://example.com/").tool, "third");
  EXPECT_EQ(Resolver(cfg).Resolve("https://other.org/").tool, "second");

  // Nor by a copy changed afterwards, nor by its original.
  config::Config copy = cfg;
  copy.Tools.Map.push_back(mapping("copy.net", "copied"));
  EXPECT_EQ(Resolver(copy).Resolve("https://copy.net/").tool, "copied");
  EXPECT_EQ(Resolver(cfg).Resolve("https://copy.net/").tool, "");
}

// Each thread makes its own resolvers and only reads the shared record, which is complete before
// the first thread starts.
TEST(Resolver, ThreadsShareOneRecord) {
  config::ToolsConfig tools;
  for (int i = 0; i < 200; ++i) tools.Map.push_back(mapping("d" + std::to_string(i) + ".test", "t" + std::to_string(i)));
  // Sized in advance, so each thread appends to its own string and the vector never moves.
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // Captures t by value, since the loop changes it while threads run. The jthreads join when
      // the inner block ends, before got is read.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) got[t] += NewResolver(tools).Resolve("https://x.d" + std::to_string(i) + ".test/").tool;
      });
    }
  }
  // The answers joined in order, "t0t1" up to "t199", so one wrong or missing tool in any thread
  // breaks the match.
  std::string want;
  for (int i = 0; i < 200; ++i) want += "t" + std::to_string(i);
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace brimfetch::urls
