#include "daemon/accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace brimfetch::daemon {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

process::Task TaskOf(int64_t account, std::string url, int64_t journalId = 0) {
  process::Task t;
  t.Account = account;
  t.URL = std::move(url);
  t.JournalId = journalId;
  return t;
}

// The pool as the feeder sees it: records what it is offered, and holds
// each offer until the test opens it (or closes the pool).
class FakePool {
 public:
  queue::Offered Offer(const process::Task& task) {
    std::unique_lock lock(mu_);
    offered_.push_back(task.URL);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ > 0 || closed_; });
    if (closed_) return queue::Offered::kDropped;
    --open_;
    return queue::Offered::kQueued;
  }
  void Open(int n) {
    std::lock_guard lock(mu_);
    open_ += n;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitOffered(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return offered_.size() >= n; });
  }
  std::vector<std::string> Offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> offered_;
  int open_ = 0;
  bool closed_ = false;
};

TEST(AccountWork, ReservationsAndWaitingTasksShareTheBound) {
  FakePool pool;
  AccountWork work([&](const process::Task& t) { return pool.Offer(t); });
  ASSERT_TRUE(work.Start());

  ASSERT_TRUE(work.Reserve(7, 3, 4));
  auto refused = work.Reserve(7, 2, 4);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(common::ErrorKind::kLimit));
  EXPECT_EQ(refused.error().Text(),
            "too many tasks waiting for uid 7: 3 are waiting and at most 4 may be (socket.max_queued); try again "
            "once some have started");
  // Another account has a share of its own.
  EXPECT_TRUE(work.Reserve(8, 4, 4));
  work.Unreserve(8, 4);
  EXPECT_EQ(work.Waiting(8), 0);

  // The accepted tasks count as they wait; the reservation goes.
  for (const char* url : {"a", "b", "c"}) EXPECT_EQ(work.Put(TaskOf(7, url)), queue::Offered::kQueued);
  work.Unreserve(7, 3);
  EXPECT_EQ(work.Waiting(7), 3);
  EXPECT_FALSE(work.Reserve(7, 2, 4));

  // Offered in order; each counts down only once its slot is held.
  pool.Open(3);
  ASSERT_TRUE(pool.WaitOffered(3));
  EXPECT_EQ(pool.Offered(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(work.Waiting(7), 3);
  work.Started(TaskOf(7, "a"));
  work.Started(TaskOf(-1, "owner's"));  // not counted for anyone
  EXPECT_EQ(work.Waiting(7), 2);
  EXPECT_TRUE(work.Reserve(7, 2, 4));
  work.Stop();
}

// A stop hands nothing more on: what waited is reported, kept when the
// journal holds it, dropped otherwise, and later tasks are refused.
TEST(AccountWork, StopReportsWhatItDidNotHandOn) {
  common::log::Capture cap;
  FakePool pool;
  AccountWork work([&](const process::Task& t) { return pool.Offer(t); });
  ASSERT_TRUE(work.Start());
  work.Put(TaskOf(7, "held"));
  ASSERT_TRUE(pool.WaitOffered(1));  // the feeder waits on the full pool with it
  work.Put(TaskOf(7, "journaled-1", 11));
  work.Put(TaskOf(9, "journaled-2", 12));
  work.Put(TaskOf(9, "memory"));
  work.Close();
  EXPECT_EQ(work.Put(TaskOf(7, "late")), queue::Offered::kDropped);
  pool.Close();  // as the daemon's shutdown closes the pool's queue
  work.Stop();
  EXPECT_EQ(pool.Offered(), (std::vector<std::string>{"held"}));
  const std::string log = cap.Text();
  EXPECT_NE(log.find("kept 2 task(s) of other accounts in the journal"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped 2 task(s) of other accounts during shutdown"), std::string::npos) << log;
  EXPECT_EQ(work.Waiting(7), 0);
  EXPECT_EQ(work.Waiting(9), 0);
}

}  // namespace
}  // namespace brimfetch::daemon
