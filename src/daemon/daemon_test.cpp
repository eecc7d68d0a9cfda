#include "daemon/daemon.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/log.h"
#include "daemon/internal.h"
#include "process/test_recorder.h"
#include "journal/sqlite/sqlite_journal.h"
#include "process/intake.h"

namespace brimfetch::daemon {

class DaemonPeer {
 public:
  // Swaps the pool as a reload does and hands back the one it replaced,
  // which drains in the background.
  static std::shared_ptr<Pool> SwapPool(Daemon& d) {
    std::shared_ptr<Pool> old = d.currentPool();
    d.swapPool(*d.currentConfig());
    return old;
  }
  // A reload as the timer's thread runs it, on the caller's thread.
  static void Reload(Daemon& d) { d.reload(); }
  static std::shared_ptr<Pool> CurrentPool(const Daemon& d) { return d.currentPool(); }
};

namespace {

using namespace std::chrono_literals;
using process::testsupport::Event;
using process::testsupport::kBound;
using process::testsupport::MakeTask;
using process::testsupport::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One task handed in as a submission of its own; true when it was queued.
bool Submit(Daemon& d, process::Task task) {
  std::vector<process::Task> one;
  one.push_back(std::move(task));
  common::Result<int64_t> accepted = d.accept(std::move(one), "daemon");
  return accepted && *accepted == 1;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimfetch-daemon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.Workers.Num = 1;  // one worker runs the tasks in queue order
    cfg_.Tools.Default = "fake-tool";
    cfg_.Output.Folder = dir_;
    cfg_.Socket.Path = dir_ + "/brimfetch.sock";
  }

  void TearDown() override {
    if (run_.valid()) Stop();
    std::filesystem::remove_all(dir_);
  }

  // Runs the daemon on a thread of its own and returns once it waits for its signal.
  void Start() {
    Seams seams;
    seams.execute = execute_ ? execute_ : rec_.Fn();
    seams.running = [this] { running_.Set(); };
    seams.offering = offering_;
    seams.watch = watch_;
    seams.drained = drained_;
    d_ = NewDaemon(std::make_shared<const config::Config>(cfg_), paths_, std::move(seams));
    run_ = std::async(std::launch::async, [this] { return d_->Run(stop_.get_token()); });
    ASSERT_TRUE(running_.Wait());
  }

  // Stops the daemon and waits, with the bound, for Run to return.
  common::Status Stop() {
    stop_.request_stop();
    EXPECT_EQ(run_.wait_for(kBound), std::future_status::ready);
    return run_.get();
  }

