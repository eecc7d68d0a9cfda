#include "process/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/module.h"

namespace brimfetch::process {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(Proxy, CredentialsAreFoundAndRedacted) {
  struct Row {
    std::string proxy;
    bool secret;
    std::string shown;
  } rows[] = {
      {"http://proxy.example:3128", false, "http://proxy.example:3128"},
      {"proxy.example:3128", false, "proxy.example:3128"},
      {"http://alice:S3cret@proxy.example:3128", true, "http://alice:***@proxy.example:3128"},
      {"socks5://token@proxy.example:1080", true, "socks5://***@proxy.example:1080"},
      {"alice:pw@proxy.example:3128", true, "alice:***@proxy.example:3128"},
      // An "@" in the password: the host follows the last one.
      {"http://alice:p@ss@proxy.example:3128/", true, "http://alice:***@proxy.example:3128/"},
      // An "@" after the host belongs to the path, not to user information.
      {"http://proxy.example:3128/a@b", false, "http://proxy.example:3128/a@b"},
      {"off", false, "off"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.proxy);
    EXPECT_EQ(ProxyHasCredentials(r.proxy), r.secret);
    EXPECT_EQ(RedactProxy(r.proxy), r.shown);
  }
}

TEST(Proxy, EachToolGetsItsFormAndSecretsOnlyInTheEnvironment) {
  RegisterToolTraits("wget-like", {ProxyForm::kWgetSettings, {}});
  Task task;
  task.URL = "https://x.example/v";

  task.Tool = "yt-dlp";
  task.Proxy = "http://p:1";
  ToolProxy plain = ProxyFor(task);
  EXPECT_THAT(plain.args, ElementsAre("--proxy", "http://p:1"));
  EXPECT_THAT(plain.env, IsEmpty());

  task.Tool = "/usr/local/bin/wget-like";
  ToolProxy wget = ProxyFor(task);
  EXPECT_THAT(wget.args, ElementsAre("-e", "use_proxy=on", "-e", "http_proxy=http://p:1", "-e", "https_proxy=http://p:1"));
  EXPECT_THAT(wget.env, IsEmpty());

  task.Proxy = "http://u:pw@p:1";
  wget = ProxyFor(task);
  EXPECT_THAT(wget.args, ElementsAre("-e", "use_proxy=on"));
  EXPECT_THAT(wget.env, ElementsAre(Pair("http_proxy", task.Proxy), Pair("https_proxy", task.Proxy),
                                    Pair("HTTP_PROXY", task.Proxy), Pair("HTTPS_PROXY", task.Proxy),
                                    Pair("ALL_PROXY", task.Proxy), Pair("all_proxy", task.Proxy)));

  task.Tool = "other";
  ToolProxy secret = ProxyFor(task);
  EXPECT_THAT(secret.args, IsEmpty());
  EXPECT_EQ(secret.env.size(), 6u);
  EXPECT_THAT(buildArgv(task), ElementsAre("other", "https://x.example/v"));

  task.Proxy.clear();
  EXPECT_THAT(ProxyFor(task).args, IsEmpty());
  EXPECT_THAT(ProxyFor(task).env, IsEmpty());
}

}  // namespace
}  // namespace brimfetch::process
