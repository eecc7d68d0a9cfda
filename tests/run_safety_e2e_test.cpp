// The run command in hostile surroundings: a parent that ignores SIGCHLD,
// relative PATH entries, inherited descriptors, a URL list on standard input,
// control characters in messages, and signals sent to the run itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "process/runner.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RunSafety : public ::testing::Test {
 protected:
  RunSafety() {
    for (const char* d : {"bin", "home", "out", "started"}) MakeDirs(dir / d);
    opts.env = BaseEnv(dir / "home", dir / "bin");
    opts.cwd = dir.path();
    WriteFile(dir / "config.yaml", "tools:\n    default: none-such\n");
  }

  // An executable shell script at `path` running `body`.
  static void Script(const std::string& path, const std::string& body) { WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755); }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), "run");
    args.insert(args.end(), {"--config", dir / "config.yaml"});
    return args;
  }
  RunResult Run(const std::vector<std::string>& args) const { return RunBrimfetch(Args(args), opts); }

  TempDir dir;
  RunOptions opts;
};

TEST_F(RunSafety, ToolStatusIsReadThoughTheParentIgnoresSIGCHLD) {
  if (!process::LookPath("python3", common::Env::FromProcess().Path)) GTEST_SKIP() << "python3 is not installed: no parent that ignores SIGCHLD";
  Script(dir / "bin/t", "exit 3");
  opts.prefix = {"python3", "-c",
                 "import os, signal, sys\n"
                 "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                 "os.execv(sys.argv[1], sys.argv[1:])\n"};
  auto r = Run({"-t", "t", "-o", dir / "out", "https://a.example/v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("ERRO error processing https://a.example/v: exit status 3 tool=t took="));
}

TEST_F(RunSafety, ToolsAreStartedOnlyFromAbsolutePathEntries) {
  // The run starts in cwd/ and the tool in out/. A tool reached through a
  // relative entry would be looked up in one folder and started from the
  // other: out/bin/t or out/t, which a download could have put there.
  MakeDirs(dir / "cwd/bin");
  MakeDirs(dir / "out/bin");
  MakeDirs(dir / "abs");
  const std::string ran = dir / "ran";
  for (const char* where : {"cwd/bin", "cwd", "out/bin", "out", "abs"}) {
    Script(dir / where + "/t", std::string("echo ") + where + " >> " + ran);
  }
  opts.cwd = dir / "cwd";
  const std::string refused = "ERRO error processing https://a.example/v: exec: \"t\": executable file found only "
                              "through relative PATH entry ";
  struct Case {
    std::optional<std::string> path;  // nullopt: unset
    std::string wantErr;
    std::string wantRan;
    bool fromFifo = false;  // the list comes on standard input from a FIFO that never ends
  } cases[] = {
      {"bin:/usr/bin:/bin", refused + "\"bin\"", ""},
      {":/usr/bin:/bin", refused + "\".\"", ""},
      {"/usr/bin:.:/bin", refused + "\".\"", ""},
      {std::nullopt, refused + "\".\"", ""},
      // A relative entry does no harm when an absolute one has the tool too.
      {"bin:" + (dir / "abs") + ":/usr/bin:/bin", "", "abs\n"},
  };
  for (const auto& c : cases) {
    const std::string label = c.path.value_or("(unset)");
    if (c.path) {
      opts.env["PATH"] = *c.path;
    } else {
      opts.env.erase("PATH");
    }
    auto r = Run({"--tool", "t", "-o", dir / "out", "https://a.example/v"});
    EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
    if (!c.wantErr.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.wantErr)) << label;
    }
    EXPECT_EQ(ReadFile(ran), c.wantRan) << label;
    WriteFile(ran, "");
  }
}

TEST_F(RunSafety, ToolsGetNoInheritedDescriptorsAndNeverTheURLList) {
  // Each tool notes whether descriptor 7 (opened by brimfetch's parent)
  // reached it, and keeps any line it could read from its standard input.
  Script(dir / "bin/t", "if [ -e /proc/$$/fd/7 ]; then echo open; else echo closed; fi > " + (dir / "fd7") +
                            "\nif read -r line; then echo \"$line\" >> " + (dir / "stolen") + "; fi\necho \"$1\" >> " +
                            (dir / "ran"));
  // Standard input is the list file itself, so what a tool could read shows
  // at once; from a pipe, it would take lines that brimfetch never saw.
  const std::string list = "https://a.example/1\nhttps://a.example/2\nhttps://a.example/3\n";
  WriteFile(dir / "urls.txt", list);
  opts.prefix = {"/bin/sh", "-c", "exec 7< " + (dir / "urls.txt") + "; exec \"$0\" \"$@\" < " + (dir / "urls.txt")};
  auto r = Run({"-i", "/dev/stdin", "-w", "1", "-t", "t", "-o", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "stolen"), "") << "tools could read the URL list";
  EXPECT_EQ(ReadFile(dir / "ran"), list);
  EXPECT_EQ(ReadFile(dir / "fd7"), "closed\n");
}

TEST_F(RunSafety, MessagesAreWrittenWithControlCharactersEscaped) {
  Script(dir / "bin/t", "exit 0");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;
  } cases[] = {
      {{"-t", "t", "-o", dir / "out", "https://a.example/\x1b[2J\x1b]0;pwned\a"},
       0,
       "ERRO invalid URL provided: https://a.example/\\x1b[2J\\x1b]0;pwned\\a\n"},
      {{"-t", "t", "-o", dir / "out", "-i", dir / "list\n2025/01/31 08:15:42 FATA forged"},
       1,
       "ERRO Error opening file " + (dir / "list\\n2025/01/31 08:15:42 FATA forged") + ": open "},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("\n2025/01/31"))) << "a forged entry";
  }
}

