#include "process/pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/mutex.h"
#include "process/test_recorder.h"

namespace brimfetch::process {
namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::Clock;
using testsupport::Event;
using testsupport::kBound;
using testsupport::MakeTask;
using testsupport::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

config::ToolMapping Mapping(std::string tool, int64_t cap, std::string domain = "example.com") {
  config::ToolMapping m;
  m.Domain = std::move(domain);
  m.Tool = std::move(tool);
  m.MaxConcurrent = cap;
  return m;
}

TEST(ToolCapsTest, Table) {
  struct Case {
    const char* name;
    std::vector<config::ToolMapping> map;
    std::string defaultTool;
    std::map<std::string, int64_t> want;
  };
  const std::vector<Case> cases = {
      {"largest cap of several mappings wins",
       {Mapping("yt-dlp", 2, "a.com"), Mapping("yt-dlp", 0, "b.com"), Mapping("yt-dlp", 5, "c.com")},
       "",
       {{"yt-dlp", 5}}},
      {"a smaller cap after a larger one does not lower it",
       {Mapping("yt-dlp", 5), Mapping("yt-dlp", 2)},
       "",
       {{"yt-dlp", 5}}},
      {"zero and negative caps leave the tool uncapped",
       {Mapping("yt-dlp", 0), Mapping("yt-dlp", -3)},
       "",
       {}},
      {"empty tool adds nothing", {Mapping("", 4)}, "", {}},
      {"default tool is uncapped unless a mapping caps it", {Mapping("spot-dl", 1)}, "yt-dlp",
       {{"spot-dl", 1}}},
      {"tool names are exact: spot-dl and spotdl are separate, case counts",
       {Mapping("spot-dl", 1), Mapping("spotdl", 3), Mapping("Spot-DL", 2)},
       "",
       {{"Spot-DL", 2}, {"spot-dl", 1}, {"spotdl", 3}}},
  };
  for (const Case& c : cases) {
    config::ToolsConfig tools;
    tools.Default = c.defaultTool;
    tools.Map = c.map;
    EXPECT_EQ(toolCaps(tools), c.want) << c.name;
  }
}

config::Config PoolConfig(int64_t workers, std::vector<config::ToolMapping> map = {}) {
  config::Config cfg;
  cfg.Workers.Num = workers;
  cfg.Tools.Map = std::move(map);
  return cfg;
}

// A pool that must start; the test fails at once otherwise.
std::unique_ptr<Pool> MustPool(std::stop_token signal, const config::Config& cfg, ExecuteFn execute = {}) {
  common::Result<std::unique_ptr<Pool>> pool = NewPool(std::move(signal), cfg, std::move(execute));
  EXPECT_TRUE(pool.has_value()) << pool.error().Text();
  return pool ? std::move(*pool) : nullptr;
}

// True when the pool queued the task.
bool Enqueue(Pool& pool, const process::Task& task) { return pool.Offer(task) == Pool::EnqueueResult::kQueued; }

// Runs Shutdown on another thread and waits for it with the bound. When it
// does not return, the pool signal is fired so that the test can still end.
// `left` receives what Shutdown handed back.
bool ShutdownWithin(Pool& pool, std::stop_source& signal, std::vector<Task>* left = nullptr) {
  auto done = std::async(std::launch::async, [&] { return pool.Shutdown(); });
  if (done.wait_for(kBound) == std::future_status::ready) {
    std::vector<Task> back = done.get();
    if (left != nullptr) *left = std::move(back);
    return true;
  }
  signal.request_stop();
  return false;
}

TEST(PoolTest, SlotIsHeldThroughDelayAndExecuteErrorIsLogged) {
  common::log::Capture log;
  Recorder rec;
  rec.FailOn("a");
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(2, {Mapping("t", 1)}), rec.Fn());

