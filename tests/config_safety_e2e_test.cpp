// The configuration file is the user's data, and odd inputs are refused:
// the real binary in a temporary HOME, with fake tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::chrono::milliseconds kBound = 60s;

// Decodes as empty (nothing to do), so a start replaces it by the example.
const std::string kUserFile = "# mine\nworker:\n    num: 9\nversion: mine\n";
const std::string kExampleStart = "# brimfetch configuration\n";

class ConfigSafety : public ::testing::Test {
 protected:
  ConfigSafety() : tools(dir.path()) {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    MakeDirs(folder);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  std::vector<std::string> RunArgs(const std::string& config) const {
    std::vector<std::string> args{"run", "--tool", "fake", "-o", dir / "out", "https://a.example/v"};
    if (!config.empty()) {
      args.emplace_back("--config");
      args.push_back(config);
    }
    return args;
  }

  // Runs with a bound, so that a start that blocks fails instead of hanging.
  RunResult Run(const std::string& config) {
    BackgroundRun run(RunArgs(config), opts);
    auto r = run.Wait(kBound);
    if (!r) {
      ADD_FAILURE() << "brimfetch did not end: " << run.Err();
      return {};
    }
    return *r;
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string folder = dir / "home/.config/brimfetch";
  const std::string file = folder + "/config.yaml";
  const std::string backup = folder + "/backup-config.yaml";
};

TEST_F(ConfigSafety, TheUsersFileIsNeverLostAndOddFilesAreRefused) {
  if (SystemConfigVisible()) GTEST_SKIP() << kSystemConfigSkip;
  const std::string named = dir / "named/backup-config.yaml";
  const std::string fifo = dir / "fifo.yaml";
  const std::string huge = dir / "huge.yaml";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string config;  // --config; "" for the per-user file
    int status;
    std::vector<std::string> errHas;
    std::vector<std::pair<std::string, std::string>> files;  // path, content (or kExampleStart: the example)
  } cases[] = {
      {"the configuration is called backup-config.yaml",
       [&] {
         MakeDirs(dir / "named");
         WriteFile(named, kUserFile);
       },
       named, 0,
       {"WARN could not back up config.yaml (continuing with defaults): " + named + ": same file as " + named},
       {{named, kUserFile}}},
      {"config.yaml is a link to backup-config.yaml",
       [&] {
         WriteFile(backup, kUserFile);
         std::filesystem::create_symlink("backup-config.yaml", file);
       },
       "", 0,
       {"WARN could not back up config.yaml (continuing with defaults): " + backup + ": same file as " + file},
       {{backup, kUserFile}, {file, kUserFile}}},
      {"backup-config.yaml is a folder",
       [&] {
         WriteFile(file, kUserFile);
         MakeDirs(backup);
       },
       "", 0,
       {"ERRO open " + backup + ": is a directory message=\"Error creating backup-config.yaml\"",
        "WARN could not back up config.yaml (continuing with defaults): open " + backup + ": is a directory"},
       {{file, kUserFile}}},
      {"an earlier, different backup is kept",
       [&] {
         WriteFile(file, kUserFile);
         WriteFile(backup, "version: older\n");
       },
       "", 0, {"WARN config.yaml backed up to " + backup + " (previous backup kept as " + backup + ".1)"},
       {{backup, kUserFile}, {backup + ".1", "version: older\n"}, {file, kExampleStart}}},
      {"the configuration is a FIFO", [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }, fifo, 1,
       {"ERRO open " + fifo + ": not a regular file message=\"Error opening config.yaml\"",
        "FATA open " + fifo + ": not a regular file"},
       {}},
      {"the configuration is a device", [] {}, "/dev/zero", 1,
       {"ERRO open /dev/zero: not a regular file message=\"Error opening config.yaml\""}, {}},
      {"the configuration is larger than 16 MiB",
       [&] {
         WriteFile(huge, "tools:\n    default: fake\n");
         ASSERT_EQ(::truncate(huge.c_str(), (16 << 20) + 1), 0);
       },
       huge, 1,
       {"ERRO open " + huge + ": file too large (more than 16777216 bytes) message=\"Error opening config.yaml\""},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    MakeDirs(folder);
    c.setup();
    RunResult r = Run(c.config);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& line : c.errHas) EXPECT_THAT(r.err, HasSubstr(line + "\n"));
    for (const auto& [path, content] : c.files) {
      if (content == kExampleStart) {
        EXPECT_THAT(ReadFile(path), StartsWith(kExampleStart)) << path;
      } else {
        EXPECT_EQ(ReadFile(path), content) << path;
      }
    }
    if (c.status == 0) {
      // Whatever happened to the file, the run went on with a tool.
      EXPECT_THAT(r.err, Not(HasSubstr("FATA")));
      EXPECT_THAT(tools.Calls(), Not(::testing::IsEmpty()));
    }
  }
}

// A full disk must leave the user's file whole: first when not even the
// backup fits, then when the backup fits but the example does not.
TEST_F(ConfigSafety, FullDiskKeepsTheUsersFile) {
  const std::string mnt = dir / "small";
  MakeDirs(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string config = mnt + "/config.yaml";
  const std::string filler = mnt + "/filler";
  // Fills the file system, then gives back `spare` bytes.
  auto fill = [&](off_t spare) {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    while (::write(fd, block.data(), block.size()) > 0) size += static_cast<off_t>(block.size());
    ASSERT_EQ(::ftruncate(fd, size > spare ? size - spare : 0), 0);
    ::close(fd);
  };

  struct Case {
    std::string name;
    off_t spare;
    std::string warning;
    bool backedUp;
  } cases[] = {
      {"no room for the backup", 0,
       "WARN could not back up config.yaml (continuing with defaults): write " + mnt +
           "/backup-config.yaml: no space left on device",
       false},
      {"room for the backup only", 4096,
       "WARN could not write example config (continuing with defaults): write " + config +
           ": no space left on device",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(mnt + "/backup-config.yaml");
    WriteFile(config, kUserFile);
    fill(c.spare);
    RunResult r = Run(config);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.warning + "\n"));
    EXPECT_EQ(ReadFile(config), kUserFile);
    EXPECT_EQ(FileExists(mnt + "/backup-config.yaml"), c.backedUp);
    if (c.backedUp) {
      EXPECT_EQ(ReadFile(mnt + "/backup-config.yaml"), kUserFile);
    }
    // No temporary file is left behind to fill the disk further.
    for (const auto& entry : std::filesystem::directory_iterator(mnt)) {
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp-")));
    }
    std::filesystem::remove(filler);
  }
}

// Many starts at once on the same file that decodes as empty: exactly one
// replaces it, and the user's content ends up in the backup.
TEST_F(ConfigSafety, ConcurrentStartsLoseNothing) {
  if (SystemConfigVisible()) GTEST_SKIP() << kSystemConfigSkip;
  WriteFile(file, kUserFile);
  std::vector<std::unique_ptr<BackgroundRun>> runs;
  // Under a sanitizer each start costs many times more, and 200 at once
  // starve the daemons of the tests beside it past their bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kStarts = 50;
#else
  constexpr int kStarts = 200;
#endif
  for (int i = 0; i < kStarts; ++i) runs.push_back(std::make_unique<BackgroundRun>(RunArgs(""), opts));
  for (auto& run : runs) {
    auto r = run->Wait(kBound);
    ASSERT_TRUE(r.has_value()) << "a start did not end";
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_THAT(r->err, Not(HasSubstr("could not")));
  }
  EXPECT_EQ(ReadFile(backup), kUserFile);
  EXPECT_THAT(ReadFile(file), StartsWith(kExampleStart));
  // The example was never mistaken for the user's file and backed up over it.
  EXPECT_FALSE(FileExists(backup + ".1"));
}

// A job's input that is not a regular file, or that holds too many URLs, is
// refused with an error naming it; the daemon's other jobs go on.
TEST_F(ConfigSafety, OddJobInputIsRefusedAndOtherJobsRun) {
  const std::string fifo = dir / "urls.fifo";
  const std::string many = dir / "many.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::string text;
    text.reserve(21 * 1000001);
    for (int i = 0; i <= 1000000; ++i) text += "https://m.example/" + std::to_string(i % 10) + "\n";
    WriteFile(many, text);
  }
  auto job = [&](const std::string& input) {
    return "    - occurrence: \"@every 1s\"\n"
           "      input:\n          " + input + "\n"
           "      output:\n          folder: " + (dir / "out") + "\n"
           "      download:\n          tool: fake\n";
  };
  WriteFile(dir / "d.yaml", "worker:\n    num: 1\n"
                            "tools:\n    default: fake\n"
                            "socket:\n    path: " + (dir / "d.sock") + "\n"
                            "jobs:\n" + job("file: " + fifo) + job("file: " + many) +
                            job("url: https://ok.example/x"));
  BackgroundRun daemon({"daemon", "--config", dir / "d.yaml"}, opts);
  EXPECT_TRUE(daemon.WaitForErrLine("ERRO error reading job input: open " + fifo + ": not a regular file", kBound))
      << daemon.Err();
  EXPECT_TRUE(daemon.WaitForErrLine("ERRO error reading job input: read " + many +
                                        ": line 1000001: more than 1000000 URLs; stopped reading",
                                    kBound))
      << daemon.Err();
  const bool okRan = WaitInDir(tools.calls_dir(), [&] {
    for (const Call& c : tools.Calls()) {
      if (!c.args.empty() && c.args.back() == "https://ok.example/x") return true;
    }
    return false;
  }, kBound);
  EXPECT_TRUE(okRan) << daemon.Err();
  daemon.Signal(SIGTERM);
  auto r = daemon.Wait(kBound);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 0) << r->err;
}

}  // namespace
}  // namespace brimfetch::testing
