// The queue journal end to end: the real daemon with a slow fake tool,
// killed with SIGKILL and started again, its file read with the sqlite3 tool.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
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
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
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

size_t Count(const std::string& dir, const std::string& ext) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ext ? 1 : 0;
  return n;
}

class JournalE2E : public ::testing::Test {
 protected:
  // The per-user default configuration file, whose journal keeps the name
  // queue.db that every release before gave it.
  JournalE2E()
      : tools(dir.path()),
        sock(dir / "d.sock"),
        cfgFile(dir / "home/.config/brimfetch/config.yaml"),
        stateDir(dir / "home/.local/state/brimfetch"),
        db(stateDir + "/queue.db") {
    tools.Add("fake");
    MakeDirs(dir / "home/.config/brimfetch");
    MakeDirs(dir / "output");  // the default output folder, relative to the working folder
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  std::string Config(int workers, const std::string& extra = "") const {
    return "worker:\n    num: " + std::to_string(workers) + "\ntools:\n    default: fake\nsocket:\n    path: " + sock +
           "\n" + extra;
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& yaml, const std::string& file = "") {
    const std::string path = file.empty() ? cfgFile : file;
    WriteFile(path, yaml);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", path}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket ", kBound)) << d->Err();
    return d;
  }

  // The daemon's answer to a submission of the lines of a file.
  std::optional<Answer> SubmitTo(const std::string& socket, const std::string& urls) {
    static std::atomic<int> n{0};
    const std::string file = dir / ("urls-" + std::to_string(n++) + ".txt");
    WriteFile(file, urls);
    auto raw = Exchange(socket, Request("POST", "/submit", "{\"file\":\"" + file + "\"}"), kBound);
    if (!raw) return std::nullopt;
    return ParseAnswer(*raw);
  }

  // Submits the lines of a file; the number the daemon queued, -1 on failure.
  int Submit(const std::string& urls, const std::string& socket = "") {
    auto a = SubmitTo(socket.empty() ? sock : socket, urls);
    if (!a || a->statusLine != "HTTP/1.1 200 OK") return -1;
    return std::stoi(a->body.substr(a->body.find(':') + 1));
  }

  // The files of `folder` whose names start with `prefix`.
  static std::vector<std::string> Named(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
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
  const std::string cfgFile;
  const std::string stateDir;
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
  WriteFile(cfgFile, Config(1, "state:\n    dir: " + state + "\n"));
  RunResult r = RunBrimfetch({"daemon", "--config", cfgFile}, opts);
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

// Overwrites `length` bytes of `file` at `offset` in place, as damage on
// disk would, without replacing the file that a daemon may hold open.
void Garble(const std::string& file, off_t offset, size_t length) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  const std::string junk(length, static_cast<char>(0xA5));
  EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), offset), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