  ASSERT_TRUE(Enqueue(*pool, MakeTask("a", "t", 1s)));
  ASSERT_TRUE(rec.WaitStarted("a"));
  // The second worker is free, so only the slot can keep "b" waiting.
  ASSERT_TRUE(Enqueue(*pool, MakeTask("b", "t")));
  pool->Shutdown();

  ASSERT_THAT(rec.Urls(), ElementsAre("a", "b"));
  const std::vector<Call> calls = rec.Calls();
  // "a" ended before its delay began; the steady clock cannot run backwards,
  // so this lower bound holds however slow the machine is.
  EXPECT_GE(calls[1].start, *calls[0].end + 1s);
  EXPECT_THAT(log.Text(), HasSubstr("ERRO boom a"));
}

TEST(PoolTest, ZeroOrNegativeDelayReleasesAtOnce) {
  Recorder rec;
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(1, {Mapping("t", 1)}), rec.Fn());
  ASSERT_TRUE(Enqueue(*pool, MakeTask("zero", "t", 0s)));
  ASSERT_TRUE(Enqueue(*pool, MakeTask("negative", "t", -3600s)));
  ASSERT_TRUE(Enqueue(*pool, MakeTask("last", "t")));
  // Were a negative delay waited out as a huge one, this would not return.
  EXPECT_TRUE(ShutdownWithin(*pool, signal));
  EXPECT_THAT(rec.Urls(), ElementsAre("zero", "negative", "last"));
}

TEST(PoolTest, ShutdownRunsEveryQueuedTaskWithItsDelay) {
  Recorder rec;
  rec.Hold("t0");
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(1), rec.Fn());
  constexpr auto kDelay = 20ms;

  ASSERT_TRUE(Enqueue(*pool, MakeTask("t0", "tool")));
  ASSERT_TRUE(rec.WaitStarted("t0"));
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(Enqueue(*pool, MakeTask("t" + std::to_string(i), "tool", kDelay)));

  auto done = std::async(std::launch::async, [&] {
    pool->Shutdown();
    return Clock::now();
  });
  rec.Open("t0");
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  const Clock::time_point returned = done.get();

  const std::vector<Call> calls = rec.Calls();
  ASSERT_EQ(calls.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(calls[i].task.URL, "t" + std::to_string(i));
    EXPECT_FALSE(calls[i].stopped);
  }
  // One worker: each task after a delayed one starts only once that delay is over.
  for (int i = 2; i < 10; ++i) EXPECT_GE(calls[i].start, *calls[i - 1].end + kDelay) << i;
  EXPECT_GE(returned, *calls[9].end + kDelay);
}

TEST(PoolTest, DiscardHandsBackTheQueuedTasksAndLetsTheRunningOneFinish) {
  // Counts what the observer hears, as the daemon's status does.
  struct Counting final : TaskObserver {
    std::atomic<int> queued{0}, unqueued{0}, finished{0};
    void Queued(const Task&) override { ++queued; }
    void Unqueued(const Task&) override { ++unqueued; }
    void Started(const Task&) override {}
    void Finished(const Task&, const TaskResult&) override { ++finished; }
  };
  auto counting = std::make_shared<Counting>();
  Recorder rec;
  rec.Hold("running");
  std::stop_source signal;
  PoolSetup setup;
  setup.stop = signal.get_token();
  setup.workers = 1;
  setup.execute = rec.Fn();
  setup.observer = counting;
  common::Result<std::unique_ptr<Pool>> made = NewPool(config::ToolsConfig{}, std::move(setup));
  ASSERT_TRUE(made) << made.error().Text();
  Pool& pool = **made;

  ASSERT_TRUE(Enqueue(pool, MakeTask("running", "tool")));
  ASSERT_TRUE(rec.WaitStarted("running"));
  for (const char* url : {"q1", "q2", "q3"}) ASSERT_TRUE(Enqueue(pool, MakeTask(url, "tool")));

  std::vector<Task> left = pool.Discard();
  std::vector<std::string> urls;
  for (const Task& t : left) urls.push_back(t.URL);
  EXPECT_THAT(urls, ElementsAre("q1", "q2", "q3"));
  EXPECT_EQ(counting->unqueued.load(), 3);
  // Closed: nothing more comes in, and what runs finishes normally.
  EXPECT_EQ(pool.Offer(MakeTask("late", "tool")), Pool::EnqueueResult::kClosed);
  rec.Open("running");
  EXPECT_TRUE(ShutdownWithin(pool, signal));
  EXPECT_THAT(rec.Urls(), ElementsAre("running"));
  EXPECT_EQ(counting->finished.load(), 1);
  EXPECT_TRUE(pool.Discard().empty());
}

