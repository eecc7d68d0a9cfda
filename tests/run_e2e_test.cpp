// The run command end to end: the real binary, a temporary HOME, and fake
// tools that record their arguments, working folder and times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "common/env.h"
#include "process/runner.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a new fixture for each test, so folders, environment changes and the
// configuration never carry over from one test to the next. A test prepares files and options,
// starts the binary through Run or RunBrimfetch, then checks the exit status, the captured output
// and the list from tools.Calls(). That list keeps growing over several runs inside one test.
class RunCommand : public ::testing::Test {
 protected:
  RunCommand() : tools(dir.path()) {
    for (const char* t : {"fake", "deftool", "vid", "mus"}) tools.Add(t);
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  // Writes a configuration file and points every run at it.
  void UseConfig(const std::string& yaml) {
    // A second call in the same test replaces the file, so the runs after it see only the newer
    // text.
    WriteFile(dir / "config.yaml", yaml);
    config = dir / "config.yaml";
  }

  // Takes the arguments by value because it edits them: "run" goes in front and --config at the
  // end. The flag therefore often follows the URL. A test whose last argument must stay last, such
  // as a flag lacking its value, has to call RunBrimfetch itself.
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "run");
    if (!config.empty()) {
      args.emplace_back("--config");
      args.push_back(config);
    }
    return RunBrimfetch(args, opts);
  }

  // Keep dir ahead of tools: members are initialised in the order of declaration, and the tools'
  // initialiser reads dir.path().
  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  std::string config;
};

// Shared by the routing and proxy tests. The subdomain entry comes after its parent domain and is
// written in mixed case, so a match on it shows that case is ignored and that list order does not
// let the parent win. The two spaces in args check that the text is split on runs of blanks. "off"
// is quoted because YAML 1.1 readers take the bare word as a boolean.
const char* const kRoutingConfig = R"(proxy:
    url: "http://global:3128"
tools:
    default: deftool
    map:
        - domain: video.example
          tool: vid
          args: "--format  best"
        - domain: Music.Video.Example
          tool: mus
          proxy: "off"
        - domain: mapped.example
          tool: vid
          proxy: "http://mapped:1"
)";

