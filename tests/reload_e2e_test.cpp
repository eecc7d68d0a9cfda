// Configuration hot reload end to end: the real daemon in the background,
// its configuration file edited while it runs, fake tools that record calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::milliseconds kBound = 60s;
// Several times the reload delay: a reload that must not happen would have
// shown by then. Used only to wait for the absence of a log line.
constexpr std::chrono::milliseconds kQuiet = 2s;

constexpr const char* kReloaded = "INFO reloaded config.yaml";
constexpr const char* kLoaded = "INFO loaded config.yaml";

// The URL a fake tool was called for: mapping args come after it.
std::string UrlOf(const Call& c) {
  for (const std::string& a : c.args) {
    if (a.rfind("https://", 0) == 0) return a;
  }
  return "";
}

// Most fake tools running at one moment among `calls`.
size_t PeakConcurrency(const std::vector<Call>& calls) {
  size_t peak = 0;
  for (const Call& c : calls) {
    size_t running = 0;
    for (const Call& o : calls) running += o.start <= c.start && c.start < o.end ? 1 : 0;
    peak = std::max(peak, running);
  }
  return peak;
}

class ReloadE2E : public ::testing::Test {
 protected:
  ReloadE2E() : tools(dir.path()) {
    tools.Add("fake");
    tools.Add("capped");
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  // Starts the daemon on `yaml` written to the file `name` and returns once
  // it watches the folder.
  void Start(const std::string& yaml, const std::string& name = "config.yaml") {
    config = dir / name;
    WriteFile(config, yaml);
    daemon = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", config}, opts);
    ASSERT_TRUE(daemon->WaitErr("INFO watching config directory", 1, kBound)) << daemon->Err();
  }

  void Save(const std::string& yaml) const { WriteFile(config, yaml); }

  // Stops the daemon and gives its standard error.
  std::string Stop() {
    daemon->Signal(SIGTERM);
    auto r = daemon->Wait(kBound);
    if (!r.has_value()) {
      ADD_FAILURE() << "daemon did not stop";
      return daemon->Err();
    }
    EXPECT_EQ(r->status, 0) << r->err;
    return r->err;
  }

  std::string Yaml(int workers, const std::string& jobs, const std::string& map = "") const {
    return "worker:\n    num: " + std::to_string(workers) + "\n" +
           "socket:\n    path: " + (dir / "d.sock") + "\n" +
           "tools:\n    default: fake\n" + (map.empty() ? "" : "    map:\n" + map) +
           (jobs.empty() ? "" : "jobs:\n" + jobs);
  }

  // A job that reads the URL list `file` every second.
  std::string EverySecond(const std::string& file) const {
    return "    - interval: 1s\n"
           "      input:\n          file: " + (dir / file) + "\n"
           "      output:\n          folder: " + (dir / "out") + "\n";
  }

  std::map<std::string, int> CallsPerUrl() const {
    std::map<std::string, int> n;
    for (const Call& c : tools.Calls()) ++n[UrlOf(c)];
    return n;
  }

  bool WaitCalls(const std::string& url, int n) const {
    return WaitInDir(tools.calls_dir(), [&] { return CallsPerUrl()[url] >= n; }, kBound);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  std::string config;
  std::unique_ptr<BackgroundRun> daemon;
};

TEST_F(ReloadE2E, JobsEditedInPlaceTakeEffect) {
  WriteFile(dir / "a.txt", "https://a.example/1\n");
  WriteFile(dir / "b.txt", "https://b.example/1\n");
  Start(Yaml(2, EverySecond("a.txt")));
  ASSERT_TRUE(WaitCalls("https://a.example/1", 1)) << daemon->Err();

  Save(Yaml(2, EverySecond("b.txt")));
  ASSERT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  ASSERT_TRUE(WaitCalls("https://b.example/1", 2)) << daemon->Err();
  const std::string err = Stop();

  // The old job fired for the last time before the new one first did.
  int64_t firstB = INT64_MAX, lastA = 0;
  for (const Call& c : tools.Calls()) {
    if (UrlOf(c) == "https://b.example/1") firstB = std::min(firstB, c.start);
    if (UrlOf(c) == "https://a.example/1") lastA = std::max(lastA, c.start);
  }
  EXPECT_LT(lastA, firstB);
  // The load's own line comes between the start's and the reload's.
  const std::vector<std::string> loads = LinesWith(err, "loaded config.yaml");
  ASSERT_EQ(loads.size(), 3u) << err;
  EXPECT_THAT(loads[1], HasSubstr(kLoaded));
  EXPECT_THAT(loads[2], HasSubstr(kReloaded));
}

TEST_F(ReloadE2E, ThreeQuickSavesGiveOneReload) {
  Start(Yaml(1, ""));
  for (int workers = 2; workers <= 4; ++workers) Save(Yaml(workers, ""));
  ASSERT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  EXPECT_FALSE(daemon->WaitErr(kReloaded, 2, kQuiet));
  const std::string err = Stop();
  EXPECT_EQ(LinesWith(err, kLoaded).size(), 2u) << err;
}

TEST_F(ReloadE2E, UnchangedContentAndPermissionChangesDoNothing) {
  const std::string yaml = Yaml(1, "");
  Start(yaml);
  Save(yaml);
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);
  EXPECT_FALSE(daemon->WaitErr(kLoaded, 2, kQuiet));
  const std::string err = Stop();
  EXPECT_THAT(err, Not(HasSubstr("reload")));
}

TEST_F(ReloadE2E, EditorRenameOverTheFileReloads) {
  Start(Yaml(1, ""));
  WriteFile(dir / ".config.yaml.swp", Yaml(2, ""));
  ASSERT_EQ(std::rename((dir / ".config.yaml.swp").c_str(), config.c_str()), 0);
  EXPECT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  Stop();
}

// Each bad save is logged and the old configuration, job included, stays in
// force; restoring exactly the last good content is then no change at all.
TEST_F(ReloadE2E, FailedLoadKeepsTheConfigurationInForce) {
  WriteFile(dir / "a.txt", "https://a.example/1\n");
  const std::string good = Yaml(2, EverySecond("a.txt"));
  Start(good);
  struct Case {
    std::string what;
    std::string yaml;
    std::string ending;  // of the logged line
  };
  const std::vector<Case> cases = {
      {"YAML syntax error", "worker: [\n", ""},
      {"zero bytes", "", "failed to reload config: EOF"},
      {"comments only", "# nothing here\n\n", "failed to reload config: EOF"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Save(cases[i].yaml);
    ASSERT_TRUE(daemon->WaitErr("ERRO failed to reload config: ", i + 1, kBound)) << daemon->Err();
    const std::vector<std::string> lines = LinesWith(daemon->Err(), "failed to reload config: ");
    EXPECT_THAT(lines.back(), EndsWith(cases[i].ending));
    const int before = CallsPerUrl()["https://a.example/1"];
    EXPECT_TRUE(WaitCalls("https://a.example/1", before + 1));
  }
  Save(good);
  EXPECT_FALSE(daemon->WaitErr(kLoaded, 2, kQuiet));
  const std::string err = Stop();
  EXPECT_THAT(err, Not(HasSubstr(kReloaded)));
  EXPECT_EQ(ReadFile(config), good);
}

TEST_F(ReloadE2E, RemovingTheFileAdoptsTheExampleConfiguration) {
  WriteFile(dir / "a.txt", "https://a.example/1\n");
  Start(Yaml(2, EverySecond("a.txt")));
  ASSERT_TRUE(WaitCalls("https://a.example/1", 1)) << daemon->Err();

  ASSERT_EQ(std::remove(config.c_str()), 0);
  ASSERT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  const int afterReload = CallsPerUrl()["https://a.example/1"];
  // The example's own write is one more change, with the digest just taken.
  EXPECT_FALSE(daemon->WaitErr(kReloaded, 2, kQuiet));
  const std::string err = Stop();

  EXPECT_THAT(err, HasSubstr("INFO generated example config.yaml\n"));
  EXPECT_LT(err.find("INFO generated example config.yaml"), err.find(kReloaded));
  EXPECT_THAT(ReadFile(config), AllOf(HasSubstr("version: "), HasSubstr("default: yt-dlp")));
  // The example has no jobs: at most a firing that was under way still ran.
  EXPECT_LE(CallsPerUrl()["https://a.example/1"], afterReload + 1);
}

TEST_F(ReloadE2E, AnotherFileNameIsReloadedOnlyAfterAChangeOfConfigYaml) {
  Start(Yaml(1, ""), "other.yaml");
  Save(Yaml(2, ""));
  EXPECT_FALSE(daemon->WaitErr(kReloaded, 1, kQuiet));
  // A config.yaml beside it makes the daemon look at its own file, which changed.
  WriteFile(dir / "config.yaml", "version: x\n");
  EXPECT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  Stop();
  EXPECT_EQ(ReadFile(dir / "config.yaml"), "version: x\n");
}

TEST_F(ReloadE2E, HangUpReloadsAtOnceAndKeepsTheDaemonRunning) {
  // A name the watcher ignores, so only the signal can cause the reload.
  Start(Yaml(1, ""), "other.yaml");
  Save(Yaml(2, ""));
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  daemon->Signal(SIGHUP);  // unchanged now
  EXPECT_FALSE(daemon->WaitErr(kLoaded, 3, kQuiet));
  const std::string err = Stop();
  EXPECT_THAT(err, HasSubstr("INFO daemon stopped"));
}

TEST_F(ReloadE2E, HangUpWithAnUnchangedFileSaysSo) {
  const std::string yaml = Yaml(1, "");
  Start(yaml);
  const std::string unchanged = "INFO configuration unchanged path=" + config;
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(daemon->WaitErr(unchanged, 1, kBound)) << daemon->Err();
  // The watcher's events for a file saved as it was stay silent; the next
  // signal is answered again, once.
  Save(yaml);
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(daemon->WaitErr(unchanged, 2, kBound)) << daemon->Err();
  const std::string err = Stop();
  EXPECT_EQ(LinesWith(err, unchanged).size(), 2u) << err;
  EXPECT_THAT(err, Not(HasSubstr(kReloaded)));
}

// 3 -> 5 workers: a new pool serves while the old one's 3 workers finish its
// queue, so more than 3 downloads run at once, never more than 8.
TEST_F(ReloadE2E, WorkerCountChangeSwapsThePoolWhileTheOldOneDrains) {
  std::string a, b;
  for (int i = 1; i <= 9; ++i) a += "https://a.example/" + std::to_string(i) + "\n";
  for (int i = 1; i <= 5; ++i) b += "https://b.example/" + std::to_string(i) + "\n";
  WriteFile(dir / "a.txt", a);
  opts.env["FAKE_SLEEP"] = "2";
  Start(Yaml(3, EverySecond("a.txt")));
  // One firing's worth only: later firings find the list empty.
  ASSERT_TRUE(WaitForEntry(tools.calls_dir(), kBound)) << daemon->Err();
  WriteFile(dir / "a.txt", "");

  WriteFile(dir / "b.txt", b);
  Save(Yaml(5, EverySecond("b.txt")));
  ASSERT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  ASSERT_TRUE(WaitCalls("https://b.example/1", 1)) << daemon->Err();
  WriteFile(dir / "b.txt", "");
  ASSERT_TRUE(WaitInDir(tools.calls_dir(), [&] {
    auto n = CallsPerUrl();
    for (int i = 1; i <= 9; ++i) {
      if (n["https://a.example/" + std::to_string(i)] == 0) return false;
    }
    for (int i = 1; i <= 5; ++i) {
      if (n["https://b.example/" + std::to_string(i)] == 0) return false;
    }
    return true;
  }, kBound)) << daemon->Err();
  const std::string err = Stop();

  const size_t peak = PeakConcurrency(tools.Calls());
  EXPECT_GT(peak, 3u);
  EXPECT_LE(peak, 8u);
  EXPECT_THAT(err, HasSubstr("INFO replaced worker pool workers=5\n"));
  EXPECT_THAT(err, Not(HasSubstr("dropped task")));
}

// A mapping's args and proxy change while its capped tool's only slot is
// held through a task's delay: the pool stays, so the new task waits for
// that very slot (a new pool would have a free one at once).
TEST_F(ReloadE2E, MappingEditKeepsThePoolAndItsCap) {
  auto yaml = [&](const std::string& list, int delay, const std::string& extra) {
    return Yaml(4,
                "    - interval: 1s\n"
                "      input:\n          file: " + (dir / list) + "\n          delay: " + std::to_string(delay) + "\n"
                "      output:\n          folder: " + (dir / "out") + "\n",
                "        - domain: c.example\n          tool: capped\n          max_concurrent: 1\n" + extra);
  };
  WriteFile(dir / "c.txt", "https://c.example/1\n");
  Start(yaml("c.txt", 3, "          args: --first\n"));
  ASSERT_TRUE(WaitForEntry(tools.calls_dir(), kBound)) << daemon->Err();
  WriteFile(dir / "c.txt", "");

  WriteFile(dir / "d.txt", "https://c.example/2\n");
  Save(yaml("d.txt", 0, "          args: --second\n          proxy: http://p.example:1\n"));
  ASSERT_TRUE(daemon->WaitErr(kReloaded, 1, kBound)) << daemon->Err();
  ASSERT_TRUE(WaitCalls("https://c.example/2", 1)) << daemon->Err();
  WriteFile(dir / "d.txt", "");
  EXPECT_THAT(Stop(), Not(HasSubstr("replaced worker pool")));

  const std::vector<Call> calls = tools.Calls();
  int64_t slotFree = 0;
  for (const Call& c : calls) {
    if (UrlOf(c) == "https://c.example/1") slotFree = std::max(slotFree, c.end + int64_t{3'000'000'000});
  }
  for (const Call& c : calls) {
    const std::string url = UrlOf(c);
    if (url == "https://c.example/1") {
      EXPECT_THAT(c.args, Contains("--first"));
    }
    if (url == "https://c.example/2") {
      EXPECT_THAT(c.args, AllOf(Contains("--second"), Contains("http://p.example:1")));
      EXPECT_GE(c.start, slotFree);
    }
  }
}

// Hundreds of saves, some renamed over the file, some followed by a hang-up,
// while clients stream submissions over the socket and tasks run: every URL
// the daemon answered "queued" for runs exactly once, and the daemon ends
// with the threads it started with.
TEST_F(ReloadE2E, StormOfSavesWhileSubmissionsStreamInLosesNothing) {
  auto yaml = [&](int save) {
    return Yaml(1 + save % 4, "",
                "        - domain: capped.example\n          tool: capped\n          max_concurrent: " +
                    std::to_string(2 + save % 3) + "\n");
  };
  MakeDirs(dir / "output");  // where submitted URLs run
  Start(yaml(0));
  const int threadsAtStart = ThreadsOf(daemon->pid());
  const std::string sock = dir / "d.sock";

  std::atomic<bool> storming{true};
  std::atomic<int> accepted{0}, failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      for (int n = 0; storming.load(); ++n) {
        const std::string host = n % 4 == 0 ? "capped.example" : "plain.example";
        const std::string url = "https://" + host + "/" + std::to_string(t) + "/" + std::to_string(n);
        auto raw = Exchange(sock, Request("POST", "/submit", "{\"url\":\"" + url + "\"}"), kBound);
        auto answer = raw ? ParseAnswer(*raw) : std::nullopt;
        if (answer && answer->body == "{\"queued\":1}\n") {
          accepted.fetch_add(1);
        } else {
          failures.fetch_add(1);
        }
        std::this_thread::sleep_for(60ms);  // a steady stream across the whole storm
      }
    });
  }
  // Bursts of quick saves (one reload after each burst) and hang-ups (a
  // reload at once), alternating in-place writes and renames over the file.
  int saves = 0;
  for (int burst = 0; burst < 25; ++burst) {
    for (int i = 0; i < 10; ++i, ++saves) {
      if (saves % 3 == 0) {
        WriteFile(dir / "next.yaml", yaml(saves));
        ASSERT_EQ(std::rename((dir / "next.yaml").c_str(), config.c_str()), 0);
      } else {
        Save(yaml(saves));
      }
      if (i == 4) daemon->Signal(SIGHUP);
      std::this_thread::sleep_for(10ms);  // pacing the writer, not waiting for anything
    }
    std::this_thread::sleep_for(400ms);  // past the debounce, so the burst reloads
  }
  storming.store(false);
  for (std::thread& c : clients) c.join();

  // The storm ends on the starting configuration, so the pool is its size again.
  Save(yaml(0));
  const size_t reloadsBefore = daemon->ErrCount(kReloaded);
  ASSERT_TRUE(daemon->WaitErr(kReloaded, reloadsBefore + 1, kBound)) << daemon->Err();
  auto finished = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tools.calls_dir())) n += e.path().extension() == ".rec";
    return n;
  };
  ASSERT_TRUE(WaitInDir(tools.calls_dir(), [&] { return finished() >= size_t(accepted.load()); }, kBound))
      << "accepted " << accepted.load() << ", run " << finished() << "\n" << daemon->Err();
  // The last replaced pool's drain thread ends once its workers have.
  bool settled = false;
  for (auto until = std::chrono::steady_clock::now() + kBound; !settled && std::chrono::steady_clock::now() < until;) {
    settled = ThreadsOf(daemon->pid()) == threadsAtStart;
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  const int threadsAtEnd = ThreadsOf(daemon->pid());
  const std::string err = Stop();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  const std::map<std::string, int> runs = CallsPerUrl();
  int total = 0;
  for (const auto& [url, n] : runs) {
    EXPECT_EQ(n, 1) << url;
    total += n;
  }
  EXPECT_EQ(total, accepted.load());
  EXPECT_EQ(threadsAtEnd, threadsAtStart);
  EXPECT_THAT(err, Not(HasSubstr("dropped task")));
  std::printf("reload storm: saves=%d reloads=%zu swaps=%zu accepted=%d run=%d threads start=%d end=%d\n", saves + 1,
              LinesWith(err, kReloaded).size(), LinesWith(err, "replaced worker pool").size(), accepted.load(), total,
              threadsAtStart, threadsAtEnd);
}

}  // namespace
}  // namespace brimfetch::testing
