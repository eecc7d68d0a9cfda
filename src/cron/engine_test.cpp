/*
 * Tests the engine and its firing threads, all but the last test on a fake clock, so that minutes
 * and days pass at once. The usual step is to wait until the run thread sleeps towards an expected
 * deadline, set the clock, and then wait for a Probe to count the firing. Seeing the run thread
 * asleep again also shows that it has handled everything due at the previous wake-up. Where an
 * entry is to fire again, the tests first let its last firing end, because the engine skips an
 * entry that is still busy.
 */
#include "cron/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "cron/fake_time_source.h"

namespace brimfetch::cron {
namespace {

using namespace std::chrono_literals;

// Upper limit for a single wait. A wait ends as soon as its condition holds, so only a failing
// test takes this long.
constexpr auto kBound = 30s;

// Records firings. Callbacks hold it by shared_ptr, since a firing may still
// be finishing when the engine that started it is gone.
class Probe {
 public:
  // `self` must point to this same probe, because the firing is recorded in `self`.
  std::function<void()> Callback(std::shared_ptr<Probe> self) {
    return [self] { self->fire(); };
  }

  // `n` counts all firings since the probe was made, not those since the last call. A firing held
  // up by Close counts too.
  bool AwaitFirings(size_t n) {
    common::MutexLock lock(mu_);
    return cv_.wait_for(lock, kBound, [&]() REQUIRES(mu_) { return threads_.size() >= n; });
  }
  size_t Firings() {
    common::MutexLock lock(mu_);
    return threads_.size();
  }
  std::vector<std::thread::id> Threads() {
    common::MutexLock lock(mu_);
    return threads_;
  }

  // While closed, each firing blocks until Open().
  void Close() {
    common::MutexLock lock(mu_);
    closed_ = true;
  }
  void Open() {
    {
      common::MutexLock lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }

 private:
  // Records and announces the firing before it blocks, so that AwaitFirings can return while the
  // firing is still held.
  void fire() {
    common::MutexLock lock(mu_);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !closed_; });
  }

  common::Mutex mu_;
  // Shared by tests waiting for a count and firings waiting for Open, so each change must notify
  // all: a single wake-up could reach the wrong waiter.
  std::condition_variable_any cv_;
  std::vector<std::thread::id> threads_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class EngineTest : public ::testing::Test {
 protected:
  const Time t0_ = Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) + 8h + 55min;  // 08:55 UTC
  std::shared_ptr<FakeTimeSource> clock_ = std::make_shared<FakeTimeSource>(t0_);
  // Handed to the engine and kept here as well, so that a test can wait for the firings to end,
  // which the engine itself offers no call for.
  std::shared_ptr<FiringThreads> threads_ = std::make_shared<FiringThreads>();
  Engine engine_{clock_, TimeZone(), threads_};
};

TEST_F(EngineTest, IntervalCountsFromStartThenFromEachWakeUp) {
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(engine_.Add("@every 90s", probe->Callback(probe)));
  EXPECT_FALSE(engine_.Running());
  ASSERT_TRUE(engine_.Start());
  EXPECT_TRUE(engine_.Running());

  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 90s));
  clock_->Set(t0_ + 90s);  // due exactly now: fires
  ASSERT_TRUE(probe->AwaitFirings(1));
  ASSERT_TRUE(threads_->WaitIdle(kBound));  // else the next one would be skipped
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 180s));

  // Woken late, several intervals after the due time: one firing, and the
  // next one counts from the wake-up.
  clock_->Set(t0_ + 400s);
  ASSERT_TRUE(probe->AwaitFirings(2));
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 490s));
  EXPECT_EQ(probe->Firings(), 2u);
}

// 30 February never comes, so the first entry has no next time. It must sort behind the others,
// because the run thread stops at the first slot that is not due.
TEST_F(EngineTest, SleepsUntilTheEarliestEntry) {
  auto every = std::make_shared<Probe>();
  auto cron = std::make_shared<Probe>();
  auto never = std::make_shared<Probe>();
  ASSERT_TRUE(engine_.Add("0 0 30 2 *", never->Callback(never)));
  ASSERT_TRUE(engine_.Add("@every 10m", every->Callback(every)));
  ASSERT_TRUE(engine_.Add("0 9 * * *", cron->Callback(cron)));
  ASSERT_TRUE(engine_.Start());

  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 5min));  // 09:00, before 09:05
  clock_->Set(t0_ + 5min);
  ASSERT_TRUE(cron->AwaitFirings(1));
  ASSERT_TRUE(threads_->WaitIdle(kBound));
  // Only an entry that fell due is planned anew, so the ten-minute one keeps the time it got at
  // Start, 09:05.
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 10min));
  EXPECT_EQ(every->Firings(), 0u);

  // Both due at one wake-up: both fire.
  clock_->Set(t0_ + 24h + 5min);
  ASSERT_TRUE(cron->AwaitFirings(2));
  ASSERT_TRUE(every->AwaitFirings(1));
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 24h + 15min));
  EXPECT_EQ(never->Firings(), 0u);
}