  // Loads `yaml` as the configuration file, as the daemon command does, and
  // starts the daemon on it. Reloads read the same file.
  void StartFromFile(const std::string& yaml) {
    paths_ = config::ResolveConfigPaths(WriteFile("config.yaml", yaml), common::Env{});
    common::log::Capture quiet;
    common::Result<config::Config> loaded = config::LoadConfig(paths_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    cfg_ = std::move(*loaded);
    Start();
  }

  // A configuration with the given worker count, tools section and jobs.
  std::string Yaml(int workers, const std::string& tools, const std::string& jobs = "") const {
    return "worker:\n    num: " + std::to_string(workers) + "\n" +
           "socket:\n    path: " + dir_ + "/brimfetch.sock\n" +
           "tools:\n" + tools + (jobs.empty() ? "" : "jobs:\n" + jobs);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  config::Config cfg_;
  config::ConfigPaths paths_;  // none: no file to watch or reload
  Recorder rec_;
  ExecuteFn execute_;  // none: rec_'s
  Event running_;
  std::function<void()> offering_;
  // Tests that reload by hand keep the watcher out: its own reload, 300 ms
  // after a save, would land in the middle of theirs on a slow machine.
  bool watch_ = false;
  std::function<void()> drained_;
  std::stop_source stop_;
  std::unique_ptr<Daemon> d_;
  std::future<common::Status> run_;
};

TEST_F(DaemonTest, StopDrainsEveryQueuedTaskBeforeRunReturns) {
  rec_.Hold("u0");
  Start();
  ASSERT_TRUE(Submit(*d_, MakeTask("u0", "tool")));
  ASSERT_TRUE(rec_.WaitStarted("u0"));
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(Submit(*d_, MakeTask("u" + std::to_string(i), "tool", 10ms)));
  WriteFile("brimfetch.sock", "");  // stands in for the socket file

  stop_.request_stop();
  EXPECT_NE(run_.wait_for(0s), std::future_status::ready);
  rec_.Open("u0");
  ASSERT_EQ(run_.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());

  EXPECT_THAT(rec_.Urls(), ElementsAre("u0", "u1", "u2", "u3", "u4"));
  // The downloads are told to stop only after the queue has drained.
  for (const auto& call : rec_.Calls()) EXPECT_FALSE(call.stopped) << call.task.URL;
  EXPECT_FALSE(std::filesystem::exists(cfg_.Socket.Path));

  common::log::Capture log;
  EXPECT_FALSE(Submit(*d_, MakeTask("late", "tool")));
  EXPECT_THAT(log.Text(),
              HasSubstr("WARN dropped task during shutdown: task sent to a closed queue"));
  EXPECT_EQ(rec_.Urls().size(), 5u);
}

// What a journal folder holds once no daemon has it open.
std::vector<journal::Entry> Unfinished(const std::string& dir) {
  auto j = journal::OpenSqliteJournal(dir);
  EXPECT_TRUE(j.has_value()) << j.error().Text();
  if (!j) return {};
  return (*j)->ListUnfinished(0, INT64_MAX, 10000).value();
}

TEST_F(DaemonTest, StartResumesUnfinishedTasksOldestFirstAndGivesUpAfterThreeStarts) {
  cfg_.State.Dir = dir_ + "/state";
  {
    auto j = journal::OpenSqliteJournal(cfg_.State.Dir);
    ASSERT_TRUE(j.has_value()) << j.error().Text();
    // As a submission made them: a resume runs only what the configuration gives.
    const std::vector<std::string> urls = {"https://r.example/old", "https://r.example/poison",
                                           "https://r.example/was-running", "https://r.example/young"};
    process::Request submission;
    submission.Folder = cfg_.Output.Folder;
    std::vector<process::Task> batch = process::TakeIn(cfg_, submission, urls).tasks;
    ASSERT_EQ(batch.size(), urls.size());
    std::vector<journal::TaskId> ids = (*j)->Append(batch, "uid 1").value();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*j)->MarkStarted(ids[1]));
    ASSERT_TRUE((*j)->MarkStarted(ids[2]));
  }
  common::log::Capture log;
  Start();
  ASSERT_TRUE(rec_.WaitStarted("https://r.example/young"));
  ASSERT_TRUE(Stop().has_value());

