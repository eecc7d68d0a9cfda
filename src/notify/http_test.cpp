/*
 * Checks how webhook URLs are taken apart and redacted, and that the error of a refused post
 * carries neither the URL's path nor a header's value.
 */
#include "notify/http.h"

#include <gtest/gtest.h>

namespace brimfetch::notify {
namespace {

// What a webhook URL is taken apart into, and what the log may show of it.
TEST(WebhookURL, ParsesAndRedacts) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* userinfo;
    const char* shown;
  };
  // The cases cover the default ports 80 and 443, a fragment that is dropped, and a bracketed IPv6
  // host whose query follows without a path, so that its target gains a leading slash.
  for (const Case& c : {
           Case{"http://gw.lan", false, "gw.lan", "80", "/", "", "http://gw.lan"},
           Case{"https://push.example.net/message?token=abc", true, "push.example.net", "443",
                "/message?token=abc", "", "https://push.example.net/***"},
           Case{"http://u:pw@127.0.0.1:8080/hook#frag", false, "127.0.0.1", "8080", "/hook", "u:pw",
                "http://***@127.0.0.1:8080/***"},
           Case{"https://[::1]:8443?k=v", true, "::1", "8443", "/?k=v", "", "https://[::1]:8443/***"},
       }) {
    SCOPED_TRACE(c.url);
    auto u = ParseWebhookURL(c.url);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(Redacted(*u), c.shown);
  }
  for (const char* bad : {"ftp://x/", "http://", "http://:80/", "http://h:0/", "http://h:70000/", "http://h:8x/",
                          "https://[::1/", "http://h/a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseWebhookURL(bad));
    // What does not parse is hidden whole, as no part of it is known to be harmless.
    EXPECT_EQ(RedactedURL(bad), "***");
  }
}

// A refused connection is an error that names host and port only.
TEST(WebhookPost, ConnectionRefusedNamesNoPath) {
  PostRequest req;
  // The test counts on nothing listening on port 1; path and header both contain "secret" for the
  // search below.
  req.url = *ParseWebhookURL("http://127.0.0.1:1/secret-path");
  req.headers = {{"Authorization", "Bearer secret-value"}};
  auto r = Post(req, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("127.0.0.1:1"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace brimfetch::notify
