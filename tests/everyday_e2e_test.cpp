// The run command in everyday use, end to end: warnings for what it ignores,
// URLs from standard input, tool caps in a batch, list arguments, the
// summary lines and the status a script can test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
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

// A mapping whose tool is not installed: the simplest download that fails.
const char* const kMixedConfig = R"(tools:
  default: fake
  map:
    - domain: broken.example
      tool: not-installed
)";

TEST_F(Everyday, EachTaskEndsWithALineAndTheBatchWithASummary) {
  UseConfig(kMixedConfig);
  WriteFile(dir / "urls.txt", "https://a.example/1\nhttps://broken.example/2\nnot a url\nhttps://a.example/3\n");
  auto r = Run({"-i", dir / "urls.txt", "-w", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string took = "took=[0-9]+\\.[0-9]s";
  EXPECT_THAT(LinesWith(r.err, "Finished"),
              ElementsAre(ContainsRegex("INFO Finished https://a.example/1 tool=fake " + took + "$"),
                          ContainsRegex("INFO Finished https://a.example/3 tool=fake " + took + "$")));
  EXPECT_THAT(LinesWith(r.err, "ERRO"),
              ElementsAre(ContainsRegex("ERRO error processing https://broken.example/2: exec: \"not-installed\": "
                                        "executable file not found in \\$PATH tool=not-installed " + took + "$")));
  // The skipped line is neither ok nor failed: it was never a task.
  EXPECT_THAT(LinesWith(r.err, " done "), ElementsAre(ContainsRegex("INFO done ok=2 failed=1 " + took + "$")));

  // One URL: its line, and no batch summary.
  r = Run({"https://a.example/4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesWith(r.err, "Finished"), ElementsAre(HasSubstr("Finished https://a.example/4 tool=fake took=")));
  EXPECT_THAT(LinesWith(r.err, " done "), IsEmpty());
}

TEST_F(Everyday, FailOnErrorTurnsFailedDownloadsIntoStatusTwo) {
  UseConfig(kMixedConfig);
  WriteFile(dir / "good.txt", "https://a.example/1\nhttps://a.example/2\n");
  WriteFile(dir / "mixed.txt", "https://a.example/1\nhttps://broken.example/2\n");
  WriteFile(dir / "broken.yaml", "tools: [\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"https://a.example/1"}, 0},
      {{"https://a.example/1", "--fail-on-error"}, 0},
      {{"https://broken.example/1"}, 0},  // the default stays 0
      {{"https://broken.example/1", "--fail-on-error"}, 2},
      {{"   ", "--fail-on-error"}, 2},  // an invalid URL is a failed download too
      {{"-i", dir / "good.txt", "--fail-on-error"}, 0},
      {{"-i", dir / "mixed.txt"}, 0},
      {{"-i", dir / "mixed.txt", "--fail-on-error"}, 2},
      {{"-i", dir / "missing.txt", "--fail-on-error"}, 1},  // command errors keep 1
      {{"--fail-on-error"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args).status, c.status);
  }
  // A configuration that does not load is a command error as well.
  auto args = std::vector<std::string>{"run", "--fail-on-error", "https://a.example/1", "--config", dir / "broken.yaml"};
  EXPECT_EQ(RunBrimfetch(args, opts).status, 1);
}

TEST_F(Everyday, DryRunPrintsWhatWouldRunAndRunsNothing) {
  UseConfig(R"(proxy:
  url: http://proxy.example:3128
tools:
  default: fake
  map:
    - domain: list.example
      tool: other
      args: ["-o", "%(title)s - %(id)s.%(ext)s", "it's"]
      proxy: "off"
    - domain: broken.example
      tool: not-installed
)");
  MakeDirs(dir / "my out");
  WriteFile(dir / "urls.txt", "https://a.example/1?x=1&y=2\nhttps://list.example/v\nhttps://broken.example/3\n");
  std::vector<std::string> args = {"run", "--dry-run", "-i", dir / "urls.txt", "-o", dir / "my out", "-w", "4",
                                   "--config", dir / "config.yaml"};
  auto r = RunBrimfetch(args, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(tools.Calls().empty());
  const std::string cd = "cd '" + (dir / "my out") + "' && ";
  // In input order, whatever the worker count; a tool that is not installed
  // is printed too (config check reports it).
  EXPECT_EQ(r.out, "[fake] " + cd + "fake --proxy http://proxy.example:3128 'https://a.example/1?x=1&y=2'\n" +
                       "[other] " + cd + "other --proxy http://proxy.example:3128 https://list.example/v -o " +
                       "'%(title)s - %(id)s.%(ext)s' 'it'\\''s'\n" +
                       "[not-installed] " + cd + "not-installed --proxy http://proxy.example:3128 " +
                       "https://broken.example/3\n");
  EXPECT_THAT(LinesWith(r.err, "Processing"), IsEmpty());

  // Each printed line, pasted into a shell, runs the tool as the run would.
  const std::string first = r.out.substr(r.out.find("] ") + 2, r.out.find('\n') - r.out.find("] ") - 2);
  std::string second = r.out.substr(r.out.find('\n') + 1);
  second = second.substr(second.find("] ") + 2, second.find('\n') - second.find("] ") - 2);
  WriteFile(dir / "paste.sh", "PATH=" + tools.bin() + ":$PATH\n" + first + "\n" + second + "\n");
  ASSERT_EQ(std::system(("/bin/bash " + (dir / "paste.sh") + " >/dev/null 2>&1").c_str()), 0);
  const auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cwd, dir / "my out");
  EXPECT_THAT(calls[0].args, ElementsAre("--proxy", "http://proxy.example:3128", "https://a.example/1?x=1&y=2"));
  EXPECT_THAT(calls[1].args, ElementsAre("--proxy", "http://proxy.example:3128", "https://list.example/v", "-o",
                                         "%(title)s - %(id)s.%(ext)s", "it's"));

  // What cannot be resolved is logged as in a real run and fails the status.
  r = Run({"--dry-run", "--fail-on-error", "example.org/clip.mp4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("ERRO invalid URL provided: example.org/clip.mp4"));
}

// What a terminal shows after `raw`: carriage returns, erase-to-end-of-line
// and line feeds applied, other escape sequences (colours) dropped. The last
// element is the line the cursor rests on.
std::vector<std::string> Screen(const std::string& raw) {
  std::vector<std::string> lines{""};
  size_t cursor = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string& line = lines.back();
    const char c = raw[i];
    if (c == '\r') {
      cursor = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      cursor = 0;
    } else if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t end = i + 2;
      while (end < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[end]))) ++end;
      if (end < raw.size() && raw[end] == 'K') line.resize(std::min(cursor, line.size()));
      i = end;
    } else {
      if (cursor < line.size()) {
        line[cursor] = c;
      } else {
        line += c;
      }
      ++cursor;
    }
  }
  return lines;
}

TEST_F(Everyday, ProgressLineOnATerminalOnly) {
  UseConfig(kMixedConfig);
  WriteFile(dir / "urls.txt", "https://a.example/1\nhttps://broken.example/2\nhttps://a.example/3\n");
  const std::vector<std::string> args = {"run", "-i", dir / "urls.txt", "-w", "1", "-o", dir / "out",
                                         "--config", dir / "config.yaml"};
  // Standard error on a pseudo-terminal; script copies what it shows to its
  // standard output.
  RunOptions pty = opts;
  pty.prefix = {"/bin/bash", "-c", "exec script -q -e -c \"$(printf '%q ' \"$@\")\" /dev/null", "pty"};
  pty.env["NO_COLOR"] = "1";
  auto r = RunBrimfetch(args, pty);
  ASSERT_EQ(r.status, 0) << r.out;
  // Drawn at the start and end of each task...
  EXPECT_THAT(r.out, ContainsRegex("\\[0/[1-3]\\] 0 failed, 1 running: https://a\\.example/1\r"));
  EXPECT_THAT(r.out, ContainsRegex("\\[2/[23]\\] 1 failed, 1 running: https://a\\.example/3"));
  // ...and cleared before every entry, so that the screen holds whole
  // entries only and nothing of the display remains at the end.
  const auto screen = Screen(r.out);
  ASSERT_GE(screen.size(), 5u);
  EXPECT_EQ(screen.back(), "");
  for (size_t i = 0; i + 1 < screen.size(); ++i) {
    EXPECT_THAT(screen[i], MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} (INFO|WARN|ERRO) .*"));
  }
  EXPECT_THAT(LinesWith(r.out, "done ok=2 failed=1"), ::testing::SizeIs(1));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[1;38;5;")));  // NO_COLOR

  // Colours on a terminal, also with an empty NO_COLOR, as the convention asks.
  for (const char* value : std::initializer_list<const char*>{"", nullptr}) {
    if (value == nullptr) {
      pty.env.erase("NO_COLOR");
    } else {
      pty.env["NO_COLOR"] = value;
    }
    r = RunBrimfetch(args, pty);
    EXPECT_THAT(r.out, HasSubstr("\x1b[1;38;5;86mINFO\x1b[0m")) << (value == nullptr ? "unset" : "empty");
  }

  // With --verbose the tools write to the terminal: no display to tear.
  auto verbose = args;
  verbose.push_back("--verbose");
  r = RunBrimfetch(verbose, pty);
  EXPECT_THAT(r.out, HasSubstr("fake-err fake"));
  EXPECT_THAT(r.out, Not(HasSubstr("running:")));

  // Piped, standard error gets the entries and nothing else.
  r = RunBrimfetch(args, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("running:")));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.err, Not(HasSubstr("\r")));
}

class ConfigCheck : public Everyday {
 protected:
  RunResult Check(const std::string& file) { return RunBrimfetch({"config", "check", "--config", file}, opts); }
};

TEST_F(ConfigCheck, ListsOneLinePerProblemWithItsLine) {
  const std::string file = dir / "config.yaml";
  UseConfig("tools:\n"
            "  default: fake\n"
            "  defualt: other\n"
            "  map:\n"
            "    - domain: a.example\n"
            "      tool: not-installed\n"
            "      max_concurrent: lots\n"
            "jobs:\n"
            "  - occurrence: \"61 * * * *\"\n"
            "    input:\n"
            "      file: " + (dir / "missing.txt") + "\n"
            "    output:\n"
            "      folder: " + (dir / "nowhere") + "\n"
            "  - interval: 1h\n"
            "    input:\n"
            "      url: https://a.example/x\n"
            "    output:\n"
            "      folder: " + (dir / "out") + "\n");
  const std::string before = ReadFile(file);
  auto r = Check(file);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("FATA")));
  const std::string at = file + ":";
  EXPECT_THAT(LinesWith(r.out, ""),
              ElementsAre(at + "3: unknown key \"tools.defualt\" is ignored; did you mean \"default\"?",
                          at + "6: warning: exec: \"not-installed\": executable file not found in $PATH; URLs that "
                               "go to this tool would fail",
                          at + "7: tools.map[0].max_concurrent: \"lots\" is not a whole number",
                          AllOf(::testing::StartsWith(at + "9: invalid schedule \"61 * * * *\": "), HasSubstr("61")),
                          AllOf(::testing::StartsWith(at + "11: job 0 input: "), HasSubstr("no such file")),
                          at + "13: output folder \"" + (dir / "nowhere") + "\" does not exist",
                          "5 problem(s) found, 1 warning(s)"));
  EXPECT_EQ(ReadFile(file), before);

  // A load names an unknown key too, and otherwise ignores it.
  UseConfig("tools:\n  default: fake\n  map:\n    - domain: b.example\n      tool: other\n      max_concurent: 1\n");
  r = Run({"https://b.example/1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARN unknown key ignored key=tools.map[0].max_concurent line=6 file=" + file +
                               " did_you_mean=max_concurrent"));
  ASSERT_EQ(tools.Calls().size(), 1u);
  EXPECT_EQ(tools.Calls()[0].tool, "other");
}

