// What a new user meets in a first afternoon, end to end: a run stopped
// while its FIFO has no writer, the URLs a run drops named, a warning when
// every download is bound to fail, a failure's reason taken from standard
// output when standard error has only progress, the loaded file's path, and
// config check telling warnings from errors in the file's own words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kBound = 30s;

// Tells when some process opens `path`: set up before the process starts.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify " + path);
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool Wait(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  int fd_;
};

class Newcomer : public ::testing::Test {
 protected:
  Newcomer() : tools(dir.path()) {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
    WriteFile(dir / "config.yaml", "tools:\n  default: fake\n");
  }

  std::vector<std::string> RunArgs(std::vector<std::string> args) const {
    args.insert(args.begin(), "run");
    args.insert(args.end(), {"--config", dir / "config.yaml"});
    return args;
  }
  RunResult Run(std::vector<std::string> args) { return RunBrimfetch(RunArgs(std::move(args)), opts); }

  // A tool of the test's own: `body` is the shell script after the #! line.
  void AddScript(const std::string& name, const std::string& body) const {
    WriteFile(tools.bin() + "/" + name, "#!/bin/sh\n" + body, 0755);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
};

TEST_F(Newcomer, RunWaitingForAFifoWriterStopsOnASignal) {
  struct Case {
    int sig;
    int status;
    const char* name;
  } cases[] = {{SIGTERM, 1, "SIGTERM"}, {SIGINT, 130, "SIGINT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir / (std::string("urls-") + c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    OpenWatch opened(fifo);
    BackgroundRun run(RunArgs({"-o", dir / "out", "-i", fifo}), opts);
    // Opened, so the run has taken over its signals and waits for a writer.
    ASSERT_TRUE(opened.Wait(kBound)) << "the run never opened the FIFO: " << run.Err();
    run.Signal(c.sig);
    auto r = run.Wait(kBound);
    ASSERT_TRUE(r.has_value()) << "the run did not stop: " << run.Err();
    EXPECT_EQ(r->status, c.status) << r->err;
    EXPECT_THAT(r->err, HasSubstr(std::string("ERRO run stopped by ") + c.name +
                                  ": 0 url(s) not processed, the rest of " + fifo + " not read\n"));
  }
  EXPECT_THAT(tools.Calls(), IsEmpty());
}

TEST_F(Newcomer, RunReadsAFifoOnceItsWriterComes) {
  const std::string fifo = dir / "urls";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  OpenWatch opened(fifo);
  BackgroundRun run(RunArgs({"-o", dir / "out", "-i", fifo}), opts);
  ASSERT_TRUE(opened.Wait(kBound)) << run.Err();
  {
    // Blocks until the run's end is open, which it is.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string lines = "https://a.example/1\nhttps://a.example/2\n";
    EXPECT_EQ(::write(w, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(w);
  }
  auto r = run.Wait(kBound);
  ASSERT_TRUE(r.has_value()) << run.Err();
  EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_THAT(r->err, HasSubstr("INFO done ok=2 failed=0"));
  EXPECT_EQ(tools.Calls().size(), 2u);
}

TEST_F(Newcomer, IgnoredURLArgumentsAreNamed) {
  WriteFile(dir / "urls.txt", "https://a.example/1\n");
  struct Case {
    std::vector<std::string> args;
    std::string urls;  // the pair the warning ends with
  } cases[] = {
      {{"https://a.example/1", "https://b.example/2"}, " urls=https://b.example/2"},
      {{"https://a.example/1", "https://b.example/2", "https://b.example/3", "https://b.example/4"},
       " urls=\"https://b.example/2 https://b.example/3 https://b.example/4\""},
      {{"https://a.example/1", "https://b.example/2", "https://b.example/3", "https://b.example/4", "https://b.example/5",
        "https://b.example/6"},
       " urls=\"https://b.example/2 https://b.example/3 https://b.example/4 (and 2 more)\""},
      {{"-i", dir / "urls.txt", "https://b.example/2", "https://b.example/3"},
       " urls=\"https://b.example/2 https://b.example/3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", dir / "out"});
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto warnings = LinesWith(r.err, "WARN ignored URL arguments");
    ASSERT_EQ(warnings.size(), 1u) << r.err;
    EXPECT_TRUE(warnings[0].ends_with(c.urls)) << warnings[0];
  }
}

TEST_F(Newcomer, WarnsOnceWhenEveryDownloadWillFail) {
  WriteFile(dir / "urls.txt", "https://a.example/1\nhttps://a.example/2\n");
  struct Case {
    std::vector<std::string> args;
    std::string warning;  // empty: none expected
    std::string perURL;   // each URL's own error, kept
  } cases[] = {
      {{"-i", dir / "urls.txt", "-o", dir / "missing"},
       "WARN every download will fail: the output folder is missing; create it or pass -o FOLDER folder=" +
           (dir / "missing") + " reason=\"chdir " + (dir / "missing") + ": no such file or directory\"",
       "ERRO error processing https://a.example/1: chdir " + (dir / "missing") + ": no such file or directory"},
      {{"-i", dir / "urls.txt", "-o", dir / "out", "--tool", "absent-tool"},
       "WARN every download will fail: the download tool cannot be started tool=absent-tool reason=\"exec: "
       "\\\"absent-tool\\\": executable file not found in $PATH\"",
       "ERRO error processing https://a.example/1: exec: \"absent-tool\": executable file not found in $PATH"},
      {{"https://a.example/1", "-o", dir / "missing"}, "WARN every download will fail: the output folder is missing",
       "ERRO error processing https://a.example/1: chdir "},
      {{"-i", dir / "urls.txt", "-o", dir / "out"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;  // failed downloads keep the status, as before
    const auto warnings = LinesWith(r.err, "every download will fail");
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
      continue;
    }
    ASSERT_THAT(warnings, ElementsAre(HasSubstr(c.warning))) << r.err;
    const size_t first = r.err.find(c.perURL);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_LT(r.err.find("every download will fail"), first) << "the warning comes before the first URL";
  }
  // A dry run starts nothing: nothing to warn about.
  auto r = Run({"--dry-run", "https://a.example/1", "-o", dir / "missing"});
  EXPECT_THAT(r.err, Not(HasSubstr("every download will fail")));
}

TEST_F(Newcomer, FailureReasonSkipsProgressAndFallsBackToStandardOutput) {
  struct Case {
    std::string script;
    std::string reason;  // the pair the error line ends with; empty: no reason pair
  } cases[] = {
      // aria2c: the error on standard output, nothing on standard error.
      {"echo 'Exception: errorCode=3 Resource not found'\necho '[#2089b1 0B/0B CN:1 DL:0B]'\nexit 3\n",
       " reason=\"Exception: errorCode=3 Resource not found\""},
      // An interrupted wget: standard error holds only progress dots.
      {"printf '     0K .......... .......... 50%% 1.2M 3s\\n   50K .......... 99%% 2h31m\\n' >&2\n"
       "echo 'Length: 1234 (1.2K)'\nexit 4\n",
       " reason=\"Length: 1234 (1.2K)\""},
      // Progress after a line that says something: that line.
      {"echo 'Saving to: file' >&2\nprintf '     0K .......... 50%% 1.2M 3s\\n' >&2\necho 'stdout line'\nexit 4\n",
       " reason=\"Saving to: file\""},
      // Carriage-return progress after a real line of standard error: the line wins.
      {"echo 'ERROR 404: Not Found.' >&2\nprintf ' 12%%\\r 50%%\\r' >&2\necho 'stdout line'\nexit 8\n",
       " reason=\"ERROR 404: Not Found.\""},
      // Only progress anywhere: no reason at all rather than a row of dots.
      {"printf '.......... 10%%\\n' >&2\nprintf '100%%\\n'\nexit 1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    AddScript("failing", c.script);
    auto r = Run({"--tool", "failing", "-o", dir / "out", "https://a.example/1"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto errors = LinesWith(r.err, "ERRO error processing https://a.example/1: exit status");
    ASSERT_EQ(errors.size(), 1u) << r.err;
    if (c.reason.empty()) {
      EXPECT_THAT(errors[0], Not(HasSubstr("reason="))) << errors[0];
    } else {
      EXPECT_TRUE(errors[0].ends_with(c.reason)) << errors[0];
    }
  }
}

TEST_F(Newcomer, LoadedLineNamesTheFullPath) {
  // A relative --config is named as the absolute path it resolves to.
  auto r = RunBrimfetch({"run", "--config", "config.yaml", "--dry-run", "https://a.example/1"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LinesWith(r.err, "INFO loaded config.yaml"),
              ElementsAre(::testing::EndsWith("INFO loaded config.yaml path=" + (dir / "config.yaml"))));
}

class CheckWarnings : public Newcomer {
 protected:
  RunResult Check(const std::string& yaml) {
    WriteFile(dir / "check.yaml", yaml);
    return RunBrimfetch({"config", "check", "--config", dir / "check.yaml"}, opts);
  }
};

TEST_F(CheckWarnings, WarningsAloneLeaveStatusZero) {
  const std::string at = dir / "check.yaml" + ":";
  // The example's own shape: a site mapped to a tool this machine lacks.
  auto r = Check("worker:\n    num: 0\n"
                 "tools:\n    default: fake\n    map:\n"
                 "        - domain: music.example\n          tool: not-installed\n"
                 "        - domain: a.example\n          tool: fake\n          max_concurrent: -2\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(LinesWith(r.out, ""),
              ElementsAre(at + "2: warning: worker.num 0 is below 1: 3 workers are used instead",
                          at + "7: warning: exec: \"not-installed\": executable file not found in $PATH; URLs that go "
                               "to this tool would fail",
                          at + "10: warning: tools.map[1].max_concurrent -2 is negative: the tool runs without a cap "
                               "(write 0 for no cap)",
                          dir / "check.yaml" + ": no problems found, 3 warning(s)"));

  // An absent worker.num and a zero cap are what the user meant: nothing said.
  r = Check("tools:\n    default: fake\n    map:\n        - domain: a.example\n          tool: fake\n"
            "          max_concurrent: 0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dir / "check.yaml" + ": no problems found\n");
}

// Mappings of one tool share its largest cap: a smaller one is said to mean
// nothing, at its line; a bad pacing value fails the check at its own.
TEST_F(CheckWarnings, CapsOfOneToolThatDifferAndBadPacingAreTold) {
  const std::string at = dir / "check.yaml" + ":";
  auto r = Check("tools:\n    default: fake\n    map:\n"
                 "        - domain: a.example\n          tool: fake\n          max_concurrent: 3\n"
                 "        - domain: b.example\n          tool: fake\n          max_concurrent: 1\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(LinesWith(r.out, ""),
              ElementsAre(at + "9: warning: tools.map[1].max_concurrent 1 is not the cap of \"fake\": mappings of "
                               "one tool share the largest cap, 3; cap a site with max_per_site",
                          dir / "check.yaml" + ": no problems found, 1 warning(s)"));

  r = Check("tools:\n    default: fake\nrate: \"10 per minute\"\n");
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(at + "3: rate: invalid rate \"10 per minute\": write starts per span, such as 10/1m"));
}

// The bounds on other accounts are optional: a written value below 1 falls
// back to the default, which the check says; a misspelt key is named.
TEST_F(CheckWarnings, SocketLimitsBelowOneAreToldWithTheValueUsed) {
  const std::string at = dir / "check.yaml" + ":";
  auto r = Check("tools:\n    default: fake\n"
                 "socket:\n    max_urls: 0\n    max_queued: -3\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(LinesWith(r.out, ""),
              ElementsAre(at + "4: warning: socket.max_urls 0 is below 1: 10000 is used instead",
                          at + "5: warning: socket.max_queued -3 is below 1: 10000 is used instead",
                          dir / "check.yaml" + ": no problems found, 2 warning(s)"));

  r = Check("tools:\n    default: fake\nsocket:\n    max_urls: 50\n    max_queued: 7\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dir / "check.yaml" + ": no problems found\n");

  r = Check("tools:\n    default: fake\nsocket:\n    max_url: 50\n    max_queued: lots\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(at + "4: unknown key \"socket.max_url\" is ignored; did you mean \"max_urls\"?"));
  EXPECT_THAT(r.out, HasSubstr(at + "5: socket.max_queued: \"lots\" is not a whole number"));
}

TEST_F(CheckWarnings, ErrorsKeepStatusOneAndSpeakTheFilesWords) {
  const std::string at = dir / "check.yaml" + ":";
  auto r = Check("tools:\n    default: not-installed\n    map:\n"
                 "        - domain: a.example\n          tool: fake\n          max_concurrent: lots\n"
                 "jobs:\n    - interval: 90 minutes\n      input:\n          url: https://a.example/1\n"
                 "logging:\n    output: maybe\nsocket: [a, b]\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(LinesWith(r.out, ""),
              ElementsAre(at + "2: warning: exec: \"not-installed\": executable file not found in $PATH; URLs that "
                               "go to this tool would fail",
                          at + "6: tools.map[0].max_concurrent: \"lots\" is not a whole number",
                          at + "8: invalid interval \"90 minutes\": unknown unit \" minutes\" in duration "
                               "\"90 minutes\"; write a duration such as 45s, 90m or 1h30m",
                          at + "12: logging.output: \"maybe\" is not true or false",
                          at + "13: socket: a list is not a group of keys",
                          "4 problem(s) found, 1 warning(s)"));
  for (const char* internal : {"unmarshal", "!!", "@every", "int64", "bool", "SocketConfig"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(internal)));
  }
}

}  // namespace
}  // namespace brimfetch::testing