  EXPECT_THAT(rec_.Urls(),
              ElementsAre("https://r.example/old", "https://r.example/was-running", "https://r.example/young"));
  EXPECT_THAT(log.Text(), HasSubstr("INFO resuming 3 task(s) left unfinished by a previous run"));
  EXPECT_THAT(log.Text(), HasSubstr("url=https://r.example/poison"));
  EXPECT_THAT(log.Text(), HasSubstr("attempts=3"));
  // Finished tasks left; the failed one stays but is not offered again.
  d_.reset();
  EXPECT_TRUE(Unfinished(cfg_.State.Dir).empty());
  common::log::Capture again;
  stop_ = std::stop_source();
  Start();
  ASSERT_TRUE(Stop().has_value());
  EXPECT_EQ(rec_.Urls().size(), 3u);
  EXPECT_THAT(again.Text(), Not(HasSubstr("resuming")));
  EXPECT_THAT(again.Text(), Not(HasSubstr("poison")));
}

TEST_F(DaemonTest, JournalKeepsAcceptedTasksUntilTheirToolEndsAcrossPoolSwaps) {
  cfg_.State.Dir = dir_ + "/state";
  rec_.Hold("a");
  Start();
  std::vector<process::Task> batch = {MakeTask("a", "tool"), MakeTask("b", "tool"), MakeTask("c", "tool")};
  EXPECT_EQ(d_->accept(batch, "uid 7").value_or(-1), 3);
  ASSERT_TRUE(rec_.WaitStarted("a"));
  // b and c wait in the replaced pool, which drains them with its own worker.
  std::shared_ptr<Pool> old = DaemonPeer::SwapPool(*d_);
  EXPECT_TRUE(Submit(*d_, MakeTask("d", "tool")));
  rec_.Open("a");
  old->Shutdown();
  ASSERT_TRUE(Stop().has_value());
  std::vector<std::string> urls = rec_.Urls();
  std::sort(urls.begin(), urls.end());
  EXPECT_THAT(urls, ElementsAre("a", "b", "c", "d"));
  d_.reset();
  EXPECT_TRUE(Unfinished(cfg_.State.Dir).empty());
}

TEST_F(DaemonTest, TasksRefusedByAStoppedDaemonStayInTheJournal) {
  cfg_.State.Dir = dir_ + "/state";
  Start();
  ASSERT_TRUE(Stop().has_value());
  common::log::Capture log;
  std::vector<process::Task> late = {MakeTask("late1", "tool"), MakeTask("late2", "tool")};
  EXPECT_EQ(d_->accept(late, "uid 7").value_or(-1), 0);
  EXPECT_THAT(log.Text(), Not(HasSubstr("dropped task")));
  d_.reset();  // closes the journal
  std::vector<journal::Entry> left = Unfinished(cfg_.State.Dir);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].task.URL, "late1");
  EXPECT_EQ(left[0].origin, "uid 7");
}

TEST_F(DaemonTest, UnopenableJournalStopsTheStart) {
  WriteFile("not-a-folder", "x");
  cfg_.State.Dir = dir_ + "/not-a-folder/state";
  d_ = NewDaemon(std::make_shared<const config::Config>(cfg_), paths_, Seams{});
  common::Status st = d_->Run(stop_.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr("cannot open the journal " + cfg_.State.Dir + "/queue.db"));
}

// The command opens the daemon before running it: what cannot be built is
// told by Open, before anything starts, and nothing is accepted.
TEST_F(DaemonTest, OpenTellsWhatCannotBeBuiltBeforeAnythingRuns) {
  WriteFile("not-a-folder", "x");
  cfg_.State.Dir = dir_ + "/not-a-folder/state";
  d_ = NewDaemon(std::make_shared<const config::Config>(cfg_), paths_, Seams{});
  common::Status opened = d_->Open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Text(), HasSubstr("cannot open the journal " + cfg_.State.Dir + "/queue.db"));
  EXPECT_FALSE(d_->accept({MakeTask("https://a.example/1", "tool")}, "test").has_value());
}

TEST_F(DaemonTest, EnqueueJobQueuesValidUrlsInOrderAndLogsEachInvalidOne) {
  Start();
  config::Job job;
  job.Input.File = WriteFile("urls.txt",
                             "https://a.example/1\n"
                             "example.com/no-scheme\n"
                             "\n"
                             "  https://b.example/2  \n"
                             "not a url\n"
                             "https://c.example/3\n");
  common::log::Capture log;
  d_->enqueueJob(job);
  ASSERT_TRUE(Stop().has_value());

  EXPECT_THAT(rec_.Urls(), ElementsAre("https://a.example/1", "https://b.example/2", "https://c.example/3"));
  for (const auto& call : rec_.Calls()) EXPECT_EQ(call.task.Tool, "fake-tool");
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("ERRO invalid URL provided: example.com/no-scheme"));
  EXPECT_THAT(text, HasSubstr("ERRO invalid URL provided: not a url"));
}

