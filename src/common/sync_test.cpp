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

// Highest priority first, in arrival order within one priority, however the
// priorities interleave and whether lanes empty and fill again in between.
TEST(BoundedPriorityQueue, HighestFirstInArrivalOrderWithinOnePriority) {
  using Q = BoundedPriorityQueue<std::string>;
  struct Step {
    std::string item;  // pushed; empty: one pop, expecting `want`
    int64_t priority = 0;
    std::string want = {};
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> rest;  // what the pops after the steps give, in order
  };
  for (const Case& c : std::vector<Case>{
           {"one priority is first in, first out", {{"a", 0}, {"b", 0}, {"c", 0}}, {"a", "b", "c"}},
           {"higher first, equal ones in order",
            {{"p0", 0}, {"p5a", 5}, {"p1", 1}, {"p5b", 5}},
            {"p5a", "p5b", "p1", "p0"}},
           {"negative below the default", {{"low", -3}, {"norm", 0}, {"lower", -7}}, {"norm", "low", "lower"}},
           {"a drained lane fills again behind nothing",
            {{"x", 2}, {"", 0, "x"}, {"y", 0}, {"z", 2}, {"w", 0}},
            {"z", "y", "w"}},
           {"the last lane emptied takes a lower priority",
            {{"h", 9}, {"", 0, "h"}, {"l", -1}, {"m", 4}},
            {"m", "l"}},
           {"an arrival above the lane being served",
            {{"a", 1}, {"b", 1}, {"", 0, "a"}, {"top", 3}, {"c", 1}},
            {"top", "b", "c"}},
       }) {
    Q q(100);
    for (const Step& s : c.steps) {
      if (s.item.empty()) {
        EXPECT_EQ(q.Pop(), s.want) << c.name;
      } else {
        std::string item = s.item;
        ASSERT_EQ(q.Push(std::move(item), s.priority), Q::PushResult::kPushed) << c.name;
      }
    }
    EXPECT_EQ(q.Size(), c.rest.size()) << c.name;
    std::vector<std::string> got;
    while (q.Size() > 0) got.push_back(*q.Pop());
    EXPECT_EQ(got, c.rest) << c.name;
  }
}

// The bound counts every item whatever its priority: a full queue holds a
// producer of a higher priority back as well, until a pop makes room.
TEST(BoundedPriorityQueue, BoundCountsEveryPriorityAndDrainsAfterClose) {
  using Q = BoundedPriorityQueue<int>;
  Q q(2);
  ASSERT_EQ(q.Push(1, 0), Q::PushResult::kPushed);
  ASSERT_EQ(q.Push(2, 1), Q::PushResult::kPushed);
  std::stop_source stop;
  std::thread blocked([&] { EXPECT_EQ(q.Push(3, 100, stop.get_token()), Q::PushResult::kCancelled); });
  stop.request_stop();
  blocked.join();
  EXPECT_EQ(q.Size(), 2u);

  std::thread producer([&] { EXPECT_EQ(q.Push(4, 7), Q::PushResult::kPushed); });
  EXPECT_EQ(q.Pop(), 2);  // makes room for the producer
  producer.join();
  q.Close();
  EXPECT_EQ(q.Push(5, 9), Q::PushResult::kClosed);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// What a close takes back comes in the order pops would have given, and a
// refused item is still its caller's.
TEST(BoundedPriorityQueue, CloseAndTakeKeepsTheOrderOfPops) {
  using Q = BoundedPriorityQueue<std::string>;
  Q q(10);
  for (const auto& [item, priority] : std::vector<std::pair<std::string, int64_t>>{
           {"a0", 0}, {"b2", 2}, {"c0", 0}, {"d2", 2}, {"e1", 1}}) {
    std::string copy = item;
    ASSERT_EQ(q.Push(std::move(copy), priority), Q::PushResult::kPushed);
  }
  const std::deque<std::string> left = q.CloseAndTake();
  EXPECT_EQ(std::vector<std::string>(left.begin(), left.end()),
            (std::vector<std::string>{"b2", "d2", "e1", "a0", "c0"}));
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Pop(), std::nullopt);
  std::string item(64, 'x');
  EXPECT_EQ(q.Push(std::move(item), 3), Q::PushResult::kClosed);
  EXPECT_EQ(item, std::string(64, 'x'));  // NOLINT(bugprone-use-after-move): the refusal leaves it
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