TEST(PoolTest, OfferAfterShutdownIsRefusedAsClosed) {
  common::log::Capture log;
  Recorder rec;
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(2), rec.Fn());
  pool->Shutdown();

  // The warning is left to the caller, which may offer the task elsewhere.
  EXPECT_EQ(pool->Offer(MakeTask("late", "tool")), Pool::EnqueueResult::kClosed);
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(rec.Calls().empty());
}

TEST(PoolTest, WorkerCountAboveTheMaximumIsRefused) {
  std::stop_source signal;
  for (int64_t n : {config::kMaxWorkers + 1, int64_t{10000000000}}) {
    common::Result<std::unique_ptr<Pool>> pool = NewPool(signal.get_token(), PoolConfig(n));
    ASSERT_FALSE(pool.has_value()) << n;
    EXPECT_EQ(pool.error().Text(), "invalid value " + std::to_string(n) +
                                       " for worker.num: at most 1024 workers are supported");
  }
}

TEST(PoolTest, FullQueueBlocksTheProducerUntilAWorkerTakesATask) {
  Recorder rec;
  rec.Hold("first");
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(1), rec.Fn());

  ASSERT_TRUE(Enqueue(*pool, MakeTask("first", "tool")));
  ASSERT_TRUE(rec.WaitStarted("first"));
  // The only worker is held, so these fill the queue exactly.
  for (size_t i = 0; i < Pool::kQueueCapacity; ++i)
    ASSERT_TRUE(Enqueue(*pool, MakeTask("q" + std::to_string(i), "tool")));

  Event entered;
  Event queued;
  Clock::time_point queuedAt;
  bool result = false;
  std::thread producer([&] {
    entered.Set();
    result = Enqueue(*pool, MakeTask("overflow", "tool"));
    queuedAt = Clock::now();
    queued.Set();
  });
  ASSERT_TRUE(entered.Wait());
  EXPECT_FALSE(queued.IsSet());
  rec.Open("first");
  EXPECT_TRUE(queued.Wait());
  producer.join();
  EXPECT_TRUE(result);
  // The worker took "q0" only after "first" had ended, and the producer got
  // its room only then.
  EXPECT_GE(queuedAt, *rec.CallFor("first")->end);

  pool->Shutdown();
  const std::vector<std::string> urls = rec.Urls();
  ASSERT_EQ(urls.size(), Pool::kQueueCapacity + 2);
  EXPECT_EQ(urls[1], "q0");
  EXPECT_EQ(urls.back(), "overflow");
}