TEST_F(ConfigCheck, CleanBrokenAndMissingFiles) {
  UseConfig("tools:\n  default: fake\njobs:\n  - interval: 1h\n    input:\n      url: https://a.example/x\n");
  auto r = Check(dir / "config.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir / "config.yaml" + ": no problems found\n");

  // A syntax error hides the rest; its line comes from the parser.
  WriteFile(dir / "broken.yaml", "tools:\n  default: fake\n  map: [\n");
  r = Check(dir / "broken.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ContainsRegex("^" + std::regex_replace(dir / "broken.yaml", std::regex("[.]"), "\\.") +
                                   ":[34]: yaml: line [34], column [0-9]+: "));

  // Checking never writes the example file that a load would.
  r = Check(dir / "absent.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("no such file"));
  EXPECT_FALSE(FileExists(dir / "absent.yaml"));

  r = RunBrimfetch({"config", "chek"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown config command \"chek\"; did you mean \"check\"?"));
}

// The check refuses what the daemon would refuse at its start, and points at
// the line; the daemon's own refusal gives the same text.
TEST_F(ConfigCheck, QueueSettingsTheDaemonRefusesAreProblemsWithTheirLine) {
  const std::string file = dir / "config.yaml";
  const struct Case {
    std::string queue;  // the lines under "queue:", from line 4 on
    int line;
    std::string text;  // the problem's text starts so
  } cases[] = {
      {"  redis: \"redis://127.0.0.1:1/0\"\n  reclaim_after: \"5ms\"\n", 5,
       "queue.reclaim_after: 5ms is under the least of 1s"},
      {"  reclaim_after: soon\n  redis: \"redis://127.0.0.1:1/0\"\n", 4, "queue.reclaim_after: "},
      {"  stream: s\n  redis: \"http://127.0.0.1:1/0\"\n", 5, "invalid queue.redis "},
  };
  for (const Case& c : cases) {
    UseConfig("tools:\n  default: fake\nqueue:\n" + c.queue);
    auto r = Check(file);
    EXPECT_EQ(r.status, 1) << c.queue << r.out << r.err;
    const std::vector<std::string> lines = LinesWith(r.out, "");
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const std::string at = file + ":" + std::to_string(c.line) + ": ";
    EXPECT_THAT(lines[0], ::testing::StartsWith(at + c.text)) << c.queue;
    EXPECT_EQ(lines[1], "1 problem(s) found");

    // The daemon stops at the same setting, with the same words.
    auto d = RunBrimfetch({"daemon", "--config", file}, opts);
    EXPECT_NE(d.status, 0) << d.err;
    EXPECT_THAT(d.err, HasSubstr("FATA " + lines[0].substr(at.size()))) << c.queue;
  }

  // A usable setting is no problem, whether or not its server answers now.
  UseConfig("tools:\n  default: fake\nqueue:\n  redis: \"redis://127.0.0.1:1/0\"\n  reclaim_after: 1s\n");
  auto r = Check(file);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, file + ": no problems found\n");
}

