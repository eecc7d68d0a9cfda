/*
 * Tests the listener settings at two levels: ParseListen and Text directly through a table of
 * addresses, then whole http blocks through decodeYAML. The second part covers accepted forms as
 * well as the text and position of the errors. Each decode fills a Config of its own, so no case
 * sees the fields of another.
 */
#include "config/http.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/internal.h"

namespace brimfetch::config {
namespace {

TEST(HttpConfigTest, ListenAddressesRead) {
  struct Case {
    const char* text;
    const char* shown;  // Text() of the address, or "" for a refusal
    // Compared only for accepted addresses; a refused row leaves it false.
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8484", "127.0.0.1:8484", true},
      {"localhost:80", "127.0.0.1:80", true},
      {"[::1]:8484", "[::1]:8484", true},
      {"[::]:8484", "[::]:8484", false},
      {":8484", "0.0.0.0:8484", false},
      {"*:0", "0.0.0.0:0", false},
      {"192.168.1.5:443", "192.168.1.5:443", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1:65536", "", false},
      {"127.0.0.1:-1", "", false},
      {"::1:8484", "", false},
      {"example.org:8484", "", false},
      {"[fe80::zz]:1", "", false},
  };
  for (const Case& c : cases) {
    common::Result<ListenAddress> a = ParseListen(c.text);
    // A refused address has no value to compare, so the row ends here.
    if (*c.shown == '\0') {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    // Must be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(a) << c.text << ": " << a.error().Text();
    EXPECT_EQ(a->Text(), c.shown);
    EXPECT_EQ(a->loopback, c.loopback) << c.text;
  }
}

TEST(HttpConfigTest, DecodesAndRefusesAnOpenListenerWithoutTls) {
  Config cfg;
  common::Status ok = decodeYAML(
      "http:\n  listen: \"127.0.0.1:8484\"\n  hosts: [media.example.org]\n", cfg);
  ASSERT_TRUE(ok) << ok.error().Text();
  // A single text for listen is read as a list of one.
  EXPECT_EQ(cfg.Http.Listen, std::vector<std::string>{"127.0.0.1:8484"});
  EXPECT_EQ(cfg.Http.Hosts, std::vector<std::string>{"media.example.org"});

  Config list;
  // ":2" listens on every IPv4 address, which is accepted here because the block has a certificate
  // and a key.
  ok = decodeYAML("http:\n  listen: [\"[::1]:1\", \":2\"]\n  tls: {cert: c.pem, key: k.pem}\n", list);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(list.Http.Listen.size(), 2u);
  EXPECT_EQ(list.Http.TlsKey, "k.pem");

  Config insecure;
  // The same open address passes without tls once insecure is set.
  EXPECT_TRUE(decodeYAML("http:\n  listen: \":2\"\n  insecure: true\n", insecure));

  Config bad;
  common::Status st =
      decodeYAML("http:\n  listen:\n    - 127.0.0.1:1\n    - 0.0.0.0:8484\n    - nowhere\n  hosts: [\"a b\"]\n", bad);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  // Lines and columns count from 1: four spaces, a dash and a space put the address at column 7.
  // The index in http.listen[2] counts from 0, so it names the third entry.
  EXPECT_THAT(text, ::testing::HasSubstr("line 4, column 7: http.listen: 0.0.0.0:8484 is reachable from other"));
  EXPECT_THAT(text, ::testing::HasSubstr("line 5, column 7: http.listen[2]: invalid listen address \"nowhere\""));
  EXPECT_THAT(text, ::testing::HasSubstr("line 6, column 11: http.hosts[0]: invalid host name \"a b\""));

  Config half;
  st = decodeYAML("http:\n  listen: 127.0.0.1:1\n  tls: {cert: only.pem}\n", half);
  ASSERT_FALSE(st);
  // The error points at the opening brace of the tls mapping, not at the key that is absent.
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("line 3, column 8: http.tls: give both cert and key"));
}

}  // namespace
}  // namespace brimfetch::config