// A task waiting for its tool's slot waits in the queue, not in a worker:
// the free worker runs another tool's task meanwhile, and the pool signal
// ends the wait of a producer on the full queue without the waiting task
// ever reaching execute.
TEST(PoolTest, CappedToolHoldsNoWorkerAndTheSignalEndsEveryWait) {
  common::log::Capture log;
  Recorder rec;
  rec.Hold("a");
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(2, {Mapping("t", 1)}), rec.Fn());

  ASSERT_TRUE(Enqueue(*pool, MakeTask("a", "t")));
  ASSERT_TRUE(rec.WaitStarted("a"));
  ASSERT_TRUE(Enqueue(*pool, MakeTask("b", "t")));
  rec.Hold("c");
  ASSERT_TRUE(Enqueue(*pool, MakeTask("c", "u")));
  // "a" still runs and holds the only slot of "t": "c" could start only
  // because "b" holds no worker.
  ASSERT_TRUE(rec.WaitStarted("c"));
  EXPECT_FALSE(rec.CallFor("b").has_value());
  for (size_t i = 0; pool->Offer(MakeTask("f" + std::to_string(i), "t")) == Pool::EnqueueResult::kQueued && !pool->Full();
       ++i) {
  }
  ASSERT_TRUE(pool->Full());
  auto blocked = std::async(std::launch::async, [&] { return Enqueue(*pool, MakeTask("z", "t")); });

  signal.request_stop();
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  rec.Open("a");
  rec.Open("c");
  std::vector<Task> left;
  ASSERT_TRUE(ShutdownWithin(*pool, signal, &left));
  EXPECT_THAT(rec.Urls(), ElementsAre("a", "c"));
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.front().URL, "b") << "handed back in queue order";
  EXPECT_THAT(log.Text(), Not(HasSubstr("dropped task")));
}

// The cluster's rates as a test scripts them: each Take waits for `gate`
// when set, then gives the next of `answers` (the last one repeats).
class ScriptedRates final : public SharedRates {
 public:
  explicit ScriptedRates(std::vector<common::Result<std::chrono::nanoseconds>> answers)
      : answers_(std::move(answers)) {}
  common::Result<std::chrono::nanoseconds> Take(std::string_view site, const config::Rate& rate,
                                                int64_t burst) override {
    if (gate != nullptr) gate->Wait();
    common::MutexLock lock(mu_);
    asked_.push_back(fmt::format("{} every {}ms burst {}", site,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(rate.Interval()).count(), burst));
    answered_.push_back(Clock::now());
    return answers_[std::min(asked_.size(), answers_.size()) - 1];
  }
  std::vector<std::string> Asked() const {
    common::MutexLock lock(mu_);
    return asked_;
  }
  std::vector<Clock::time_point> Answered() const {
    common::MutexLock lock(mu_);
    return answered_;
  }
  Event* gate = nullptr;

 private:
  const std::vector<common::Result<std::chrono::nanoseconds>> answers_;
  mutable common::Mutex mu_;
  std::vector<std::string> asked_ GUARDED_BY(mu_);
  std::vector<Clock::time_point> answered_ GUARDED_BY(mu_);
};

std::unique_ptr<Pool> ClusterPool(std::stop_token signal, Recorder& rec, std::shared_ptr<SharedRates> rates,
                                  const std::string& rate) {
  config::ToolMapping paced = Mapping("t", 0, "paced.example");
  paced.Pacing.Rate = rate;
  common::Result<std::unique_ptr<Pool>> pool =
      NewPool(std::move(signal), PoolConfig(2, {paced}), rec.Fn(), {}, common::Env::FromProcess(), std::move(rates));
  EXPECT_TRUE(pool.has_value()) << pool.error().Text();
  return pool ? std::move(*pool) : nullptr;
}

Task SiteTask(std::string url, std::string site) {
  Task t = MakeTask(std::move(url), "t");
  t.Site = std::move(site);
  return t;
}