TEST_F(DaemonTest, EnqueueJobWithoutUsableInputQueuesNothing) {
  Start();
  config::Job missing;
  missing.Input.File = dir_ + "/missing.txt";
  config::Job empty;

  common::log::Capture log;
  d_->enqueueJob(missing);
  const std::string afterMissing = log.Text();
  d_->enqueueJob(empty);
  const std::string afterEmpty = log.Text();
  ASSERT_TRUE(Stop().has_value());

  EXPECT_THAT(afterMissing, HasSubstr("ERRO error reading job input: "));
  EXPECT_THAT(afterMissing, HasSubstr("missing.txt"));
  EXPECT_EQ(afterEmpty, afterMissing) << "a job with no input logs nothing";
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(DaemonTest, TaskRefusedByAReplacedPoolGoesToTheCurrentPool) {
  // Between submit's read of the pool and its offer, a reload replaces the
  // pool and the old one is drained and closed.
  std::shared_ptr<Pool> old;
  bool swapped = false;
  offering_ = [&] {
    if (std::exchange(swapped, true)) return;
    old = DaemonPeer::SwapPool(*d_);
    old->Shutdown();
  };
  Start();
  common::log::Capture log;
  EXPECT_TRUE(Submit(*d_, MakeTask("late", "tool")));
  EXPECT_TRUE(swapped);
  EXPECT_THAT(log.Text(), Not(HasSubstr("dropped task")));
  ASSERT_TRUE(Stop().has_value());
  EXPECT_THAT(rec_.Urls(), ElementsAre("late"));
}

// Every edit is published; only a change of the worker count or of the
// per-tool caps replaces the pool.
TEST_F(DaemonTest, ReloadPublishesEveryEditAndSwapsThePoolOnlyForWorkersOrCaps) {
  const std::string map = "    default: fake-tool\n"
                          "    map:\n"
                          "        - domain: a.example\n          tool: capped\n          args: -x\n"
                          "          max_concurrent: 2\n"
                          "        - domain: b.example\n          tool: other\n";
  const std::string job = "    - interval: 1h\n      input:\n          url: https://a.example/1\n";
  const std::string base = Yaml(2, map, job);
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    std::string what;
    std::string yaml;
    bool swaps;
  };
  const std::vector<Case> cases = {
      {"jobs", edit("interval: 1h", "interval: 2h"), false},
      {"worker count", Yaml(3, map, job), true},
      {"cap raised", edit("max_concurrent: 2", "max_concurrent: 3"), true},
      {"another capped tool", edit("tool: other\n", "tool: other\n          max_concurrent: 1\n"), true},
      {"cap of 0 added", edit("tool: other\n", "tool: other\n          max_concurrent: 0\n"), false},
      {"args", edit("args: -x", "args: -y"), false},
      {"domain", edit("domain: a.example", "domain: c.example"), false},
      {"proxy", edit("tool: other\n", "tool: other\n          proxy: \"off\"\n"), false},
      {"default tool", edit("default: fake-tool", "default: other"), false},
      {"a site's rate", edit("tool: other\n", "tool: other\n          rate: \"1/1s\"\n"), true},
      {"a site's cap", edit("tool: other\n", "tool: other\n          max_per_site: 1\n"), true},
      {"a site's rate scope", edit("tool: other\n", "tool: other\n          rate_scope: daemon\n"), true},
      {"a time limit", edit("tool: other\n", "tool: other\n          timeout: 1h\n"), false},
      {"order of the mappings",
       Yaml(2,
            "    default: fake-tool\n"
            "    map:\n"
            "        - domain: b.example\n          tool: other\n"
            "        - domain: a.example\n          tool: capped\n          args: -x\n"
            "          max_concurrent: 2\n",
            job),
       false},
  };
  StartFromFile(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("config.yaml", base);
    DaemonPeer::Reload(*d_);
    const auto cfgBefore = d_->currentConfig();
    const auto poolBefore = DaemonPeer::CurrentPool(*d_);

    common::log::Capture log;
    WriteFile("config.yaml", c.yaml);
    DaemonPeer::Reload(*d_);
    EXPECT_THAT(log.Text(), HasSubstr("INFO loaded config.yaml"));
    EXPECT_THAT(log.Text(), HasSubstr("INFO reloaded config.yaml"));
    EXPECT_NE(d_->currentConfig(), cfgBefore);
    EXPECT_EQ(DaemonPeer::CurrentPool(*d_) != poolBefore, c.swaps);
  }
}

