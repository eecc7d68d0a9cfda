#include "daemon/firings.h"

#include <gtest/gtest.h>

namespace brimfetch::daemon {
namespace {

process::Task TaskOf(int64_t firing) {
  process::Task t;
  t.URL = "https://a.example/" + std::to_string(firing);
  t.Firing = firing;
  return t;
}

TaskResult Ok() { return {}; }
TaskResult Failed() { return {common::Status(tl::unexpected(common::Error("exit status 1"))), {}, {}}; }

TEST(JobTally, CountsOnlyTheTasksOfEachJobsLastFiring) {
  JobTally tally;
  tally.Begin(0, 1, WallTime{});
  const process::Task a = TaskOf(1), b = TaskOf(1), c = TaskOf(1), resumed = TaskOf(0);
  for (const process::Task* t : {&a, &b, &c, &resumed}) tally.Queued(*t);
  tally.Skipped(0, 1, 2);
  tally.Started(a);
  tally.Started(b);
  tally.Finished(a, Ok());
  tally.Finished(b, Failed());
  tally.Unqueued(c);  // refused by a stopping pool
  tally.Ended(0, 1, "ok");
  FiringTasks f = tally.Take().at(0);
  EXPECT_EQ(f.queued, 0);
  EXPECT_EQ(f.running, 0);
  EXPECT_EQ(f.done, 1);
  EXPECT_EQ(f.failed, 1);
  EXPECT_EQ(f.skipped, 2);
  EXPECT_EQ(f.outcome, "ok");

  // A new firing starts afresh; news of the old one's tasks is ignored.
  const process::Task late = TaskOf(1), fresh = TaskOf(2);
  tally.Begin(0, 2, WallTime{});
  tally.Queued(fresh);
  tally.Queued(late);
  tally.Started(late);
  tally.Finished(late, Ok());
  tally.Skipped(0, 1, 5);
  tally.Ended(0, 1, "dropped");
  f = tally.Take().at(0);
  EXPECT_EQ(f.id, 2);
  EXPECT_EQ(f.queued, 1);
  EXPECT_EQ(f.done, 0);
  EXPECT_EQ(f.skipped, 0);
  EXPECT_EQ(f.outcome, "");

  // Other jobs keep their own; a reload forgets them all.
  tally.Begin(3, 3, WallTime{});
  EXPECT_EQ(tally.Take().size(), 2u);
  tally.Clear();
  EXPECT_TRUE(tally.Take().empty());
  tally.Queued(fresh);  // nothing to count it against
  EXPECT_TRUE(tally.Take().empty());
}

}  // namespace
}  // namespace brimfetch::daemon
