#include "urls/valid.h"

#include <gtest/gtest.h>

#include <string>

namespace brimfetch::urls {
namespace {

TEST(URLValidity, Table) {
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://www.example.com/watch?v=abc", true},
      {"http://example.com", true},
      {"http://user:pa%20ss@example.com:8080/a/b", true},
      {"http://a@b@example.com/", true},  // user information runs to the last "@"
      {"http://example.com:/", true},     // empty port
      {"http:///only/path", true},        // empty host
      {"HTTP://EXAMPLE.COM/", true},
      {"svn+ssh://host/repo", true},
      {"http://[::1]:8080/", true},
      {"http://[fe80::1%25en0]/", true},
      {"http://[::ffff:192.0.2.1]/", true},
      {"http://[1:2:3:4:5:6:7:8]/", true},
      {"http://192.0.2.1:80/", true},
      {"http://m\xc3\xbcnchen.de/", true},  // raw UTF-8 host
      {"http://ex%41mple.com/", true},
      {"http://example.com/a b/\xc3\xa9", true},  // lenient path
      {"http://example.com/p#frag", true},
      {"http://example.com/p?q=%zz|<>\"{}#x y", true},  // query untested
      {"http://example.com?%", true},
      {"mailto:x", true},
      {"mailto:%zz", true},  // opaque part untested
      {"urn:isbn:0451450523", true},
      {"http:", true},
      {"http:/one/slash", true},
      {"*", true},
      {"/abs", true},
      {"/abs?q", true},
      {"//host/path", true},  // without a scheme this is a path
      {"", false},
      {"example.com/path", false},
      {"www.example.com", false},
      {"relative/path", false},
      {"?q", false},
      {":foo", false},
      {"1http://example.com/", false},
      {"ht tp://example.com/", false},
      {"**", false},
      {"http://example.com/\x01", false},
      {"http://example.com/a\tb", false},
      {"http://example.com/a\x7f", false},
      {"http://example.com/?q\n", false},  // control characters are refused everywhere
      {"/abs\r", false},
      {"http://example.com/%zz", false},
      {"http://example.com/%4", false},
      {"http://example.com/%", false},
      {"/a%g0", false},
      {"http://ex%zzample.com/", false},
      {"http://us%er@example.com/", false},
      {"http://us er@example.com/", false},
      {"http://example.com:80a/", false},
      {"http://example.com:-1/", false},
      {"http://a:b:80/", false},
      {"http://exa mple.com/", false},
      {"http://example.com#frag", false},  // "#" is not split off, so it lands in the host
      {"http://exa<mple.com/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://[example.com]/", false},
      {"http://[1:2:3:4:5:6:7]/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://[1::2::3]/", false},
      {"http://[:1::]/", false},
      {"http://[12345::]/", false},
      {"http://[::256.0.0.1]/", false},
      {"http://[::1.2.3]/", false},
      {"http://[::01.2.3.4]/", false},
      {"http://[fe80::1%25]/", false},
      {"http://[fe80::1%en0]/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidURL(c.url), c.valid) << c.url;
  }
}

TEST(URLValidity, ParsedParts) {
  struct Case {
    std::string url;
    ParsedURL want;
  } cases[] = {
      {"HTTPS://u%40x:pw@Ex%41mple.COM:8443/a%20b/c#d?q=%zz#f",
       {"https", "", "u@x:pw", "ExAmple.COM", "8443", "/a b/c#d", "q=%zz#f", true}},
      {"http://[fe80::1%25eth0]:80", {"http", "", "", "fe80::1%eth0", "80", "", "", true}},
      {"mailto:someone@example.com?subject=hi",
       {"mailto", "someone@example.com", "", "", "", "", "subject=hi", false}},
      {"/abs/p%2Fq?x", {"", "", "", "", "", "/abs/p/q", "x", false}},
      {"//host/p", {"", "", "", "", "", "//host/p", "", false}},
      {"*", {"", "", "", "", "", "*", "", false}},
      {"file:///etc/hosts", {"file", "", "", "", "", "/etc/hosts", "", true}},
  };
  for (const auto& c : cases) {
    const auto got = ParseRequestURI(c.url);
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(got->scheme, c.want.scheme) << c.url;
    EXPECT_EQ(got->opaque, c.want.opaque) << c.url;
    EXPECT_EQ(got->userinfo, c.want.userinfo) << c.url;
    EXPECT_EQ(got->host, c.want.host) << c.url;
    EXPECT_EQ(got->port, c.want.port) << c.url;
    EXPECT_EQ(got->path, c.want.path) << c.url;
    EXPECT_EQ(got->rawQuery, c.want.rawQuery) << c.url;
    EXPECT_EQ(got->hasAuthority, c.want.hasAuthority) << c.url;
  }
  EXPECT_FALSE(ParseRequestURI("example.com/path").has_value());
}

TEST(URLHost, Table) {
  struct Case {
    std::string url;
    std::string host;
  } cases[] = {
      {"https://music.example.com/watch?v=1", "music.example.com"},
      {"https://Music.EXAMPLE.com/", "Music.EXAMPLE.com"},  // case kept
      {"http://example.com:8080/x", "example.com"},
      {"http://example.com:/x", "example.com"},
      {"http://user:pw@example.com/", "example.com"},
      {"http://[2001:db8::1]:443/", "2001:db8::1"},
      {"http://[::1]/", "::1"},
      {"http://192.0.2.7:81", "192.0.2.7"},
      {"http://%65xample.com/", "example.com"},
      {"http://example.com?x=http://other.org/", "example.com"},
      {"http:///path", ""},
      {"mailto:x@example.com", ""},
      {"/abs/path", ""},
      {"//example.com/path", ""},
      {"*", ""},
      {"example.com/path", ""},
      {"http://exa mple.com/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostOf(c.url), c.host) << c.url;
  }
}

TEST(URLHost, CleanHostTable) {
  using namespace std::string_literals;
  struct Case {
    std::string host;
    bool literal;
    bool clean;
  } cases[] = {
      {"www.example.com", false, true},
      {"", false, true},
      {"a-b_c~d.example", false, true},
      {"!$&'()*+,;=", false, true},  // sub-delims are allowed in a reg-name
      {"k\u00F6ln.de", false, true},
      {"\xFF\xFE.example", false, true},  // bytes that are not UTF-8 name no character
      {"evil.example/.youtube.com", false, false},
      {"evil.example\0.youtube.com"s, false, false},
      {"evil\t.example", false, false},
      {"evil\x7F.example", false, false},
      {"evil .example", false, false},
      {"user@host", false, false},
      {"host:80", false, false},
      {"a?b", false, false},
      {"a#b", false, false},
      {"a\\b", false, false},
      {"a%2fb", false, false},  // decoded twice would be "a/b"
      {"a<b>c", false, false},
      {"a[b]", false, false},
      {"a^b|c", false, false},
      {"a\u0085b", false, false},  // C1 control
      {"a\u00A0b", false, false},  // no-break space
      {"a\u2003b", false, false},
      {"a\u3000b", false, false},
      {"evil.example\uFF0F.youtube.com", false, false},  // full-width solidus
      {"evil\uFF20youtube.com", false, false},           // full-width commercial at
      {"2001:db8::1", true, true},
      {"fe80::1%eth0", true, true},
      {"fe80::1%eth0/x", true, false},
      {"fe80::1%\n", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCleanHost(c.host, c.literal), c.clean) << ::testing::PrintToString(c.host);
  }
}

}  // namespace
}  // namespace brimfetch::urls