TEST_F(JournalE2E, FullDiskRefusesSubmissionsAndFiringsThatCannotBeRecorded) {
  const std::string small = dir / "small";
  MakeDirs(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  opts.env["FAKE_SLEEP"] = "5";  // nothing finishes, so nothing leaves the journal
  const std::string job = "jobs:\n    - interval: 1s\n      input:\n          url: https://j.example/every-second\n";
  auto d = Start(Config(1, "state:\n    dir: " + small + "\n" + job));
  {
    const int fd = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto a = SubmitTo(sock, "https://f.example/" + std::to_string(i) + "\n");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(a->headers["content-type"].rfind("text/plain", 0), 0u) << a->headers["content-type"];
    EXPECT_THAT(a->body, HasSubstr("the journal cannot record tasks now"));
  }
  EXPECT_TRUE(d->WaitForErrLine("missed a firing of job 0: the journal cannot record tasks now", kBound)) << d->Err();
  auto raw = Exchange(sock, Request("GET", "/metrics"), kBound);
  ASSERT_TRUE(raw.has_value());
  EXPECT_THAT(*raw, HasSubstr("brimfetch_queue_refusals_total{source=\"submit\"} 5\n"));
  EXPECT_THAT(*raw, HasSubstr("brimfetch_queue_refusals_total{source=\"job\"} "));
  Kill(*d);
  // Nothing that was refused was kept, and nothing kept was refused.
  ASSERT_EQ(::unlink((small + "/filler").c_str()), 0);
  EXPECT_EQ(Query(small + "/queue.db", "SELECT count(*) FROM tasks WHERE url LIKE 'https://f.example/%';"),
            std::vector<std::string>{"0"});
  ASSERT_TRUE(WaitForOpenRecords(tools.calls_dir(), kBound));
  EXPECT_EQ(Runs().count("https://f.example/0"), 0u);
}

TEST_F(JournalE2E, DaemonsOfTwoConfigurationFilesRunSideBySideAndEachResumesOnlyItsOwn) {
  // One worker: the first URL runs past the kill, the second waits in the journal.
  opts.env["FAKE_SLEEP"] = "2";
  auto yaml = [&](const std::string& socket) { return Config(1).replace(Config(1).find(sock), sock.size(), socket); };
  const std::string sockA = dir / "a.sock", sockB = dir / "b.sock";
  const std::string fileA = dir / "a.yaml", fileB = dir / "b.yaml";
  auto a = Start(yaml(sockA), fileA);
  auto b = Start(yaml(sockB), fileB);
  ASSERT_EQ(Submit("https://a.example/1\nhttps://a.example/2\n", sockA), 2);
  ASSERT_EQ(Submit("https://b.example/1\nhttps://b.example/2\n", sockB), 2);
  Kill(*a);
  Kill(*b);
  ASSERT_TRUE(WaitForOpenRecords(tools.calls_dir(), kBound));

  // One journal each in the one state folder, named after its file.
  std::vector<std::string> journals;
  for (const std::string& n : Named(stateDir, "queue")) {
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) journals.push_back(n);
  }
  ASSERT_EQ(journals.size(), 2u);
  EXPECT_EQ(journals[0].rfind("queue-a-", 0), 0u) << journals[0];
  EXPECT_EQ(journals[1].rfind("queue-b-", 0), 0u) << journals[1];
  EXPECT_EQ(Query(stateDir + "/" + journals[0], "SELECT url FROM tasks ORDER BY id;"),
            (std::vector<std::string>{"https://a.example/1", "https://a.example/2"}));
  EXPECT_FALSE(FileExists(db));

  // A second daemon of the same file is told who holds its journal.
  opts.env["FAKE_SLEEP"] = "0";
  b = Start(yaml(sockB), fileB);
  EXPECT_THAT(b->Err(), HasSubstr("resuming 2 task(s) left unfinished by a previous run"));
  RunResult twin = RunBrimfetch({"daemon", "--config", fileB}, opts);
  EXPECT_EQ(twin.status, 1) << twin.err;
  EXPECT_THAT(twin.err, HasSubstr("is in use by another process (pid " + std::to_string(b->pid()) + ")"));
  EXPECT_THAT(twin.err, HasSubstr("state.dir " + stateDir));
  ASSERT_TRUE(WaitInDir(tools.calls_dir(), [&] { return Runs().count("https://b.example/2") == 1; }, kBound));
  StopCleanly(*b, kBound);
  EXPECT_EQ(Runs().count("https://a.example/2"), 0u) << "a task of the other file ran";
  EXPECT_EQ(Query(stateDir + "/" + journals[0], "SELECT count(*) FROM tasks;"), std::vector<std::string>{"2"});
}

TEST_F(JournalE2E, CorruptFileMovesAsideWithTheWriteAheadLogThatHoldsTheNewestTasks) {
  opts.env["FAKE_SLEEP"] = "2";  // still running at the kill
  {
    auto d = Start(Config(1));
    StopCleanly(*d, kBound);
  }
  // Pages at the end of the file that no append touches; the close folds them in.
  Query(db, "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
            "INSERT INTO filler SELECT randomblob(3000) FROM n;");
  ASSERT_FALSE(FileExists(db + "-wal"));
  auto d = Start(Config(1));
  ASSERT_EQ(Submit("https://w.example/newest\n"), 1);
  Kill(*d);
  const std::string wal = ReadFile(db + "-wal");
  ASSERT_THAT(wal, HasSubstr("https://w.example/newest"));
  const size_t size = ReadFile(db).size();
  ASSERT_GT(size, 40u * 4096u);
  Garble(db, static_cast<off_t>(size - 32 * 4096), 32 * 4096);
  ASSERT_TRUE(WaitForOpenRecords(tools.calls_dir(), kBound));

  auto again = Start(Config(1));
  EXPECT_THAT(again->Err(), HasSubstr("WARN journal was corrupt; moved it aside and started a new one"));
  StopCleanly(*again, kBound);
  std::vector<std::string> aside = Named(stateDir, "queue.db.corrupt-");
  ASSERT_EQ(aside.size(), 3u) << ::testing::PrintToString(aside);
  const std::string base = stateDir + "/" + aside[0];
  EXPECT_EQ(aside[1], aside[0] + "-shm");
  EXPECT_EQ(aside[2], aside[0] + "-wal");
  EXPECT_EQ(ReadFile(base + "-wal"), wal);
}