TEST_F(RunSafety, SignalsStopTheRunAndItsTools) {
  const std::string started = "touch " + (dir / "started") + "/$$";
  const std::string ran = "echo \"$1\" >> " + (dir / "ran");
  struct Case {
    std::string name;
    int sig;
    std::string tool;
    std::vector<std::string> flags;
    int wantStatus;
    std::string wantStop;
    std::string wantTool;  // how the running tool ended, if one ran at the signal
    std::string wantRan;
    bool fromFifo = false;  // the list comes on standard input from a FIFO that never ends
  } cases[] = {
      {"SIGTERM stops the batch and terminates the tool", SIGTERM, ran + "\n" + started + "\nexec sleep 600",
       {"-i", dir / "urls.txt"}, 1, "ERRO run stopped by SIGTERM: 3 url(s) not processed\n",
       "ERRO error processing https://a.example/1: signal: terminated", "https://a.example/1\n"},
      {"SIGINT ends with the shell's status", SIGINT, ran + "\n" + started + "\nexec sleep 600",
       {"-i", dir / "urls.txt"}, 130, "ERRO run stopped by SIGINT: 3 url(s) not processed\n",
       "ERRO error processing https://a.example/1: signal: terminated", "https://a.example/1\n"},
      {"a tool deaf to SIGTERM is killed after the grace period", SIGTERM,
       "trap '' TERM\n" + ran + "\n" + started + "\nexec sleep 600", {"https://a.example/1"}, 1,
       "ERRO run stopped by SIGTERM: 1 url(s) not processed\n",
       "ERRO error processing https://a.example/1: signal: killed", "https://a.example/1\n"},
      // The delay, far beyond the clock's range, is a real pause that the
      // signal ends; the tool had finished, the other URLs never started.
      {"SIGTERM ends a pause", SIGTERM, "trap '' TERM\n" + ran + "\n" + started,
       {"-i", dir / "urls.txt", "-d", "9300000000"}, 1, "ERRO run stopped by SIGTERM: 2 url(s) not processed\n", "",
       "https://a.example/1\n"},
      // The reader waits for a line that never comes; the signal ends that too.
      {"SIGTERM ends a wait for input", SIGTERM, ran + "\n" + started + "\nexec sleep 600", {"-i", "/dev/stdin"}, 1,
       "ERRO run stopped by SIGTERM: 1 url(s) not processed, the rest of /dev/stdin not read\n",
       "ERRO error processing https://a.example/1: signal: terminated", "https://a.example/1\n", true},
  };
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(dir / "urls.txt", "https://a.example/1\nhttps://a.example/2\nnot a url\nhttps://a.example/3\n");
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "started");
    MakeDirs(dir / "started");
    WriteFile(dir / "ran", "");
    Script(dir / "bin/t", c.tool);
    // Held open for writing here, so the reader never sees the end.
    int writer = -1;
    opts.prefix.clear();
    if (c.fromFifo) {
      writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      const std::string first = "https://a.example/1\n";
      ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
      opts.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + fifo};
    }
    std::vector<std::string> args = c.flags;
    args.insert(args.begin(), {"-w", "1", "-t", "t", "-o", dir / "out"});
    BackgroundRun run(Args(args), opts);
    ASSERT_TRUE(WaitForEntry(dir / "started", std::chrono::seconds(30))) << c.name << "\n" << run.Err();
    run.Signal(c.sig);
    auto r = run.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value()) << c.name << ": still running\n" << run.Err();
    EXPECT_EQ(r->status, c.wantStatus) << c.name << "\n" << r->err;
    EXPECT_THAT(r->err, HasSubstr(c.wantStop)) << c.name;
    if (!c.wantTool.empty()) {
      EXPECT_THAT(r->err, HasSubstr(c.wantTool)) << c.name;
    }
    EXPECT_EQ(ReadFile(dir / "ran"), c.wantRan) << c.name;
    if (writer >= 0) ::close(writer);
  }
}

// A tool with a time limit leads a process group of its own, outside the
// run's: the run's stops reach that group all the same, and so the child the
// tool started, whether the tool ends at SIGTERM or only at the SIGKILL
// that follows the grace.
TEST_F(RunSafety, StopsReachTheGroupOfAToolWithATimeLimit) {
  WriteFile(dir / "config.yaml", "tools:\n    default: none-such\ntimeout: 1h\n");
  struct Case {
    std::string name;
    std::string trap;  // ignored SIGTERM is inherited by the child too
    std::string wantTool;
  } cases[] = {
      {"SIGTERM", "", "ERRO error processing https://a.example/1: signal: terminated"},
      {"SIGKILL after the grace", "trap '' TERM\n", "ERRO error processing https://a.example/1: signal: killed"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "child");
    Script(dir / "bin/t", c.trap + HungToolBody(dir / "child"));
    BackgroundRun run(Args({"-t", "t", "-o", dir / "out", "https://a.example/1"}), opts);
    ASSERT_TRUE(WaitInDir(dir.path(), [&] { return FileExists(dir / "child"); }, std::chrono::seconds(30)))
        << c.name << "\n" << run.Err();
    const pid_t child = std::stoi(ReadFile(dir / "child"));
    run.Signal(SIGTERM);
    auto r = run.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value()) << c.name << ": still running\n" << run.Err();
    EXPECT_EQ(r->status, 1) << c.name << "\n" << r->err;
    EXPECT_THAT(r->err, HasSubstr(c.wantTool)) << c.name;
    EXPECT_TRUE(ProcessEnds(child, std::chrono::seconds(60))) << c.name;
  }
}

}  // namespace
}  // namespace brimfetch::testing
