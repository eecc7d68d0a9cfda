// Domain mappings through the run command when the host is written with
// escapes: an escape may spell an ordinary host, but one that decodes to a
// character no host name holds must not borrow a mapping's tool, arguments
// or proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::ElementsAreArray;

TEST(HostEscapes, OnlyCleanHostsMeetAMapping) {
  TempDir dir;
  FakeTools tools(dir.path());
  tools.Add("mapped");
  tools.Add("deftool");
  MakeDirs(dir / "home");
  MakeDirs(dir / "out");
  WriteFile(dir / "config.yaml", R"(tools:
    default: deftool
    map:
        - domain: youtube.com
          tool: mapped
          args: "--mapped"
          proxy: "http://mapped:1"
)");
  struct Case {
    std::string url;
    bool mapped;
  } cases[] = {
      {"https://www.youtube.com/x", true},
      {"https://www%2Eyoutube.com/x", true},  // an escaped dot is a dot
      {"https://%77ww.YouTube.com/x", true},
      {"https://evil.example%2f.youtube.com/x", false},
      {"https://evil.example%2F.youtube.com/x", false},
      {"https://evil.example%00.youtube.com/x", false},
      {"https://evil.example%0A.youtube.com/x", false},
      {"https://evil.example%20.youtube.com/x", false},
      {"https://evil.example%40.youtube.com/x", false},
      {"https://evil.example%3A1.youtube.com/x", false},
      {"https://evil.example%3F.youtube.com/x", false},
      {"https://evil.example%23.youtube.com/x", false},
      {"https://evil.example%5C.youtube.com/x", false},
      {"https://evil.example%C2%A0.youtube.com/x", false},
      {"https://evil.example%EF%BC%8F.youtube.com/x", false},
  };
  std::string list;
  std::vector<::testing::Matcher<const Call&>> want;
  for (const auto& c : cases) {
    list += c.url + "\n";
    const auto args = c.mapped ? std::vector<std::string>{"--proxy", "http://mapped:1", c.url, "--mapped"}
                               : std::vector<std::string>{c.url};
    want.push_back(::testing::AllOf(::testing::Field(&Call::tool, c.mapped ? "mapped" : "deftool"),
                                    ::testing::Field(&Call::args, ElementsAreArray(args))));
  }
  WriteFile(dir / "urls.txt", list);

  RunOptions opts;
  opts.env = BaseEnv(dir / "home", tools.bin());
  opts.cwd = dir.path();
  // One worker keeps the calls in list order.
  const auto r = RunBrimfetch(
      {"run", "-i", dir / "urls.txt", "-w", "1", "-o", dir / "out", "--config", dir / "config.yaml"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(tools.Calls(), ElementsAreArray(want));
}

}  // namespace
}  // namespace brimfetch::testing