// Retry blocks, global or a mapping's, are checked the same way.
TEST_F(ConfigCheck, RetrySettingsTheDaemonRefusesAreProblemsWithTheirLine) {
  const std::string file = dir / "config.yaml";
  const struct Case {
    std::string yaml;
    int line;
    std::string text;
  } cases[] = {
      {"tools:\n  default: fake\nretry:\n  attempts: 3\n  backoff: soon\n", 5, "invalid retry.backoff \"soon\""},
      {"tools:\n  default: fake\nretry:\n  max_backoff: 0s\n", 4, "invalid retry.max_backoff \"0s\""},
      {"tools:\n  default: fake\n  map:\n    - domain: a.example\n      tool: fake\n      retry:\n"
       "        attempts: -2\n",
       7, "tools.map[0].retry.attempts -2 is negative"},
  };
  for (const Case& c : cases) {
    UseConfig(c.yaml);
    auto r = Check(file);
    EXPECT_EQ(r.status, 1) << c.yaml << r.out << r.err;
    const std::vector<std::string> lines = LinesWith(r.out, "");
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const std::string at = file + ":" + std::to_string(c.line) + ": ";
    EXPECT_THAT(lines[0], ::testing::StartsWith(at + c.text)) << c.yaml;
    auto d = RunBrimfetch({"daemon", "--config", file}, opts);
    EXPECT_NE(d.status, 0) << d.err;
    EXPECT_THAT(d.err, HasSubstr("FATA " + lines[0].substr(at.size()))) << c.yaml;
  }
  UseConfig("tools:\n  default: fake\nretry:\n  attempts: 3\n  backoff: 30s\n  max_backoff: 1h\n"
            "  permanent_exit: [2]\n  permanent: [\"HTTP Error 404\"]\n");
  auto r = Check(file);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, file + ": no problems found\n");
}

}  // namespace
}  // namespace brimfetch::testing