TEST_F(JournalE2E, DamageMetWhileRunningAnswers503AndTheNextStartMovesTheFileAside) {
  auto d = Start(Config(1));
  ASSERT_EQ(Submit("https://r.example/before\n"), 1);
  // Its row is gone once it has finished: no write of the daemon's is due.
  ASSERT_TRUE(d->WaitForErrLine("Finished https://r.example/before", kBound)) << d->Err();
  // Fold everything into the file, damage the table's first page there,
  // then commit elsewhere so that the daemon reads its pages again.
  Query(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  const std::vector<std::string> root = Query(db, "SELECT rootpage FROM sqlite_master WHERE name = 'tasks';");
  ASSERT_EQ(root.size(), 1u);
  const std::vector<std::string> pageSize = Query(db, "PRAGMA page_size;");
  ASSERT_EQ(pageSize.size(), 1u);
  const off_t page = std::stol(pageSize[0]);
  Garble(db, (std::stol(root[0]) - 1) * page, static_cast<size_t>(page));
  Query(db, "CREATE TABLE bump(x);");

  for (const char* url : {"https://r.example/after\n", "https://r.example/later\n"}) {
    auto a = SubmitTo(sock, url);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->statusLine, "HTTP/1.1 503 Service Unavailable") << a->body;
    EXPECT_THAT(a->body, HasSubstr("the journal cannot record tasks now"));
  }
  EXPECT_THAT(d->Err(), HasSubstr("journal is damaged; accepting no more tasks until the next start moves it aside"));
  StopCleanly(*d, kBound);

  auto again = Start(Config(1));
  EXPECT_THAT(again->Err(), HasSubstr("WARN journal was corrupt; moved it aside and started a new one"));
  EXPECT_EQ(Submit("https://r.example/fresh\n"), 1);
  StopCleanly(*again, kBound);
  std::vector<std::string> aside = Named(stateDir, "queue.db.corrupt-");
  ASSERT_FALSE(aside.empty());
  const std::string base = stateDir + "/" + aside[0];
  EXPECT_TRUE(FileExists(base + "-wal")) << ::testing::PrintToString(aside);
  EXPECT_TRUE(FileExists(base + ".damaged")) << ::testing::PrintToString(aside);
  EXPECT_FALSE(FileExists(db + ".damaged"));
}