// An entry with a next firing would give the run thread a deadline, so a sleep without one shows
// that the list stayed empty.
TEST_F(EngineTest, RefusedScheduleAddsNothing) {
  auto probe = std::make_shared<Probe>();
  auto added = engine_.Add("0 9 * * 7", probe->Callback(probe));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "end of range (7) above maximum (6): 7");
  ASSERT_TRUE(engine_.Start());
  EXPECT_TRUE(clock_->AwaitSleeper(std::nullopt));  // nothing to wait for
}

TEST_F(EngineTest, EntryAddedWhileRunningCountsFromThatMoment) {
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(clock_->AwaitSleeper(std::nullopt));
  clock_->Set(t0_ + 100s);
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(engine_.Add("@every 5s", probe->Callback(probe)));
  // Add ends the sleep, and the run thread reads the clock before it plans the new entry: 100s
  // plus 5s, not 5s after Start.
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 105s));
  clock_->Set(t0_ + 105s);
  EXPECT_TRUE(probe->AwaitFirings(1));
}

TEST_F(EngineTest, StartAndStopFollowTheState) {
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(engine_.Add("@every 90s", probe->Callback(probe)));
  engine_.Stop();  // not running: nothing happens
  EXPECT_FALSE(engine_.Running());

  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 90s));
  clock_->Set(t0_ + 30s);
  ASSERT_TRUE(engine_.Start());  // running: nothing happens, the timing still counts from t0
  EXPECT_TRUE(engine_.Running());
  clock_->Set(t0_ + 90s);
  ASSERT_TRUE(probe->AwaitFirings(1));
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 180s));
  // A second sleeper would mean that the repeated Start had made another run thread.
  EXPECT_EQ(clock_->Sleepers(), 1u);
  // The busy flag belongs to the entry and outlasts Stop, so a firing not yet ended could make the
  // restarted engine skip the next one.
  ASSERT_TRUE(threads_->WaitIdle(kBound));

  engine_.Stop();  // returns with the run thread gone
  EXPECT_FALSE(engine_.Running());
  EXPECT_EQ(clock_->Sleepers(), 0u);
  clock_->Set(t0_ + 1h);
  engine_.Stop();
  EXPECT_EQ(probe->Firings(), 1u);

  // A restart times the entries from the new start.
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 1h + 90s));
  clock_->Set(t0_ + 1h + 90s);
  EXPECT_TRUE(probe->AwaitFirings(2));
}

TEST_F(EngineTest, BlockedFiringSkipsItsOwnNextFiringOnlyAndStopDoesNotWait) {
  auto blocked = std::make_shared<Probe>();
  auto other = std::make_shared<Probe>();
  blocked->Close();
  // Opens the probe even when an ASSERT leaves the test early. Otherwise the held firing would
  // never end, and the destructor of the firing threads would wait for it forever.
  struct Reopen {
    std::shared_ptr<Probe> p;
    ~Reopen() { p->Open(); }
  } reopen{blocked};
  // Atomic because the run thread increments it while the test reads it.
  std::atomic<int> skipped = 0;
  Callbacks blockedCallbacks{[fire = blocked->Callback(blocked)](Time) { fire(); }, [&] { ++skipped; }, {}};
  ASSERT_TRUE(engine_.Add("@every 10s", std::move(blockedCallbacks)));
  ASSERT_TRUE(engine_.Add("@every 20s", other->Callback(other)));
  ASSERT_TRUE(engine_.Start());

  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 10s));
  clock_->Set(t0_ + 10s);
  ASSERT_TRUE(blocked->AwaitFirings(1));
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 20s));
  clock_->Set(t0_ + 20s);
  ASSERT_TRUE(other->AwaitFirings(1));  // the other entry is not held up
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 30s));
  EXPECT_EQ(skipped, 1);  // reported on the run thread before it slept again
  EXPECT_EQ(blocked->Firings(), 1u);

  engine_.Stop();  // does not wait for the blocked firing
  EXPECT_FALSE(engine_.Running());
  EXPECT_NE(blocked->Threads()[0], std::this_thread::get_id());

  // Once the firing has ended, the entry fires again.
  blocked->Open();
  ASSERT_TRUE(threads_->WaitIdle(kBound));
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 30s));
  clock_->Set(t0_ + 30s);
  EXPECT_TRUE(blocked->AwaitFirings(2));
}

