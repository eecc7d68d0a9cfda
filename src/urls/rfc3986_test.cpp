// URL validity and host extraction against request targets drawn from the
// URI grammar's own examples and corners. Each case carries the grammar's
// verdict beside ours; where they differ the case says why we differ.
#include <gtest/gtest.h>

#include <string>

#include "urls/valid.h"

namespace brimfetch::urls {
namespace {

struct Case {
  std::string target;
  bool rfc;    // a request target by the strict grammar
  bool valid;  // ours
  std::string host;
  const char* why = "";  // why ours differs from the strict grammar
};

TEST(URLValidity, AgainstTheURIGrammar) {
  const Case cases[] = {
      // The grammar's examples of absolute URIs.
      {"ftp://ftp.is.co.za/rfc/rfc1808.txt", true, true, "ftp.is.co.za"},
      {"http://www.ietf.org/rfc/rfc2396.txt", true, true, "www.ietf.org"},
      {"ldap://[2001:db8::7]/c=GB?objectClass?one", true, true, "2001:db8::7"},
      {"mailto:John.Doe@example.com", true, true, ""},
      {"news:comp.infosystems.www.servers.unix", true, true, ""},
      {"tel:+1-816-555-1212", true, true, ""},
      {"telnet://192.0.2.16:80/", true, true, "192.0.2.16"},
      {"urn:ietf:rfc:3986", true, true, ""},
      {"foo://example.com:8042/over/there?name=ferret", true, true, "example.com"},
      // Resolution examples' absolute results, and empty or odd parts.
      {"http://a/b/c/g;x?y", true, true, "a"},
      {"http://a/b/c/g?y/./x", true, true, "a"},
      {"http://a/b/c/d;p?q", true, true, "a"},
      {"http://a/../../g", true, true, "a"},
      {"file:///etc/fstab", true, true, ""},
      {"http://:80/", true, true, ""},
      {"http://a:/", true, true, "a"},
      {"http://@a/", true, true, "a"},
      {"http://a//b", true, true, "a"},
      {"s.c-h+e://x", true, true, "x"},
      // Host forms: reg-names with sub-delims and escapes, IPv4, IPv6.
      {"http://a!$&'()*+,;=b/", true, true, "a!$&'()*+,;=b"},
      {"http://%7Euser.example/", true, true, "~user.example"},
      {"http://256.256.256.256/", true, true, "256.256.256.256"},  // a reg-name of digits
      {"http://[::]/", true, true, "::"},
      {"http://[::1:2:3:4:5:6:7]/", true, true, "::1:2:3:4:5:6:7"},
      {"http://[1::]/", true, true, "1::"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", true, true, "1:2:3:4:5:6:1.2.3.4"},
      {"http://[::1.2.3.4]/", true, true, "::1.2.3.4"},
      {"http://[ABCD:ef01::]/", true, true, "ABCD:ef01::"},
      {"http://[1:2:3:4:5:6:7:8:9]/", false, false, ""},
      {"http://[1::2::3]/", false, false, ""},
      {"http://[12345::]/", false, false, ""},
      {"http://[::1.2.3.256]/", false, false, ""},
      {"http://[::01.2.3.4]/", false, false, ""},
      {"http://[::1.2.3]/", false, false, ""},
      {"http://[1.2.3.4::]/", false, false, ""},
      {"http://[:1]/", false, false, ""},
      {"http://[g::]/", false, false, ""},
      {"http://[]/", false, false, ""},
      {"http://[v1.fe80::a+en1]/", true, false, "", "IPvFuture names nothing a download tool can reach"},
      {"http://[fe80::1%25en0]/", false, true, "fe80::1%en0", "zone identifiers of link-local literals (RFC 6874)"},
      {"http://[fe80::1%en0]/", false, false, ""},
      {"http://[fe80::1%25]/", false, false, ""},
      // User information and ports.
      {"http://u:p:q@a/", true, true, "a"},
      {"http://u@v@a/", false, true, "a", "what common parsers do: the user information runs to the last @"},
      {"http://a:65536/", true, true, "a"},  // the grammar leaves the range to the scheme
      {"http://a:8 0/", false, false, ""},
      {"http://a:0x50/", false, false, ""},
      {"http://a]/", false, false, ""},
      // Paths, queries and what a request target never holds.
      {"http://a/%7e%7E", true, true, "a"},
      {"http://a/%7", false, false, ""},
      {"http://a/\xe2\x82\xac", false, true, "a", "raw UTF-8 in paths, as browsers and tools send it"},
      {"http://a/b c", false, true, "a", "blanks in paths, as users paste them; tools escape them"},
      {"http://a/b#c", false, true, "a", "a request target has no fragment; the # stays in the path"},
      {"http://a/?b#c|d", false, true, "a", "the query is passed on untested"},
      {"http://a/?%", false, true, "a", "the query is passed on untested"},
      {"http://a/^", false, true, "a", "paths may hold any character but controls"},
      {"http://a\x7f/", false, false, ""},
      {"http://a/\x1b[0m", false, false, ""},
      {"http://ex\xc3\xa4mple.com/", false, true, "ex\xc3\xa4mple.com", "internationalised names written as UTF-8"},
      // The four forms of a request target.
      {"/where?q=now", true, true, ""},
      {"*", true, true, ""},
      {"www.example.com:80", true, true, ""},  // the authority form reads as a scheme and an opaque part
      {"where?q=now", false, false, ""},
      {"//a/b", false, true, "", "without a scheme it is an absolute path of two slashes"},
      {"2http://a/", false, false, ""},
      {"+http://a/", false, false, ""},
      {"h\xc3\xa9://a/", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(IsValidURL(c.target), c.valid);
    EXPECT_EQ(hostOf(c.target), c.host);
    // A case where we part from the grammar says why; one that agrees needs no reason.
    EXPECT_EQ(c.rfc != c.valid, std::string(c.why) != "") << "rfc=" << c.rfc << " ours=" << c.valid;
  }
}

}  // namespace
}  // namespace brimfetch::urls
