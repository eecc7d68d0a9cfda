// Where submitted URLs are saved: the output folder of the configuration,
// checked when the submission arrives rather than when the tool starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Upper limit for each wait on the daemon in these tests.
constexpr std::chrono::milliseconds kBound = 30s;

// Gives each test its own home, tools and socket inside one temporary folder. No output folder is
// made here: a test that wants one creates it, and the refusal test depends on its absence.
class Destinations : public ::testing::Test {
 protected:
  Destinations() : tools(dir.path()), sock(dir / "d.sock") {
    tools.Add("fake");
    MakeDirs(dir / "home");
    opts.env = BaseEnv(dir / "home", tools.bin());
    // A relative folder such as ./output resolves against this, so the default destination also
    // falls inside the temporary folder.
    opts.cwd = dir.path();
  }

  // The extra text is appended as top-level YAML, so it must start in column one and end with a
  // newline. Waiting for the listening line means a Submit right after this finds the socket open.
  // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value.
  std::unique_ptr<BackgroundRun> Start(const std::string& extra) {
    WriteFile(dir / "config.yaml",
              "worker:\n    num: 1\ntools:\n    default: fake\nsocket:\n    path: " + sock + "\n" + extra);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  // Reads the config.yaml that Start wrote, which names the socket, so Start has to come first.
  RunResult Submit(const std::vector<std::string>& args) {
    std::vector<std::string> all{"submit", "--config", dir / "config.yaml"};
    all.insert(all.end(), args.begin(), args.end());
    return RunBrimfetch(all, opts);
  }

  // Must stay the first member: members are initialised in declaration order, and both tools and
  // sock are built from its path.
  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock;
};

TEST_F(Destinations, TheConfiguredOutputFolderIsWhereSubmittedToolsRun) {
  MakeDirs(dir / "media/inbox");
  WriteFile(dir / "list.txt", "https://a.example/2\n");
  auto daemon = Start("output:\n    folder: " + (dir / "media/inbox") + "\n");
  auto r = Submit({"https://a.example/1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 1 url(s)\n");
  r = Submit({"-f", dir / "list.txt"});
  EXPECT_EQ(r.out, "queued 1 url(s)\n") << r.err;
  // Stopping before the calls are read lets the queued downloads finish, so both records are
  // complete when counted.
  StopCleanly(*daemon, kBound);
  const auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u) << daemon->Err();
  for (const Call& c : calls) EXPECT_EQ(c.cwd, dir / "media/inbox");
}

TEST_F(Destinations, AMissingFolderIsRefusedAtSubmission) {
  // No output: key and no ./output in the daemon's working folder: the
  // default folder is just as missing as a configured one.
  for (const std::string& extra : {std::string(), "output:\n    folder: " + (dir / "unmounted") + "\n"}) {
    // Both rounds share one folder, configuration path and socket path, so each daemon is stopped
    // before the next one starts.
    SCOPED_TRACE(extra);
    // The error quotes the folder as configured, so the default is expected as the relative
    // ./output and not as a full path.
    const std::string folder = extra.empty() ? "./output" : dir / "unmounted";
    auto daemon = Start(extra);
    auto r = Submit({"https://a.example/1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("daemon returned 400 Bad Request: output folder \"" + folder +
                                 "\" does not exist; create it first"));
    // Still the specified answer when there is nothing to queue.
    auto a = ParseAnswer(Exchange(sock, Request("POST", "/submit", "{}"), kBound).value_or(""));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "no urls provided\n");
    StopCleanly(*daemon, kBound);
    // Checked after the stop, when a download queued by mistake would already have left its
    // record.
    EXPECT_TRUE(tools.Calls().empty());
  }
}

TEST_F(Destinations, ConfigCheckPointsAtTheNewKeysLines) {
  MakeDirs(dir / "music");
  const std::string file = dir / "check.yaml";
  WriteFile(file, "tools:\n"
                  "    default: fake\n"
                  "output:\n"
                  "    folder: " + (dir / "gone") + "\n"
                  "folders:\n"
                  "    music: " + (dir / "music") + "\n"
                  "    films: " + (dir / "films") + "\n"
                  "shutdown:\n"
                  "    drain: later\n"
                  "jobs:\n"
                  "    - name: nightly\n"
                  "      interval: 1h\n"
                  "      input: {url: \"https://a.example/1\"}\n"
                  "    - name: nightly\n"
                  "      interval: 2h\n"
                  "      input: {url: \"https://a.example/2\"}\n");
  auto r = RunBrimfetch({"config", "check", "--config", file}, opts);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(LinesWith(r.out, ""),
              ::testing::ElementsAre(
                  file + ":4: warning: output folder \"" + (dir / "gone") +
                      "\" does not exist: submissions are refused until it does",
                  file + ":7: warning: folder \"films\" (\"" + (dir / "films") +
                      "\") does not exist: submissions naming it are refused until it does",
                  file + ":9: shutdown.drain \"later\" is neither \"all\" nor \"running\"",
                  file + ":14: jobs[1]: job name \"nightly\" is already used by jobs[0]",
                  "2 problem(s) found, 2 warning(s)"));
  // The daemon refuses the same file at its start, with the same texts.
  r = RunBrimfetch({"daemon", "--config", file}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("job name \"nightly\" is already used by jobs[0]"));
}

}  // namespace
}  // namespace brimfetch::testing
