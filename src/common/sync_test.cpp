#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fs.h"
#include "common/lines.h"
#include "common/quote.h"
#include "common/sync.h"
#include "common/text.h"
#include "common/utf8.h"

namespace brimfetch::common {
namespace {

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  ASSERT_EQ(q.Push(1), BoundedQueue<int>::PushResult::kPushed);
  ASSERT_EQ(q.Push(2), BoundedQueue<int>::PushResult::kPushed);
  std::stop_source stop;
  std::thread blocked([&] { EXPECT_EQ(q.Push(3, stop.get_token()), BoundedQueue<int>::PushResult::kCancelled); });
  stop.request_stop();
  blocked.join();

  std::thread producer([&] { EXPECT_EQ(q.Push(4), BoundedQueue<int>::PushResult::kPushed); });
  EXPECT_EQ(q.Pop(), 1);  // makes room for the producer
  producer.join();
  q.Close();
  EXPECT_EQ(q.Push(5), BoundedQueue<int>::PushResult::kClosed);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// A producer that offers a refused item to another queue must still hold it
// whole: only a push that succeeds may move from it.
TEST(BoundedQueue, RefusedItemStaysWithItsCaller) {
  BoundedQueue<std::string> full(1);
  ASSERT_EQ(full.Push(std::string("first")), BoundedQueue<std::string>::PushResult::kPushed);
  std::stop_source stop;
  stop.request_stop();
  std::string item(64, 'x');  // beyond the small-string buffer, so a move empties it
  EXPECT_EQ(full.Push(std::move(item), stop.get_token()), BoundedQueue<std::string>::PushResult::kCancelled);
  EXPECT_EQ(item, std::string(64, 'x'));  // NOLINT(bugprone-use-after-move): the refusal leaves it
  full.Close();
  EXPECT_EQ(full.Push(std::move(item)), BoundedQueue<std::string>::PushResult::kClosed);
  EXPECT_EQ(item, std::string(64, 'x'));  // NOLINT(bugprone-use-after-move)

  BoundedQueue<std::string> open(1);
  EXPECT_EQ(open.Push(std::move(item)), BoundedQueue<std::string>::PushResult::kPushed);
  EXPECT_EQ(open.Pop(), std::string(64, 'x'));
}

TEST(Cancellation, DerivedFiresWithParentAndWakesWaits) {
  Canceller parent;
  Canceller child(parent.Token());
  Semaphore sem(0);
  std::thread waiter([&] { EXPECT_FALSE(sem.Acquire(child.Token())); });
  std::thread sleeper([&] { EXPECT_FALSE(SleepFor(std::chrono::hours(1), child.Token())); });
  parent.Cancel();
  waiter.join();
  sleeper.join();
  EXPECT_TRUE(child.Cancelled());

  Canceller other;
  Canceller otherChild(other.Token());
  otherChild.Cancel();
  EXPECT_FALSE(other.Cancelled());  // cancelling a child leaves the parent alone
  EXPECT_TRUE(SleepFor(std::chrono::milliseconds(1), other.Token()));
}

TEST(Cancellation, DeadlinesNeverOverflow) {
  using std::chrono::nanoseconds;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now{std::chrono::hours(1)};
  struct Case {
    nanoseconds d;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {std::chrono::seconds(2), now + std::chrono::seconds(2)},
      {nanoseconds::zero(), now},
      {std::chrono::seconds(-2), now - std::chrono::seconds(2)},
      {nanoseconds::max() - std::chrono::hours(1), Clock::time_point::max()},
      {nanoseconds::max() - std::chrono::hours(1) + nanoseconds(1), std::nullopt},
      {nanoseconds::max(), std::nullopt},
      {nanoseconds::min(), now + nanoseconds::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeadlineAfter(now, c.d), c.want) << c.d.count();
  }
  // A span beyond the clock still waits, until the stop.
  Canceller stop;
  std::thread sleeper([&] { EXPECT_FALSE(SleepFor(nanoseconds::max(), stop.Token())); });
  stop.Cancel();
  sleeper.join();
}

}  // namespace
}  // namespace brimfetch::common