TEST_F(RunCommand, FirstStartWritesExampleConfig) {
  // No --config is passed here, so the file that gets used depends on what the binary finds by
  // itself; a system configuration would keep it from writing the per-user one.
  if (SystemConfigVisible()) GTEST_SKIP() << kSystemConfigSkip;
  auto r = RunBrimfetch({"run", "--tool", "fake", "-o", dir / "out", "https://a.example/v"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cfg = dir / "home/.config/brimfetch/config.yaml";
  ASSERT_TRUE(FileExists(cfg));
  // The closing newline pins the end of the value, so a longer path would not pass.
  EXPECT_THAT(ReadFile(cfg), HasSubstr("path: " + (dir / "home/.config/brimfetch/brimfetch.sock") + "\n"));
  EXPECT_THAT(r.err, HasSubstr("INFO generated example config.yaml"));
  EXPECT_THAT(r.err, HasSubstr("INFO Running brimfetch dev | SHA: "));
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, dir / "out");
  EXPECT_THAT(calls[0].args, ElementsAre("https://a.example/v"));

  // The second start reads the file it wrote.
  r = RunBrimfetch({"run", "--tool", "fake", "-o", dir / "out", "https://a.example/v"}, opts);
  // Together with the missing "generated", this shows that an existing file is loaded and not
  // written afresh.
  EXPECT_THAT(r.err, HasSubstr("INFO loaded config.yaml"));
  EXPECT_THAT(r.err, Not(HasSubstr("generated")));
}

TEST_F(RunCommand, DomainRoutingInABatch) {
  UseConfig(kRoutingConfig);
  WriteFile(dir / "urls.txt",
            "https://www.video.example/w?v=1\r\n"
            "\r\n"
            "   https://MUSIC.video.example/t/2   \n"
            "\t\n"
            "video.example/no-scheme\n"
            "https://notvideo.example/x\n"
            "https://[::1]:8080/ipv6\n");
  // One worker makes the order of calls the order of the file, which the indexes below rely on.
  // The empty --proxy clears the global proxy, so the expected argument lists hold no --proxy
  // pair.
  auto r = Run({"-i", dir / "urls.txt", "-w", "1", "--proxy", "", "-o", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 4u) << r.err;
  EXPECT_EQ(calls[0].tool, "vid");
  EXPECT_THAT(calls[0].args, ElementsAre("https://www.video.example/w?v=1", "--format", "best"));
  EXPECT_EQ(calls[1].tool, "mus");
  // The host's capitals are ignored for the match yet kept in the URL that is handed on. This
  // mapping has no args, so the URL stands alone.
  EXPECT_THAT(calls[1].args, ElementsAre("https://MUSIC.video.example/t/2"));
  EXPECT_EQ(calls[2].tool, "deftool");  // same letters at the end, different name
  EXPECT_EQ(calls[3].tool, "deftool");
  // A line that is not a URL is dropped, with a warning naming it.
  EXPECT_THAT(LinesWith(r.err, "no-scheme"),
              ElementsAre(HasSubstr("WARN skipped a line that is not a URL file=" + (dir / "urls.txt") +
                                    " line=5 text=video.example/no-scheme")));
}

TEST_F(RunCommand, CommentLinesAreSkippedSilentlyAndArgsGoVerbatim) {
  UseConfig(kRoutingConfig);
  WriteFile(dir / "urls.txt",
            "# saved from the browser\n"
            "https://www.video.example/w?v=1\n"
            "   # an indented comment\n"
            "#https://www.video.example/w?v=2\n"
            "https://other.example/x\n");
  // Unlike --args, which is split at blanks, each --arg value stays one argument: "two words" is
  // not divided and the empty string is kept. The value that itself starts with dashes is joined
  // to its flag with an equals sign.
  auto r = Run({"-i", dir / "urls.txt", "-w", "1", "--proxy", "", "-o", dir / "out", "--arg", "two words", "--arg=--output=%(title)s",
                "--arg", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u) << r.err;
  // After the mapping's arguments, whichever tool the URL gets.
  EXPECT_EQ(calls[0].tool, "vid");
  // The order is fixed: URL first, then the mapping's arguments, then the --arg values in the
  // order given.
  EXPECT_THAT(calls[0].args, ElementsAre("https://www.video.example/w?v=1", "--format", "best", "two words",
                                         "--output=%(title)s", ""));
  EXPECT_EQ(calls[1].tool, "deftool");
  EXPECT_THAT(calls[1].args, ElementsAre("https://other.example/x", "two words", "--output=%(title)s", ""));
  EXPECT_THAT(r.err, Not(HasSubstr("skipped a line")));
  EXPECT_THAT(r.err, Not(HasSubstr("WARN")));
}

// Each --arg takes one word: a URL after it is still the URL.
TEST_F(RunCommand, AnArgumentBeforeTheUrlTakesOneWord) {
  UseConfig(kRoutingConfig);
  auto r = Run({"--proxy", "", "-o", dir / "out", "--arg", "two words", "https://other.example/y"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 1u) << r.err;
  EXPECT_THAT(calls[0].args, ElementsAre("https://other.example/y", "two words"));
}

TEST_F(RunCommand, ProxyPrecedence) {
  UseConfig(kRoutingConfig);
  struct Case {
    std::vector<std::string> flags;
    std::string url;
    std::vector<std::string> wantArgs;
  } cases[] = {
      // The global proxy is the job's, so it beats a mapping's "off".
      {{}, "https://music.video.example/a", {"--proxy", "http://global:3128", "https://music.video.example/a"}},
      {{"--proxy", "off"}, "https://mapped.example/a", {"https://mapped.example/a"}},
      {{"--proxy", "http://flag:9"}, "https://x.example/a", {"--proxy", "http://flag:9", "https://x.example/a"}},
      // An empty flag clears the global proxy: the mappings' own apply.
      {{"--proxy="}, "https://mapped.example/a", {"--proxy", "http://mapped:1", "https://mapped.example/a"}},
      {{"--proxy", ""}, "https://music.video.example/a", {"https://music.video.example/a"}},
      {{"--proxy", "OFF", "--tool", "fake"}, "https://x.example/a", {"--proxy", "OFF", "https://x.example/a"}},
  };
  // Recorded calls add up over the loop, so each case must add exactly one, and the newest entry
  // belongs to the case at hand.
  size_t seen = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", dir / "out", c.url});
    auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = tools.Calls();
    ASSERT_EQ(calls.size(), seen + 1) << r.err;
    EXPECT_EQ(calls.back().args, c.wantArgs) << c.url;
    seen = calls.size();
  }
}

// video.example has a mapping, but --tool bypasses it: neither vid nor its --format arguments
// appear. The global proxy still applies and is placed before the URL, while the split --args come
// after it. The blanks around the URL are trimmed.
TEST_F(RunCommand, ToolFlagUsesArgsAndSkipsMappings) {
  UseConfig(kRoutingConfig);
  auto r = Run({"--tool", "fake", "--args", " -x   --y ", "-o", dir / "out", "  https://video.example/v  "});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "fake");
  EXPECT_THAT(calls[0].args, ElementsAre("--proxy", "http://global:3128", "https://video.example/v", "-x", "--y"));

  // --args without --tool: the mapping's arguments are used.
  r = Run({"--args", "--ignored", "--proxy", "", "-o", dir / "out", "https://video.example/v"});
  // Index 1 is this second run, as the first run's call is still in the list.
  calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1].args, ElementsAre("https://video.example/v", "--format", "best"));
}

