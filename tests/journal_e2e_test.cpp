// The queue journal end to end: the real daemon with a slow fake tool,
// killed with SIGKILL and started again, its file read with the sqlite3 tool.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::milliseconds kBound = 60s;

// Lines printed by the sqlite3 tool for `sql` on `db`.
std::vector<std::string> Query(const std::string& db, const std::string& sql) {
  std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ::pclose(p);
  return lines;
}

size_t Count(const std::string& dir, const std::string& ext) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ext ? 1 : 0;
  return n;
}

class JournalE2E : public ::testing::Test {
 protected:
  JournalE2E() : tools(dir.path()), sock(dir / "d.sock"), db(dir / "home/.local/state/brimfetch/queue.db") {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");  // the default output folder, relative to the working folder
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  std::string Config(int workers, const std::string& extra = "") const {
    return "worker:\n    num: " + std::to_string(workers) + "\ntools:\n    default: fake\nsocket:\n    path: " + sock +
           "\n" + extra;
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& yaml) {
    WriteFile(dir / "config.yaml", yaml);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  // Submits the lines of a file; the number the daemon queued, -1 on failure.
  int Submit(const std::string& urls) {
    static std::atomic<int> n{0};
    const std::string file = dir / ("urls-" + std::to_string(n++) + ".txt");
    WriteFile(file, urls);
    auto raw = Exchange(sock, Request("POST", "/submit", "{\"file\":\"" + file + "\"}"), kBound);
    if (!raw) return -1;
    auto a = ParseAnswer(*raw);
    if (!a || a->statusLine != "HTTP/1.1 200 OK") return -1;
    return std::stoi(a->body.substr(a->body.find(':') + 1));
  }

  static void Kill(BackgroundRun& d) {
    d.Signal(SIGKILL);
    ASSERT_TRUE(d.Wait(kBound).has_value());
  }

  // Every finished call of the fake tool: URL -> runs.
  std::map<std::string, int> Runs() const {
    std::map<std::string, int> runs;
    for (const Call& c : tools.Calls()) ++runs[c.args.back()];
    return runs;
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock;
  const std::string db;
};

TEST_F(JournalE2E, KilledDaemonRunsEveryAcceptedUrlAfterARestartAndOnlyInterruptedOnesTwice) {
  opts.env["FAKE_SLEEP"] = "0.05";
  std::string urls;
  for (int i = 0; i < 500; ++i) urls += "https://k.example/" + std::to_string(i) + "\n";
  auto first = Start(Config(4));
  ASSERT_EQ(Submit(urls), 500);
  ASSERT_TRUE(WaitInDir(tools.calls_dir(), [&] { return Count(tools.calls_dir(), ".rec") >= 40; }, kBound));
  Kill(*first);

  // The journal's view at the kill: what had started and what had not ended.
  ASSERT_EQ(Query(db, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  const std::vector<std::string> started = Query(db, "SELECT url FROM tasks WHERE state = 1;");
  const std::vector<std::string> left = Query(db, "SELECT url FROM tasks;");
  EXPECT_LE(started.size(), 4u);
  EXPECT_GT(left.size(), 0u);
  EXPECT_LT(left.size(), 500u);
  // Tools of the killed daemon end too: their standard error was the daemon's
  // pipe, and their next write to it ends them. Wait for them before counting.
  ASSERT_TRUE(WaitForOpenRecords(tools.calls_dir(), kBound));

  auto second = Start(Config(4));
  EXPECT_THAT(second->Err(), HasSubstr("resuming " + std::to_string(left.size()) +
                                       " task(s) left unfinished by a previous run"));
  // 500 runs of a shell-script tool: slow on a loaded machine, hence the
  // longer bound.
  ASSERT_TRUE(WaitInDir(tools.calls_dir(), [&] { return Runs().size() == 500; }, 4 * kBound)) << Runs().size();
  second->Signal(SIGTERM);
  auto r = second->Wait(kBound);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0) << r->err;

  const std::set<std::string> interrupted(started.begin(), started.end());
  for (const auto& [url, n] : Runs()) {
    if (n > 1) {
      EXPECT_EQ(n, 2) << url;
      EXPECT_TRUE(interrupted.count(url)) << url << " ran twice but had not started at the kill";
    }
  }
  EXPECT_EQ(Query(db, "SELECT count(*) FROM tasks;"), std::vector<std::string>{"0"});
}

TEST_F(JournalE2E, BurstKilledMidwayLeavesAnIntactFileHoldingEveryAcceptedUrl) {
  opts.env["FAKE_SLEEP"] = "5";  // nothing finishes: every accepted URL stays in the file
  auto d = Start(Config(1));
  std::mutex mu;
  std::condition_variable grew;
  std::set<std::string> accepted;
  std::atomic<bool> killed{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int b = 0; !killed.load() && b < 200; ++b) {
        std::string urls;
        std::vector<std::string> batch;
        for (int i = 0; i < 20; ++i) {
          batch.push_back("https://b.example/" + std::to_string(t) + "/" + std::to_string(b) + "/" + std::to_string(i));
          urls += batch.back() + "\n";
        }
        // Only a complete answer tells that the daemon accepted the batch.
        if (Submit(urls) == 20) {
          std::lock_guard<std::mutex> lock(mu);
          accepted.insert(batch.begin(), batch.end());
          grew.notify_all();
        }
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(grew.wait_for(lock, kBound, [&] { return accepted.size() >= 400; }));
  }
  d->Signal(SIGKILL);
  killed = true;
  for (auto& s : senders) s.join();
  ASSERT_TRUE(d->Wait(kBound).has_value());

  ASSERT_EQ(Query(db, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  std::vector<std::string> rows = Query(db, "SELECT url FROM tasks;");
  std::set<std::string> kept(rows.begin(), rows.end());
  // A URL leaves the file only once its tool has ended.
  for (const auto& [url, n] : Runs()) kept.insert(url);
  for (const std::string& url : accepted) EXPECT_TRUE(kept.count(url)) << url << " was accepted but is missing";
}

TEST_F(JournalE2E, UnwritableStateFolderIsAStartUpErrorNamingTheFile) {
  // Root passes permission checks, but not a read-only file system.
  std::string state = "/sys/brimfetch-state";
  if (::geteuid() != 0) {
    MakeDirs(dir / "ro");
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0500), 0);
    state = dir / "ro/state";
  }
  WriteFile(dir / "config.yaml", Config(1, "state:\n    dir: " + state + "\n"));
  RunResult r = RunBrimfetch({"daemon", "--config", dir / "config.yaml"}, opts);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot open the journal " + state + "/queue.db"));
  EXPECT_THAT(r.err, Not(HasSubstr("listening on")));
}

TEST_F(JournalE2E, CorruptFileIsMovedAsideAndTheDaemonStartsAFreshOne) {
  MakeDirs(dir / "state");
  const std::string garbage(10000, 'g');
  WriteFile(dir / "state/queue.db", garbage, 0600);
  auto d = Start(Config(1, "state:\n    dir: " + (dir / "state") + "\n"));
  EXPECT_THAT(d->Err(), HasSubstr("WARN journal was corrupt; moved it aside and started a new one"));
  EXPECT_EQ(Submit("https://c.example/1\n"), 1);
  d->Signal(SIGTERM);
  auto r = d->Wait(kBound);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_EQ(Runs().size(), 1u);
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir / "state")) {
    if (e.path().filename().string().rfind("queue.db.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), garbage);
  EXPECT_EQ(Query(dir / "state/queue.db", "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
}

TEST_F(JournalE2E, JournalOffKeepsNothingAcrossAKill) {
  opts.env["FAKE_SLEEP"] = "5";
  const std::string yaml = Config(1, "journal: off\n");
  auto first = Start(yaml);
  ASSERT_EQ(Submit("https://o.example/1\nhttps://o.example/2\n"), 2);
  Kill(*first);
  EXPECT_FALSE(FileExists(db));
  auto second = Start(yaml);
  second->Signal(SIGTERM);
  auto r = second->Wait(kBound);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->err, Not(HasSubstr("resuming")));
  EXPECT_FALSE(FileExists(db));
}

}  // namespace
}  // namespace brimfetch::testing