// A worker asks the cluster with no lock of the pool held, so other tasks
// start meanwhile; a refusal puts the task back until the cluster's time,
// when it asks again.
TEST(PoolTest, ClusterRateIsAskedOutsideTheLockAndItsRefusalWaitsItsTime) {
  Recorder rec;
  Event gate;
  auto rates = std::make_shared<ScriptedRates>(
      std::vector<common::Result<std::chrono::nanoseconds>>{std::chrono::nanoseconds(50ms), std::chrono::nanoseconds(0)});
  rates->gate = &gate;
  std::stop_source signal;
  std::unique_ptr<Pool> pool = ClusterPool(signal.get_token(), rec, rates, "1/1s");
  ASSERT_TRUE(pool);
  ASSERT_TRUE(Enqueue(*pool, SiteTask("p", "paced.example")));
  ASSERT_TRUE(Enqueue(*pool, SiteTask("free", "free.example")));
  const bool freeStarted = rec.WaitStarted("free");
  gate.Set();
  ASSERT_TRUE(freeStarted) << "a worker asking the cluster held the pool";
  ASSERT_TRUE(rec.WaitStarted("p"));
  ASSERT_TRUE(ShutdownWithin(*pool, signal));
  EXPECT_THAT(rates->Asked(), ElementsAre("paced.example every 1000ms burst 1", "paced.example every 1000ms burst 1"));
  EXPECT_GE(rec.CallFor("p")->start, rates->Answered().at(0) + 50ms);
  EXPECT_THAT(rec.Urls(), ElementsAre("free", "p"));
}

// Unanswered, a start goes by this pool's own bucket: it is not held, and
// the next start of the site waits for the local rate without asking.
TEST(PoolTest, UnansweredClusterRateFallsBackToThePoolsOwnBucket) {
  Recorder rec;
  auto rates = std::make_shared<ScriptedRates>(std::vector<common::Result<std::chrono::nanoseconds>>{
      common::Fail("redis: connection refused", common::ErrorKind::kUnavailable)});
  std::stop_source signal;
  std::unique_ptr<Pool> pool = ClusterPool(signal.get_token(), rec, rates, "1/1h");
  ASSERT_TRUE(pool);
  ASSERT_TRUE(Enqueue(*pool, SiteTask("p1", "paced.example")));
  ASSERT_TRUE(Enqueue(*pool, SiteTask("p2", "paced.example")));
  ASSERT_TRUE(rec.WaitStarted("p1"));
  const GatesView v = pool->Pacing();
  EXPECT_EQ(v.waiting[static_cast<int>(Wait::kRate)], 1);
  ASSERT_EQ(v.rates.size(), 1u);
  EXPECT_STREQ(v.rates[0].scope, "cluster");
  signal.request_stop();
  ASSERT_TRUE(ShutdownWithin(*pool, signal));
  EXPECT_THAT(rec.Urls(), ElementsAre("p1"));
  EXPECT_EQ(rates->Asked().size(), 1u);
}

// Records what an observer hears, by URL.
class EventLog final : public TaskObserver {
 public:
  void Queued(const Task& t) override { add("queued " + t.URL); }
  void Unqueued(const Task& t) override { add("unqueued " + t.URL); }
  void Started(const Task& t) override { add("started " + t.URL); }
  void Finished(const Task& t, const TaskResult&) override { add("finished " + t.URL); }
  std::vector<std::string> Of(const std::string& url) const EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [u, e] : events_)
      if (u == url) out.push_back(e);
    return out;
  }

 private:
  void add(const std::string& event) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    events_.emplace_back(event.substr(event.find(' ') + 1), event.substr(0, event.find(' ')));
  }
  mutable common::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_ GUARDED_BY(mu_);  // (URL, event)
};

// A task waiting for its slot when the signal fires is never started, in
// a quiet pool or not: it is told unqueued when Shutdown hands it back.
TEST(PoolTest, SignalLeavesTasksWaitingForASlotUnstarted) {
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "default");
    common::log::Capture log;
    Recorder rec;
    rec.Hold("a");
    std::stop_source signal;
    auto events = std::make_shared<EventLog>();
    PoolSetup setup;
    setup.stop = signal.get_token();
    setup.kill = signal.get_token();
    setup.workers = 2;
    setup.quietWhenStopped = quiet;
    setup.execute = rec.Fn();
    setup.observer = events;
    config::ToolsConfig tools;
    tools.Map = {Mapping("t", 1)};
    common::Result<std::unique_ptr<Pool>> made = NewPool(tools, std::move(setup));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    Pool& pool = **made;

    ASSERT_TRUE(Enqueue(pool, MakeTask("a", "t")));
    ASSERT_TRUE(rec.WaitStarted("a"));
    ASSERT_TRUE(Enqueue(pool, MakeTask("b", "t")));
    signal.request_stop();
    rec.Open("a");
    std::vector<Task> left;
    ASSERT_TRUE(ShutdownWithin(pool, signal, &left));
    EXPECT_FALSE(rec.CallFor("b").has_value());
    EXPECT_THAT(events->Of("b"), ElementsAre("queued", "unqueued"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].URL, "b");
    EXPECT_THAT(events->Of("a"), ElementsAre("queued", "started", "finished"));
  }
}

