// The run command in everyday use, end to end: warnings for what it ignores,
// URLs from standard input, tool caps in a batch, list arguments, the
// summary lines and the status a script can test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class Everyday : public ::testing::Test {
 protected:
  Everyday() : tools(dir.path()) {
    for (const char* t : {"fake", "capped", "other"}) tools.Add(t);
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
    UseConfig("tools:\n  default: fake\n");
  }

  void UseConfig(const std::string& yaml) { WriteFile(dir / "config.yaml", yaml); }

  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "run");
    args.insert(args.end(), {"-o", dir / "out", "--config", dir / "config.yaml"});
    return RunBrimfetch(args, opts);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
};

TEST_F(Everyday, WarnsAboutWhatItIgnores) {
  WriteFile(dir / "urls.txt", "https://a.example/1\n");
  struct Case {
    std::vector<std::string> args;
    std::string warning;     // the one warning expected
    std::vector<std::string> urls;  // what the tool was called with
  } cases[] = {
      {{"https://a.example/1", "https://a.example/2", "https://a.example/3"},
       "WARN ignored URL arguments after the first: use -i FILE for several URLs (-i - reads them from standard "
       "input) ignored=2",
       {"https://a.example/1"}},
      {{"-i", dir / "urls.txt", "https://b.example/x"},
       "WARN ignored URL arguments given with --input: only the file is read; put them into it ignored=1 file=" +
           (dir / "urls.txt"),
       {"https://a.example/1"}},
      {{"--args", "-x", "https://a.example/1"},
       "WARN ignored --args without --tool: the domain map's arguments apply; pass --tool with --args",
       {"https://a.example/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    std::filesystem::remove_all(tools.calls_dir());
    MakeDirs(tools.calls_dir());
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(LinesWith(r.err, "WARN"), ElementsAre(HasSubstr(c.warning)));
    std::vector<std::string> urls;
    for (const auto& call : tools.Calls()) urls.push_back(call.args.at(0));
    EXPECT_EQ(urls, c.urls);
  }
  // Nothing ignored, nothing said.
  auto r = Run({"--tool", "fake", "--args", "-x", "https://a.example/1"});
  EXPECT_THAT(LinesWith(r.err, "WARN"), IsEmpty());
}

TEST_F(Everyday, DashReadsURLsFromStandardInput) {
  WriteFile(dir / "stdin.txt", "https://a.example/1\nnot a url\n\nhttps://a.example/2\n");
  opts.stdinPath = dir / "stdin.txt";
  auto r = Run({"-i", "-", "-w", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> urls;
  for (const auto& call : tools.Calls()) urls.push_back(call.args.at(0));
  EXPECT_THAT(urls, ElementsAre("https://a.example/1", "https://a.example/2"));
  EXPECT_THAT(r.err, HasSubstr("WARN skipped a line that is not a URL file=- line=2 text=\"not a url\""));

  // A file that is really called "-" is still reachable.
  WriteFile(dir / "-", "https://a.example/3\n");
  opts.stdinPath.clear();
  std::filesystem::remove_all(tools.calls_dir());
  MakeDirs(tools.calls_dir());
  r = Run({"-i", "./-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(tools.Calls().size(), 1u) << r.err;
  EXPECT_EQ(tools.Calls()[0].args.at(0), "https://a.example/3");
}

TEST_F(Everyday, SkippedLineIsCutAt200Bytes) {
  const std::string title(300, 't');
  WriteFile(dir / "urls.txt", "https://a.example/1\n" + title + "\n");
  auto r = Run({"-i", dir / "urls.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesWith(r.err, "skipped"),
              ElementsAre(AllOf(HasSubstr("line=2 text=" + std::string(200, 't')), Not(HasSubstr(std::string(201, 't'))))));
}

// The most calls of `tool` that were running at one moment.
size_t MostAtOnce(const std::vector<Call>& calls, const std::string& tool) {
  size_t most = 0;
  for (const auto& c : calls) {
    if (c.tool != tool) continue;
    size_t running = 0;
    for (const auto& o : calls) {
      if (o.tool == tool && o.start <= c.start && c.start < o.end) ++running;
    }
    most = std::max(most, running);
  }
  return most;
}

TEST_F(Everyday, MaxConcurrentCapsATool) {
  opts.env["FAKE_SLEEP"] = "0.3";
  std::string urls;
  for (int i = 0; i < 4; ++i) urls += "https://capped.example/" + std::to_string(i) + "\n";
  WriteFile(dir / "urls.txt", urls);
  for (int cap : {1, 2}) {
    SCOPED_TRACE(cap);
    UseConfig("tools:\n  map:\n    - domain: capped.example\n      tool: capped\n      max_concurrent: " +
              std::to_string(cap) + "\n");
    std::filesystem::remove_all(tools.calls_dir());
    MakeDirs(tools.calls_dir());
    auto r = Run({"-i", dir / "urls.txt", "-w", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto calls = tools.Calls();
    ASSERT_EQ(calls.size(), 4u) << r.err;
    EXPECT_LE(MostAtOnce(calls, "capped"), static_cast<size_t>(cap));
  }
}

TEST_F(Everyday, ListArgsReachTheToolVerbatim) {
  UseConfig(R"(tools:
  map:
    - domain: list.example
      tool: fake
      args: ["-o", "%(title)s - %(id)s.%(ext)s", "  padded  ", 'it''s']
    - domain: text.example
      tool: fake
      args: "-o  '%(title)s - x'"
)");
  auto r = Run({"https://list.example/v"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"https://text.example/v"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u) << r.err;
  EXPECT_THAT(calls[0].args,
              ElementsAre("https://list.example/v", "-o", "%(title)s - %(id)s.%(ext)s", "  padded  ", "it's"));
  // Text keeps its white-space split; quotes mean nothing.
  EXPECT_THAT(calls[1].args, ElementsAre("https://text.example/v", "-o", "'%(title)s", "-", "x'"));
}

}  // namespace
}  // namespace brimfetch::testing