// The replaced pool runs what it holds to the end while the new one serves.
TEST_F(DaemonTest, SwappedPoolDrainsItsQueueBesideTheNewOne) {
  const std::string tools = "    default: fake-tool\n";
  StartFromFile(Yaml(1, tools));
  rec_.Hold("old-running");
  ASSERT_TRUE(Submit(*d_, MakeTask("old-running", "fake-tool")));
  ASSERT_TRUE(rec_.WaitStarted("old-running"));
  ASSERT_TRUE(Submit(*d_, MakeTask("old-queued", "fake-tool")));

  WriteFile("config.yaml", Yaml(2, tools));
  DaemonPeer::Reload(*d_);
  ASSERT_TRUE(Submit(*d_, MakeTask("new", "fake-tool")));
  // The old pool's only worker is still held: a new worker runs it.
  EXPECT_TRUE(rec_.WaitStarted("new"));
  EXPECT_FALSE(rec_.CallFor("old-queued").has_value());

  rec_.Open("old-running");
  EXPECT_TRUE(rec_.WaitStarted("old-queued"));
  ASSERT_TRUE(Stop().has_value());
  EXPECT_THAT(rec_.Urls(), ::testing::UnorderedElementsAre("old-running", "old-queued", "new"));
  for (const auto& call : rec_.Calls()) EXPECT_FALSE(call.stopped) << call.task.URL;
}

// A stop drains the pools that reloads replaced as it drains the current
// one: tasks they accepted run before the downloads are told to stop.
TEST_F(DaemonTest, StopDrainsReplacedPoolsBeforeTheToolsAreStopped) {
  const std::string tools = "    default: fake-tool\n";
  Event drained;
  drained_ = [&drained] { drained.Set(); };
  StartFromFile(Yaml(1, tools));
  rec_.Hold("old-running");
  ASSERT_TRUE(Submit(*d_, MakeTask("old-running", "fake-tool")));
  ASSERT_TRUE(rec_.WaitStarted("old-running"));
  ASSERT_TRUE(Submit(*d_, MakeTask("old-queued", "fake-tool")));
  WriteFile("config.yaml", Yaml(2, tools));
  DaemonPeer::Reload(*d_);

  stop_.request_stop();
  ASSERT_TRUE(drained.Wait());
  rec_.Open("old-running");
  ASSERT_EQ(run_.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());
  EXPECT_THAT(rec_.Urls(), ElementsAre("old-running", "old-queued"));
  for (const auto& call : rec_.Calls()) EXPECT_FALSE(call.stopped) << call.task.URL;
}