// Forty entries fall due in the same minute with three threads to run them. The probe holds the
// first three firings, so the other 37 have to queue.
TEST_F(EngineTest, ManyFiringsDueAtOnceShareABoundedSetOfThreads) {
  constexpr size_t kLimit = 3;
  constexpr size_t kEntries = 40;
  auto threads = std::make_shared<FiringThreads>(kLimit);
  Engine engine(clock_, TimeZone(), threads);
  auto probe = std::make_shared<Probe>();
  probe->Close();
  std::vector<size_t> order;
  std::vector<Time> dues;
  std::mutex orderMu;
  for (size_t i = 0; i < kEntries; ++i) {
    Callbacks callbacks;
    // Notes the entry and its due time before the probe can block, so a held firing is already in
    // both lists.
    callbacks.fire = [probe, i, &order, &dues, &orderMu](Time due) {
      {
        std::lock_guard lock(orderMu);
        order.push_back(i);
        dues.push_back(due);
      }
      probe->Callback(probe)();
    };
    ASSERT_TRUE(engine.Add("* * * * *", std::move(callbacks)));
  }
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 1min));
  clock_->Set(t0_ + 1min);
  ASSERT_TRUE(probe->AwaitFirings(kLimit));
  // The run thread sleeps again only after handing over all forty firings, so the thread count
  // below is taken under full load.
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 2min));
  EXPECT_EQ(threads->Threads(), kLimit);

  // Those that wait for a thread start later, but still name the minute they fell due.
  clock_->Set(t0_ + 1min + 30s);
  probe->Open();
  // Must come before Stop, which would drop the firings still in the queue.
  ASSERT_TRUE(probe->AwaitFirings(kEntries));
  EXPECT_EQ(threads->Threads(), kLimit);
  engine.Stop();
  threads->Close();
  // Each entry fired exactly once, those beyond the threads after waiting their turn.
  std::lock_guard lock(orderMu);
  // Three threads record in no fixed order, so the indices are sorted before comparing. The due
  // times are all equal and need no sorting.
  std::sort(order.begin(), order.end());
  std::vector<size_t> each(kEntries);
  for (size_t i = 0; i < kEntries; ++i) each[i] = i;
  EXPECT_EQ(order, each);
  EXPECT_EQ(dues, std::vector<Time>(kEntries, t0_ + 1min));
}

// With a single thread and equal due times, the order of Add decides: the first entry takes the
// thread and the second stays queued behind it.
TEST_F(EngineTest, StopDropsFiringsStillWaitingForAThread) {
  auto threads = std::make_shared<FiringThreads>(1);
  Engine engine(clock_, TimeZone(), threads);
  auto first = std::make_shared<Probe>();
  auto waiting = std::make_shared<Probe>();
  first->Close();
  struct Reopen {
    std::shared_ptr<Probe> p;
    ~Reopen() { p->Open(); }
  } reopen{first};
  ASSERT_TRUE(engine.Add("@every 10s", first->Callback(first)));
  ASSERT_TRUE(engine.Add("@every 10s", waiting->Callback(waiting)));
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 10s));
  clock_->Set(t0_ + 10s);
  ASSERT_TRUE(first->AwaitFirings(1));
  ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 20s));

  // Stop has to come before Open. The thread then finds the stop already requested when it reaches
  // the queued firing, and ends it without running it; the other way round it could run first.
  engine.Stop();
  first->Open();
  threads->Close();  // joins: whatever was still queued has been decided
  EXPECT_EQ(waiting->Firings(), 0u);
  EXPECT_EQ(first->Firings(), 1u);
}

TEST_F(EngineTest, DestructorStopsTheRunThread) {
  {
    Engine engine(clock_, TimeZone());
    ASSERT_TRUE(engine.Add("@every 1h", [] {}));
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(clock_->AwaitSleeper(t0_ + 1h));
  }
  // No sleeper is left because the destructor joins the run thread before it returns.
  EXPECT_EQ(clock_->Sleepers(), 0u);
}

// Runs on the system clock with the default constructor, so it takes about two real seconds. It
// asks for two firings to show that the entry is planned again after the first.
TEST(EngineRealClock, FiresEverySecond) {
  auto probe = std::make_shared<Probe>();
  Engine engine;
  ASSERT_TRUE(engine.Add("@every 1s", probe->Callback(probe)));
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(probe->AwaitFirings(2));
  engine.Stop();
  EXPECT_FALSE(engine.Running());
}

}  // namespace
}  // namespace brimfetch::cron
