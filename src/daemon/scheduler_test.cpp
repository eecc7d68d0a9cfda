#include "daemon/scheduler.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "cron/fake_time_source.h"
#include "daemon/daemon.h"
#include "daemon/internal.h"
#include "process/test_recorder.h"

namespace brimfetch::daemon {

class SchedulerPeer {
 public:
  // The current engine; stays valid until the next Reload.
  static cron::Engine* Engine(Scheduler& s) {
    common::MutexLock lock(s.mu_);
    return s.cron_.get();
  }
};

namespace {

using namespace std::chrono_literals;
using process::testsupport::Event;
using process::testsupport::Recorder;
using ::testing::HasSubstr;

const cron::Time kT0 = cron::Time(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) + 8h + 15min + 20s;
const std::string kA = "https://a.example/1";
const std::string kB = "https://b.example/2";

config::Job Job(std::string occurrence, std::string interval, std::string url = kA) {
  config::Job j;
  j.Occurrence = std::move(occurrence);
  j.Interval = std::move(interval);
  j.Input.URL = std::move(url);
  return j;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimfetch-sched-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    release_.Set();  // in case a test failed while a firing was held
    if (run_.valid()) StopDaemon();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<const config::Config> With(std::vector<config::Job> jobs) {
    config::Config cfg;
    cfg.Workers.Num = 1;
    cfg.Tools.Default = "fake-tool";
    cfg.Output.Folder = dir_;
    cfg.Socket.Path = dir_ + "/d.sock";
    cfg.Jobs = std::move(jobs);
    return std::make_shared<const config::Config>(std::move(cfg));
  }

  // Runs a daemon on `cfg` on a thread of its own. Its own scheduler gets a
  // clock that never moves unless `clock` is given, so that otherwise only
  // the schedulers a test makes ever fire. Once Run has returned, "run
  // returned" is logged.
  void StartDaemon(std::shared_ptr<const config::Config> cfg, std::shared_ptr<cron::TimeSource> clock = nullptr) {
    Seams seams;
    seams.execute = rec_.Fn();
    seams.running = [this] { running_.Set(); };
    seams.offering = offering_;
    seams.drained = drained_;
    seams.clock = clock != nullptr ? std::move(clock) : std::make_shared<cron::FakeTimeSource>(kT0);
    d_ = NewDaemon(std::move(cfg), {}, std::move(seams));
    run_ = std::async(std::launch::async, [this] {
      common::Status st = d_->Run(stop_.get_token());
      common::log::Info("run returned");
      return st;
    });
    ASSERT_TRUE(running_.Wait());
  }

  common::Status StopDaemon() {
    stop_.request_stop();
    EXPECT_EQ(run_.wait_for(process::testsupport::kBound), std::future_status::ready);
    return run_.get();
  }

  std::unique_ptr<Scheduler> NewScheduler() {
    return newScheduler(
        [d = d_.get()](const config::Job& job, size_t index, cron::Time due) { return d->enqueueJob(job, index, due); },
        clock_);
  }

  std::string dir_;
  std::shared_ptr<cron::FakeTimeSource> clock_ = std::make_shared<cron::FakeTimeSource>(kT0);
  Recorder rec_;
  Event running_;
  std::function<void()> offering_;
  std::function<void()> drained_;
  std::stop_source stop_;
  std::unique_ptr<Daemon> d_;
  std::future<common::Status> run_;
  Event offered_, release_;
};

TEST_F(SchedulerTest, StartStopAndReloadInEveryState) {
  StartDaemon(With({Job("", "10s")}));
  std::unique_ptr<Scheduler> s = NewScheduler();

  // Not built: Stop does nothing; Start builds from the daemon's configuration.
  s->Stop();
  EXPECT_EQ(SchedulerPeer::Engine(*s), nullptr);
  ASSERT_TRUE(s->Start(d_->currentConfig()));
  cron::Engine* first = SchedulerPeer::Engine(*s);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Running());
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + 10s));
  clock_->Advance(10s);
  ASSERT_TRUE(rec_.WaitCalls(kA, 1));

  // Running: Start changes nothing, the interval keeps its timing.
  clock_->Advance(4s);
  ASSERT_TRUE(s->Start(d_->currentConfig()));
  EXPECT_EQ(SchedulerPeer::Engine(*s), first);
  EXPECT_TRUE(clock_->AwaitSleeper(kT0 + 20s));

  // Running: Stop keeps the engine but ends its run thread.
  s->Stop();
  EXPECT_EQ(SchedulerPeer::Engine(*s), first);
  EXPECT_FALSE(first->Running());
  EXPECT_EQ(clock_->Sleepers(), 0u);

  // Stopped: neither Start nor Stop does anything.
  ASSERT_TRUE(s->Start(d_->currentConfig()));
  s->Stop();
  EXPECT_EQ(SchedulerPeer::Engine(*s), first);
  EXPECT_FALSE(first->Running());

  // Stopped: Reload runs the given configuration's jobs, timed from now.
  ASSERT_TRUE(s->Reload(With({Job("", "10s", kB)})));
  ASSERT_NE(SchedulerPeer::Engine(*s), nullptr);
  EXPECT_TRUE(SchedulerPeer::Engine(*s)->Running());
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + 24s));
  clock_->Advance(10s);
  ASSERT_TRUE(rec_.WaitCalls(kB, 1));
}