// A file that fails to load changes nothing and leaves the last good digest,
// so restoring exactly that content is no change at all.
TEST_F(DaemonTest, FailedReloadKeepsEverythingAndRestoringTheLastGoodFileIsNoChange) {
  const std::string good = Yaml(1, "    default: fake-tool\n");
  StartFromFile(good);
  const auto cfg = d_->currentConfig();
  const auto pool = DaemonPeer::CurrentPool(*d_);
  struct Case {
    std::string what;
    std::string yaml;
    std::string logged;
  } cases[] = {
      {"syntax error", "worker: [\n", "ERRO failed to reload config: "},
      {"no document", "", "ERRO failed to reload config: EOF\n"},
      {"comments only", "# nothing\n\n", "ERRO failed to reload config: EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::log::Capture log;
    WriteFile("config.yaml", c.yaml);
    DaemonPeer::Reload(*d_);
    EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    EXPECT_THAT(log.Text(), Not(HasSubstr("reloaded")));
    EXPECT_EQ(d_->currentConfig(), cfg);
    EXPECT_EQ(DaemonPeer::CurrentPool(*d_), pool);
  }
  common::log::Capture log;
  WriteFile("config.yaml", good);
  DaemonPeer::Reload(*d_);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(d_->currentConfig(), cfg);
}

TEST_F(DaemonTest, ReloadDoesNothingOnceTheDaemonHasStopped) {
  StartFromFile(Yaml(1, "    default: fake-tool\n"));
  ASSERT_TRUE(Stop().has_value());
  const auto cfg = d_->currentConfig();
  const auto pool = DaemonPeer::CurrentPool(*d_);
  common::log::Capture log;
  WriteFile("config.yaml", Yaml(2, "    default: fake-tool\n"));
  DaemonPeer::Reload(*d_);
  d_->requestReload();
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(d_->currentConfig(), cfg);
  EXPECT_EQ(DaemonPeer::CurrentPool(*d_), pool);
}

// Hundreds of saves of the watched file, many of them swapping the pool,
// plus immediate reloads, while producers keep the queue full at times:
// every accepted task runs exactly once and none is dropped.
TEST_F(DaemonTest, ReloadStormLosesNoAcceptedTask) {
  std::mutex mu;
  std::condition_variable ran;
  std::unordered_map<std::string, int> runs;
  size_t total = 0;
  execute_ = [&](const std::stop_token& token, const process::Task& task) -> common::Status {
    // A millisecond of work: one worker falls behind the producers, four keep up.
    common::SleepFor(1ms, token);
    std::lock_guard lock(mu);
    ++runs[task.URL];
    ++total;
    ran.notify_all();
    return {};
  };
  auto yaml = [&](int save) {
    return Yaml(1 + save % 4, "    default: fake-tool\n    map:\n        - domain: x.example\n"
                              "          tool: capped\n          max_concurrent: " + std::to_string(1 + save % 3) + "\n");
  };
  watch_ = true;
  StartFromFile(yaml(0));
  common::log::Capture log;
  std::atomic<bool> storming{true};
  std::atomic<size_t> accepted{0};
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; storming.load(); ++i) {
        const std::string tool = i % 2 == 0 ? "capped" : "fake-tool";
        if (Submit(*d_, MakeTask("p" + std::to_string(p) + "-" + std::to_string(i), tool))) ++accepted;
        // Paces the stream at about 2,000 tasks a second in all.
        if (i % 4 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Mostly quick saves that the timer folds together, with pauses long
  // enough for it to expire and immediate reloads in between.
  for (int save = 1; save <= 250; ++save) {
    if (save % 3 == 0) {
      WriteFile("config.yaml", yaml(save));  // in place: a reload may catch it half written
    } else {
      std::filesystem::rename(WriteFile("config.yaml.tmp", yaml(save)), dir_ + "/config.yaml");
    }
    if (save % 7 == 0) d_->requestReload();
    std::this_thread::sleep_for(save % 12 == 0 ? 350ms : 15ms);
  }
  storming = false;
  producers.clear();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(ran.wait_for(lock, kBound, [&] { return total >= accepted.load(); }));
  }
  ASSERT_TRUE(Stop().has_value());

  std::lock_guard lock(mu);
  EXPECT_EQ(total, accepted.load());
  for (const auto& [url, n] : runs) EXPECT_EQ(n, 1) << url;
  const std::string text = log.Text();
  size_t reloads = 0;
  for (size_t at = text.find("INFO reloaded config.yaml"); at != std::string::npos;
       at = text.find("INFO reloaded config.yaml", at + 1)) {
    ++reloads;
  }
  EXPECT_GT(reloads, 10u);
  EXPECT_THAT(text, Not(HasSubstr("dropped task")));
}

TEST(ConfigHashTest, DigestOfTheFileBytesOrEmpty) {
  char tmpl[] = "/tmp/brimfetch-hash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/abc") << "abc";
  std::ofstream(dir + "/empty");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir + "/abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {dir + "/empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {dir + "/missing", ""},
      {dir, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(configHash(c.path), c.want) << c.path;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimfetch::daemon
