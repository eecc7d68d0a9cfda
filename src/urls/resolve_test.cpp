#include "urls/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace brimfetch::urls {
namespace {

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
  const Resolver r = NewResolver(tools);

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
  };
  for (const auto& c : cases) {
    const Resolution got = r.Resolve(c.url);
    EXPECT_EQ(got.tool, c.want.tool) << c.url;
    EXPECT_EQ(got.args, c.want.args) << c.url;
    EXPECT_EQ(got.proxy, c.want.proxy) << c.url;
    EXPECT_EQ(got.found, c.want.found) << c.url;
  }
}

TEST(Resolver, EmptyHostMeetsOnlyAnEmptyDomain) {
  config::ToolsConfig tools;
  tools.Default = "fallback";
  tools.Map = {mapping("Example.com", "ex"), mapping("", "nohost", "--flag")};
  const Resolver r = NewResolver(tools);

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

TEST(Resolver, NoMatchNoDefault) {
  config::ToolsConfig tools;
  tools.Map = {mapping("example.com", "ex")};
  const Resolver r = NewResolver(tools);

  const Resolution miss = r.Resolve("https://other.org/");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.tool, "");
  EXPECT_EQ(miss.args, "");
  EXPECT_EQ(miss.proxy, "");
  EXPECT_FALSE(r.Resolve("not a url").found);
  EXPECT_TRUE(r.Resolve("https://a.example.com/").found);

  const config::ToolsConfig none;
  EXPECT_FALSE(NewResolver(none).Resolve("https://example.com/").found);
}

}  // namespace
}  // namespace brimfetch::urls