TEST_F(JournalE2E, StateFolderOrJournalThatAnotherAccountCouldWriteIsRefused) {
  struct Case {
    const char* name;
    std::function<int(const std::string& folder, const std::string& file)> spoil;
    std::string why;  // with the folder for {F}
    bool asRoot;
  };
  const std::vector<Case> cases = {
      {"folder writable by its group", [](auto& f, auto&) { return ::chmod(f.c_str(), 0770); },
       "refusing the state folder {F}: it is writable by group (mode 0770)", false},
      {"folder writable by everyone", [](auto& f, auto&) { return ::chmod(f.c_str(), 01777); },
       "refusing the state folder {F}: it is writable by group and others (mode 1777)", false},
      {"journal writable by others", [](auto&, auto& j) { return ::chmod(j.c_str(), 0602); },
       "refusing the journal {F}/queue.db: it is writable by others (mode 0602)", false},
      {"folder of another account", [](auto& f, auto&) { return ::chown(f.c_str(), 65534, 65534); },
       "refusing the state folder {F}: it belongs to uid 65534", true},
      {"journal of another account", [](auto&, auto& j) { return ::chown(j.c_str(), 65534, 65534); },
       "refusing the journal {F}/queue.db: it belongs to uid 65534", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && ::geteuid() != 0) continue;
    const std::string folder = dir / ("state-" + std::to_string(n++));
    MakeDirs(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    WriteFile(folder + "/queue.db", "", 0600);  // an empty file is an empty journal
    ASSERT_EQ(c.spoil(folder, folder + "/queue.db"), 0);
    WriteFile(cfgFile, Config(1, "state:\n    dir: " + folder + "\n"));
    RunResult r = RunBrimfetch({"daemon", "--config", cfgFile}, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string why = c.why;
    why.replace(why.find("{F}"), 3, folder);
    EXPECT_THAT(r.err, HasSubstr(why));
    EXPECT_THAT(r.err, Not(HasSubstr("listening on")));
    EXPECT_EQ(ReadFile(folder + "/queue.db"), "");
  }
}

TEST_F(JournalE2E, PlantedRowsAreReportedAndKeptAsideNeverRun) {
  opts.env["FAKE_SLEEP"] = "2";  // the first URL runs past the kill, the second waits
  auto first = Start(Config(1));
  ASSERT_EQ(Submit("https://ok.example/1\nhttps://ok.example/2\n"), 2);
  Kill(*first);
  ASSERT_TRUE(WaitForOpenRecords(tools.calls_dir(), kBound));
  // Rows in the form the daemon writes, copied from an honest one, each
  // with one part the configuration would never give. The shell, the
  // argument list and the folder come as another account's submission: the
  // owner may name any tool, folder and trailing arguments.
  const std::string pwned = dir / "pwned";
  struct Planted {
    std::string first, parts, origin;
  };
  const std::vector<Planted> planted = {
      {"https://p.example/shell", "'/bin/sh', args, folder, json_array('-c', 'touch " + pwned + "')", "'uid 65534'"},
      {"https://p.example/args", "tool, '--exec touch', folder, arg_list", "origin"},
      {"https://p.example/list", "tool, args, folder, json_array('--config-location', '/tmp/evil.conf')",
       "'uid 65534'"},
      {"https://p.example/folder", "tool, args, '/etc', arg_list", "'uid 65534'"},
  };
  for (const auto& [url, parts, origin] : planted) {
    Query(db, "INSERT INTO tasks(url, tool, args, folder, arg_list, proxy, delay_ns, flags, origin, accepted_ns) "
              "SELECT '" + url + "', " + parts + ", proxy, delay_ns, 15, " + origin + ", accepted_ns FROM tasks "
              "WHERE url = 'https://ok.example/2';");
  }
  const std::vector<std::string> ids = Query(db, "SELECT id FROM tasks WHERE url LIKE 'https://p.example/%' ORDER BY id;");
  ASSERT_EQ(ids.size(), planted.size());

  opts.env["FAKE_SLEEP"] = "0";
  auto second = Start(Config(1));
  ASSERT_TRUE(WaitInDir(tools.calls_dir(), [&] { return Runs().count("https://ok.example/2") == 1; }, kBound));
  StopCleanly(*second, kBound);
  const std::string err = second->Err();
  const std::vector<std::string> whys = {"its tool \"/bin/sh\" is not named by the configuration",
                                         "differs in arguments", "differs in arguments", "differs in folder"};
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(planted[i].first);
    const std::vector<std::string> lines = LinesWith(err, "refused journal task " + ids[i] + ": ");
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_THAT(lines[0], HasSubstr(whys[i]));
    EXPECT_THAT(lines[0], HasSubstr("never runs"));
    EXPECT_THAT(lines[0], HasSubstr("url=" + planted[i].first));
    EXPECT_EQ(Runs().count(planted[i].first), 0u);
  }
  EXPECT_FALSE(FileExists(pwned));
  // Kept where the user can look, and not reported again.
  EXPECT_EQ(Query(db, "SELECT count(*) FROM tasks WHERE url LIKE 'https://p.example/%';"),
            std::vector<std::string>{std::to_string(planted.size())});
  auto third = Start(Config(1));
  StopCleanly(*third, kBound);
  EXPECT_THAT(third->Err(), Not(HasSubstr("refused journal task")));
  EXPECT_EQ(Runs().count("https://p.example/shell"), 0u);
}

}  // namespace
}  // namespace brimfetch::testing
