// A cluster outlives what happens to its Redis server: the group comes back
// when the server loses it.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_support.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kGroupBack = "the shared queue's group was gone";

struct GroupLoss {
  const char* name;
  // Takes the group away under two running daemons.
  std::function<void(ClusterE2E&)> lose;
  // The server itself went away, so each daemon logs the loss and the return.
  bool serverWentAway;
};

void PrintTo(const GroupLoss& loss, std::ostream* os) { *os << loss.name; }

class GroupLossE2E : public ClusterE2E, public ::testing::WithParamInterface<GroupLoss> {};

TEST_P(GroupLossE2E, TheGroupIsMadeAgainOnceAndAnAcceptedURLRuns) {
  BackgroundRun& a = Start("a", 2, "0");
  BackgroundRun& b = Start("b", 2, "0");
  EXPECT_EQ(Submit("a", "{\"url\":\"https://c.example/before\"}").second, "{\"queued\":1}\n");
  ASSERT_TRUE(WaitForCalls(1));

  GetParam().lose(*this);
  if (GetParam().serverWentAway) {
    for (BackgroundRun* d : {&a, &b}) ASSERT_TRUE(d->WaitForErrLine("the shared queue answers again", kBound)) << d->Err();
  }
  // Each submission answered 200 runs, on whichever daemon.
  for (const std::string name : {"a", "b"}) {
    const auto [status, body] = Submit(name, "{\"url\":\"https://c.example/after-" + name + "\"}");
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << body;
  }
  ASSERT_TRUE(WaitForCalls(3)) << a.Err() << b.Err();
  std::map<std::string, std::vector<std::string>> runs = Runs();
  EXPECT_EQ(runs["https://c.example/after-a"].size(), 1u);
  EXPECT_EQ(runs["https://c.example/after-b"].size(), 1u);

  // One daemon makes the group again and says so; the other finds it made.
  // Neither flaps between lost and found.
  EXPECT_EQ(a.ErrCount(kGroupBack) + b.ErrCount(kGroupBack), 1u) << a.Err() << b.Err();
  for (BackgroundRun* d : {&a, &b}) {
    const size_t lost = d->ErrCount("lost the shared queue");
    EXPECT_EQ(d->ErrCount("the shared queue answers again"), lost) << d->Err();
    if (GetParam().serverWentAway) {
      EXPECT_LE(lost, 2u) << d->Err();
    } else {
      EXPECT_EQ(lost, 0u) << d->Err();
    }
  }
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks:failed"}).integer, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, GroupLossE2E,
    ::testing::Values(
        GroupLoss{"ServerRestartedEmpty",
                  [](ClusterE2E& t) {
                    t.redis.Stop();
                    std::filesystem::remove_all(t.dir / "redis/appendonlydir");
                    ASSERT_TRUE(t.redis.Start());
                    ASSERT_EQ(t.redis.Run({"EXISTS", "brimfetch:tasks"}).integer, 0) << "the restart kept the data";
                  },
                  true},
        GroupLoss{"StreamDeleted",
                  [](ClusterE2E& t) { ASSERT_EQ(t.redis.Run({"DEL", "brimfetch:tasks"}).integer, 1); }, false},
        GroupLoss{"GroupDestroyed",
                  [](ClusterE2E& t) {
                    ASSERT_EQ(t.redis.Run({"XGROUP", "DESTROY", "brimfetch:tasks", "brimfetch"}).integer, 1);
                  },
                  false}),
    [](const ::testing::TestParamInfo<GroupLoss>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimfetch::testing