TEST(PoolTest, PoolSignalEndsTheDelay) {
  Recorder rec;
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(1, {Mapping("t", 1)}), rec.Fn());
  ASSERT_TRUE(Enqueue(*pool, MakeTask("slow", "t", 3600s)));
  ASSERT_TRUE(rec.WaitStarted("slow"));
  signal.request_stop();
  EXPECT_TRUE(ShutdownWithin(*pool, signal));
}

// Real child processes: a fake tool that records when it starts and ends.
class PoolToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimfetch-pool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/times.log";
    for (const char* tool : {"capped-tool", "free-tool"}) {
      const std::string path = dir_ + "/" + tool;
      std::ofstream script(path);
      script << "#!/bin/sh\n"
             << "echo \"start $1 $(date +%s%N)\" >> '" << log_ << "'\n"
             << "sleep 0.3\n"
             << "echo \"end $1 $(date +%s%N)\" >> '" << log_ << "'\n";
      script.close();
      ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    // No other thread runs yet, so changing the environment is safe here.
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  process::Task ToolTask(std::string url, std::string tool) {
    process::Task t = MakeTask(std::move(url), std::move(tool));
    t.OutputDir = dir_;
    return t;
  }

  struct Span {
    long long start = -1;
    long long end = -1;
  };
  std::map<std::string, Span> ReadSpans() {
    std::map<std::string, Span> spans;
    std::ifstream in(log_);
    std::string kind, url;
    long long ns = 0;
    while (in >> kind >> url >> ns) (kind == "start" ? spans[url].start : spans[url].end) = ns;
    return spans;
  }

  std::string dir_;
  std::string log_;
  std::string oldPath_;
};

TEST_F(PoolToolTest, CappedToolRunsOneAtATimeWhileOthersGoBy) {
  common::log::Capture log;
  std::stop_source signal;
  std::unique_ptr<Pool> pool = MustPool(signal.get_token(), PoolConfig(3, {Mapping("capped-tool", 1)}));
  for (const char* url : {"c1", "c2", "c3"}) ASSERT_TRUE(Enqueue(*pool, ToolTask(url, "capped-tool")));
  ASSERT_TRUE(Enqueue(*pool, ToolTask("f", "free-tool")));
  pool->Shutdown();
  EXPECT_THAT(log.Text(), Not(HasSubstr("ERRO")));

  std::map<std::string, Span> spans = ReadSpans();
  ASSERT_EQ(spans.size(), 4u);
  std::vector<Span> capped;
  for (const char* url : {"c1", "c2", "c3"}) {
    ASSERT_GE(spans[url].start, 0) << url;
    ASSERT_GE(spans[url].end, spans[url].start) << url;
    capped.push_back(spans[url]);
  }
  std::sort(capped.begin(), capped.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
  for (size_t i = 1; i < capped.size(); ++i) EXPECT_GE(capped[i].start, capped[i - 1].end) << i;
  // The capped tasks wait without a worker: a free worker took the other
  // tool's task before the last capped one could start.
  EXPECT_LT(spans["f"].start, capped.back().start);
}

}  // namespace
}  // namespace brimfetch::process