TEST_F(RunCommand, WorkersRunAtTheSameTime) {
  MakeDirs(dir / "barrier");
  opts.env["FAKE_BARRIER"] = dir / "barrier";
  // The count goes with the three URLs and with -w 3; change them together.
  opts.env["FAKE_BARRIER_N"] = "3";
  WriteFile(dir / "urls.txt", "https://a.example/1\nhttps://a.example/2\nhttps://a.example/3\n");
  auto r = RunBrimfetch({"run", "-i", dir / "urls.txt", "-w", "3", "-t", "fake", "-o", dir / "out"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The starting values are the extremes, so the first call replaces both. All the runs share a
  // moment exactly when the latest start precedes the earliest end: starts 1, 2, 3 with ends 5, 6,
  // 7 give 3 < 5, whereas one tool after another would put the last start behind the first end.
  int64_t lastStart = 0, firstEnd = INT64_MAX;
  for (const auto& c : calls) {
    lastStart = std::max(lastStart, c.start);
    firstEnd = std::min(firstEnd, c.end);
  }
  EXPECT_LT(lastStart, firstEnd) << "the three tools did not overlap";
}

TEST_F(RunCommand, DelayFollowsEveryURLOfAWorker) {
  // One worker, a one-second delay: each tool starts a full second after the
  // previous one ended, whether it failed or not; an invalid line costs no pause.
  opts.env["FAKE_EXIT"] = "1";
  WriteFile(dir / "urls.txt", "https://a.example/1\nnot-a-url\nhttps://a.example/2\nhttps://a.example/3\n");
  auto r = RunBrimfetch({"run", "-i", dir / "urls.txt", "-w", "1", "-d", "1", "-t", "fake", "-o", dir / "out"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 1; i < calls.size(); ++i) {
    // The times are in nanoseconds, so this is the one second of -d 1, counted from the end of the
    // previous tool and not from its start.
    EXPECT_GE(calls[i].start - calls[i - 1].end, 1'000'000'000) << "call " << i;
    // A single worker keeps file order, and the invalid line makes no call, so call 1 holds URL 2
    // and call 2 holds URL 3.
    EXPECT_EQ(calls[i].args[0], "https://a.example/" + std::to_string(i + 1));
  }
  EXPECT_EQ(LinesWith(r.err, "ERRO error processing https://a.example/").size(), 3u);
  EXPECT_THAT(r.err, HasSubstr(": exit status 1"));
}

// A failure tied to one URL is logged and leaves the exit status at 0. Scripts that need to know
// about such failures have to read the log.
TEST_F(RunCommand, PerURLFailuresAreLoggedAndExitZero) {
  UseConfig("tools:\n    default: fake\n");
  auto r = Run({"-o", dir / "missing", "https://a.example/v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("ERRO error processing https://a.example/v: chdir " + (dir / "missing") +
                               ": no such file or directory"));
  // The output folder is not created on demand; a missing one fails the URL.
  EXPECT_FALSE(FileExists(dir / "missing"));

  r = Run({"-t", "no-such-tool", "-o", dir / "out", "https://a.example/v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("ERRO error processing https://a.example/v: exec: \"no-such-tool\": executable file "
                               "not found in $PATH"));

  // A blank argument counts as a URL that was given: it is trimmed to nothing and reported as
  // invalid, hence the empty text before the newline. Giving no URL at all is a different case
  // that ends with status 1.
  r = Run({"-o", dir / "out", "   "});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("ERRO invalid URL provided: \n"));

  // Without a default tool, a host that no mapping covers has nothing to run.
  UseConfig("tools:\n    map:\n        - domain: x.example\n          tool: fake\n");
  r = Run({"-o", dir / "out", "https://unmapped.example/v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("ERRO no download tool configured for https://unmapped.example/v"));
  // Covers all four runs above: each one failed before a fake tool was started.
  EXPECT_TRUE(tools.Calls().empty());
}

// The counterpart of the per-URL failures: wrong usage, an input file that cannot be opened or a
// bad configuration ends the whole run with status 1.
TEST_F(RunCommand, FailuresThatEndWithStatusOne) {
  UseConfig("tools:\n    default: fake\n");
  // The number cases separate two kinds of error. 99999999999999999999 is well formed but exceeds
  // the largest signed 64-bit value, 9223372036854775807, so it is out of range; "0x" has a base
  // prefix without digits, so it does not parse.
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      {{}, "FATA no url provided; pass a url or use --input"},
      {{"-w", "0", "https://a.example/"}, "FATA invalid value 0 for flag --workers"},
      {{"-i", dir / "absent.txt"}, "ERRO Error opening file " + (dir / "absent.txt") + ": open " +
                                       (dir / "absent.txt") + ": no such file or directory"},
      {{"--inptu", "x"}, "FATA flag provided but not defined: --inptu"},
      {{"-d", "soon", "https://a.example/"}, "FATA invalid value \"soon\" for flag --delay"},
      {{"-d", "99999999999999999999", "https://a.example/"},
       "FATA invalid value \"99999999999999999999\" for flag --delay: value out of range"},
      {{"-w", "0x", "https://a.example/"}, "FATA invalid value \"0x\" for flag --workers: parse error"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.fatal;
    EXPECT_THAT(r.err, HasSubstr(c.fatal));
  }
  EXPECT_TRUE(tools.Calls().empty());

  // Called directly because Run would append --config, and --input would no longer be the last
  // argument.
  auto r = RunBrimfetch({"run", "--input"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("FATA flag needs an argument: --input"));

  // The same mistake as in the table, this time for the usage text: it suggests the nearest flag
  // and lists the options.
  r = Run({"--inptu", "x"});
  EXPECT_THAT(r.err, HasSubstr("Incorrect Usage: flag provided but not defined: --inptu\n\nDid you mean \"--input\"?"));
  EXPECT_THAT(r.err, HasSubstr("Input Options:"));

  // A broken configuration stops the run before anything starts.
  UseConfig("");
  // An empty configuration file is an error and does not stand for the defaults.
  r = Run({"-t", "fake", "https://a.example/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("message=\"Error decoding config.yaml\""));
  EXPECT_THAT(r.err, HasSubstr("FATA EOF"));
}

// A tool past its mapping's time limit is ended with the child it started;
// its URL fails with the limit as the reason, whatever the tool said, and
// the batch goes on.
TEST_F(RunCommand, TimeLimitEndsAHungToolAndItsChild) {
  // Written straight into the tools' folder, with the executable bits set so that it can be found
  // and started by name. Its body comes from HungToolBody, which leaves the process number of its
  // child in the given file.
  WriteFile(tools.bin() + "/hung", "#!/bin/sh\n" + HungToolBody(dir / "child"), 0755);
  UseConfig("tools:\n    default: fake\n    map:\n        - domain: slow.example\n          tool: hung\n"
            "          timeout: 1s\n");
  // With one worker the second URL has to wait for the first, so its "Finished" line proves that
  // the worker was freed by the time limit.
  WriteFile(dir / "urls.txt", "https://slow.example/v\nhttps://a.example/v\n");
  auto r = Run({"-w", "1", "-o", dir / "out", "-i", dir / "urls.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ContainsRegex("ERRO error processing https://slow.example/v: timed out after 1s tool=hung "
                                   "took=[0-9.]+s reason=\"timed out after 1s\"\n"));
  EXPECT_THAT(r.err, HasSubstr("INFO Finished https://a.example/v tool=fake"));
  // Must stop the test here: without the file, std::stoi would have no number to read and would
  // throw.
  ASSERT_TRUE(FileExists(dir / "child")) << r.err;
  // The child is not a child of this test, so it cannot be waited for with waitpid; its process
  // number is watched for up to a minute instead.
  EXPECT_TRUE(ProcessEnds(std::stoi(ReadFile(dir / "child")), std::chrono::seconds(60)));
}

// The configuration turns both streams off, so the second run shows that --verbose overrides it.
// The tool's standard output and standard error stay separate on the way through.
TEST_F(RunCommand, VerboseStreamsToolOutput) {
  UseConfig("tools:\n    default: fake\nlogging:\n    output: false\n    error: false\n");
  auto quiet = Run({"-o", dir / "out", "https://a.example/v"});
  EXPECT_THAT(quiet.out, Not(HasSubstr("fake-out")));
  EXPECT_THAT(quiet.err, Not(HasSubstr("fake-err")));
  auto loud = Run({"--verbose", "-o", dir / "out", "https://a.example/v"});
  EXPECT_THAT(loud.out, HasSubstr("fake-out fake"));
  EXPECT_THAT(loud.err, HasSubstr("fake-err fake"));
}

TEST_F(RunCommand, InputFileWinsOverURLAndEmptyConfigFlagIsAbsent) {
  if (SystemConfigVisible()) GTEST_SKIP() << kSystemConfigSkip;
  WriteFile(dir / "urls.txt", "https://from.file/1\n");
  // Combines three rules: an empty --config= counts as not given, --file is another name for
  // --input, and the list file wins over a URL on the command line.
  auto r = RunBrimfetch({"run", "--config=", "-t", "fake", "-o", dir / "out", "--file", dir / "urls.txt",
                         "https://from.arg/"},
                        opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "https://from.file/1");
  EXPECT_TRUE(FileExists(dir / "home/.config/brimfetch/config.yaml"));  // the per-user file was used
}

TEST_F(RunCommand, LongLineStopsTheBatchWithAMessage) {
  WriteFile(dir / "urls.txt", "https://a.example/1\n" + std::string(70000, 'x') + "\nhttps://a.example/3\n");
  auto r = RunBrimfetch({"run", "-i", dir / "urls.txt", "-t", "fake", "-o", dir / "out"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "https://a.example/1");
  EXPECT_THAT(r.err, HasSubstr("ERRO stopped reading " + (dir / "urls.txt") + " at line 2: token too long"));
}

TEST(Cli, HelpVersionAndCompletion) {
  TempDir dir;
  RunOptions opts;
  // None of the commands below starts a download tool, so the tools' folder need not exist.
  opts.env = BaseEnv(dir.path(), "/nonexistent");
  opts.cwd = dir.path();

  auto version = RunBrimfetch({"--version"}, opts);
  EXPECT_EQ(version.status, 0);
  std::smatch m;
  // regex_match has to cover the whole output, so the version line must be all there is on
  // standard output; the banner goes to standard error.
  ASSERT_TRUE(std::regex_match(version.out, m, std::regex("brimfetch version dev - ([0-9a-f]{5})\n"))) << version.out;
  std::smatch banner;
  ASSERT_TRUE(std::regex_search(version.err, banner, std::regex("INFO Running brimfetch dev \\| SHA: ([0-9a-f]{64}) "
                                                                "\\| Build Time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << version.err;
  // The short form is the first five digits of the banner's 64. Both must come from the same
  // start, because a development build changes the text each time.
  EXPECT_EQ(banner[1].str().substr(0, 5), m[1].str());
  auto again = RunBrimfetch({"-v"}, opts);
  EXPECT_NE(again.out, version.out) << "a development build has a new commit text at every start";

  auto help = RunBrimfetch({"run", "--help"}, opts);
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Download a single URL or a batch of URLs from a file", "[url]", "Input Options:",
                           "Output Options:", "Download Options:", "Proxy Options:", "Logging Options:",
                           "Config Options:", "--input value, -i value, --file value", "--help, -h"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  // Both spellings of the help request must print exactly the same text.
  EXPECT_EQ(RunBrimfetch({"help", "run"}, opts).out, help.out);
  auto root = RunBrimfetch({"--help"}, opts);
  EXPECT_THAT(root.out, HasSubstr("Gorble data en-mass via your favourite downloading tools"));
  EXPECT_THAT(root.out, HasSubstr("Shows a list of commands or help for one command"));
  EXPECT_THAT(root.out, Not(HasSubstr("completion")));  // hidden

  auto typo = RunBrimfetch({"runn"}, opts);
  EXPECT_EQ(typo.status, 1);
  EXPECT_THAT(typo.err, HasSubstr("Did you mean \"run\"?"));

  for (const char* shell : {"bash", "zsh", "fish", "pwsh"}) {
    auto script = RunBrimfetch({"completion", shell}, opts);
    EXPECT_EQ(script.status, 0) << shell;
    EXPECT_THAT(script.out, HasSubstr("input")) << shell;
    EXPECT_THAT(script.out, HasSubstr("run")) << shell;
    // Flags of commands the command line does not name are listed too.
    EXPECT_THAT(script.out, HasSubstr("json")) << shell;
    EXPECT_THAT(script.out, HasSubstr("socket")) << shell;
  }
  // The bash script really completes: load it and ask for "brimfetch run --inp".
  auto bash = RunBrimfetch({"completion", "bash"}, opts);
  WriteFile(dir / "complete.bash", bash.out);
  // Sets by hand what bash sets when Tab is pressed. COMP_CWORD counts from zero, so 2 points at
  // "--inp" in (brimfetch run --inp). The printf then writes one candidate per line.
  WriteFile(dir / "probe.bash", "source " + (dir / "complete.bash") +
                                    "\nCOMP_WORDS=(brimfetch run --inp); COMP_CWORD=2; _brimfetch_complete\n"
                                    "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  std::string out;
  {
    // Error messages from bash are merged into the output, so a script that fails to load breaks
    // the exact comparison below and shows why.
    std::string cmd = "bash " + (dir / "probe.bash") + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  // Equality, not a substring: "--input" must be the one and only candidate.
  EXPECT_EQ(out, "--input\n");
}

// A real download: a file served on 127.0.0.1, fetched by wget routed there
// through the domain map.
TEST(RealDownload, WgetThroughTheDomainMap) {
  for (const char* needed : {"wget", "python3"}) {
    if (!process::LookPath(needed, common::Env::FromProcess().Path)) GTEST_SKIP() << needed << " is not installed: no real download to try";
  }
  TempDir dir;
  MakeDirs(dir / "www");
  MakeDirs(dir / "out");
  MakeDirs(dir / "home");
  WriteFile(dir / "www/clip.mp4", std::string(100000, 'c'));

  int pipeFds[2];
  // The pipe carries the server's standard output to this test. The parent closes its own copy of
  // the write end after the spawn, so that the read loop sees the end of the stream if the server
  // dies early.
  ASSERT_EQ(pipe(pipeFds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
  // Needs a name of its own: argv keeps a pointer into this string, and a temporary would be gone
  // before the spawn.
  std::string www = dir / "www";
  // Port 0 lets the system choose a free port, which is then read from the banner. Without -u,
  // Python would buffer output going to a pipe, and the loop below would wait for a line that is
  // not sent.
  const char* argv[] = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", www.c_str(),
                        nullptr};
  pid_t server = -1;
  ASSERT_EQ(posix_spawnp(&server, "python3", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
  std::string banner;
  char c;
  while (banner.find('\n') == std::string::npos && ::read(pipeFds[0], &c, 1) == 1) banner += c;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("port (\\d+)"))) << banner;
  const std::string url = "http://127.0.0.1:" + m[1].str() + "/clip.mp4";

  // The default tool does not exist, so a download can only succeed through the mapping. The
  // mapping names the host without its port. --no-proxy makes wget ignore any proxy settings
  // around it.
  WriteFile(dir / "config.yaml", "tools:\n    default: none-such\n    map:\n        - domain: 127.0.0.1\n"
                                 "          tool: wget\n          args: \"-q --no-proxy\"\n");
  RunOptions opts;
  opts.env = BaseEnv(dir / "home", "/usr/local/bin");
  opts.cwd = dir.path();
  auto r = RunBrimfetch({"run", "--config", dir / "config.yaml", "-o", dir / "out", url}, opts);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::close(pipeFds[0]);
  // The checks come after the server has been stopped and reaped, because a failing ASSERT returns
  // at once and would leave it running.
  ASSERT_EQ(r.status, 0) << r.err;
  // Needed beside the status, which is 0 even when a URL fails.
  EXPECT_THAT(r.err, Not(HasSubstr("ERRO"))) << r.err;
  ASSERT_TRUE(FileExists(dir / "out/clip.mp4")) << r.err;
  EXPECT_EQ(ReadFile(dir / "out/clip.mp4").size(), 100000u);
}

}  // namespace
}  // namespace brimfetch::testing