TEST_F(SchedulerTest, ReloadReplacesTheEngineAndRestartsIntervalTiming) {
  StartDaemon(With({}));
  std::unique_ptr<Scheduler> s = NewScheduler();

  // Not built: Reload starts at once.
  ASSERT_TRUE(s->Reload(With({Job("", "10s")})));
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + 10s));

  // Seven seconds in, a reload with the same jobs still starts the count again.
  clock_->Advance(7s);
  ASSERT_TRUE(s->Reload(With({Job("", "10s")})));
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + 17s));
  EXPECT_EQ(clock_->Sleepers(), 1u) << "the replaced engine must be stopped";
  clock_->Advance(10s);
  ASSERT_TRUE(rec_.WaitCalls(kA, 1));
}

TEST_F(SchedulerTest, BuildTakesOccurrenceElseIntervalAndLogsRefusedSchedules) {
  struct Case {
    std::string name;
    std::vector<config::Job> jobs;
    std::optional<std::chrono::seconds> next;  // first firing after the build; none: no entry
    std::string logged;                        // the error line, or empty
  };
  const std::vector<Case> cases = {
      {"occurrence wins over interval", {Job("@every 1h", "10s")}, 1h, ""},
      {"occurrence wins over a bad interval", {Job("@every 1h", "bogus")}, 1h, ""},
      {"interval alone", {Job("", "90s")}, 90s, ""},
      {"no schedule at all", {Job("", "")}, std::nullopt, ""},
      {"second job refused, first still scheduled",
       {Job("", "10s"), Job("0 9 * * 7", "")},
       10s,
       "ERRO invalid schedule \"0 9 * * 7\" for job 1: end of range (7) above maximum (6): 7"},
      {"unscheduled jobs count in the position; the interval is not trimmed",
       {Job("", ""), Job("", " 5s")},
       std::nullopt,
       "ERRO invalid schedule \"@every  5s\" for job 1: failed to parse duration @every  5s: "
       "time: invalid duration \" 5s\""},
      {"special characters are escaped in the quoted string",
       {Job("", ""), Job("", "1h"), Job("@daily\t", "")},
       1h,
       "ERRO invalid schedule \"@daily\\t\" for job 2: unrecognized descriptor: @daily\t"},
  };
  // Reload alone needs no running daemon.
  d_ = Daemon::New(With({}), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<cron::FakeTimeSource>(kT0);
    std::unique_ptr<Scheduler> s = NewScheduler();
    common::log::Capture log;
    ASSERT_TRUE(s->Reload(With(c.jobs)));
    EXPECT_TRUE(clock_->AwaitSleeper(c.next ? std::optional(kT0 + *c.next) : std::nullopt));
    // Every rebuild repeats the message.
    ASSERT_TRUE(s->Reload(With(c.jobs)));
    const std::string text = log.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(Count(text, "invalid schedule"), 0u) << text;
    } else {
      EXPECT_EQ(Count(text, c.logged + "\n"), 2u) << text;
      EXPECT_EQ(Count(text, "invalid schedule"), 2u) << text;
    }
  }
}

TEST_F(SchedulerTest, FiringStillQueueingSkipsTheNextAndShutdownWaitsForIt) {
  // The firing blocks inside the daemon's submit until the test lets it go.
  offering_ = [this] {
    offered_.Set();
    release_.Wait();
  };
  // Let go only once shutdown has closed and drained the pool.
  drained_ = [this] { release_.Set(); };
  StartDaemon(With({Job("", "", ""), Job("", "10s")}), clock_);
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + 10s));
  clock_->Advance(10s);
  ASSERT_TRUE(offered_.Wait());

  // Due again while the first firing still queues: skipped, with a warning.
  common::log::Capture log;
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + 20s));
  clock_->Advance(10s);
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + 30s));
  EXPECT_THAT(log.Text(), HasSubstr("WARN skipped a firing of job 1: its previous firing is still running "
                                    "job=1 schedule=\"@every 10s\"\n"));

  // Shutdown closes the queue and then waits for the firing, whose task the
  // closed queue drops, before Run returns.
  ASSERT_TRUE(StopDaemon().has_value());
  const std::string text = log.Text();
  const size_t dropped = text.find("WARN dropped task during shutdown");
  ASSERT_NE(dropped, std::string::npos) << text;
  EXPECT_LT(dropped, text.find("INFO run returned")) << text;
  EXPECT_TRUE(rec_.Calls().empty());
}

}  // namespace
}  // namespace brimfetch::daemon
