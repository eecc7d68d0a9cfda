// A site's rate over two daemons sharing one queue: with rate_scope
// cluster (the default with queue.redis) the whole cluster draws on one
// bucket; with rate_scope daemon each daemon paces alone.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "cluster_support.h"
#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;

class ClusterRatesE2E : public ClusterE2E {
 public:
  nlohmann::json Status(const std::string& name) {
    auto raw = Exchange(sock(name), Request("GET", "/status"), kBound);
    if (!raw) return {};
    auto a = ParseAnswer(*raw);
    return a ? nlohmann::json::parse(a->body, nullptr, false) : nlohmann::json();
  }

  int64_t WaitingForRate(const std::string& name) {
    nlohmann::json s = Status(name);
    const nlohmann::json* n = &s;
    for (const char* key : {"pacing", "waiting", "rate"}) {
      if (!n->is_object() || !n->contains(key)) return 0;
      n = &(*n)[key];
    }
    return n->is_number() ? n->get<int64_t>() : 0;
  }

  // Six tasks of a site allowed two starts an hour, over two daemons of two
  // workers each (a daemon takes no more entries than it has workers).
  // Waits until every task has run or waits for the rate; returns how many ran.
  size_t RunsOfAnHourlyBurstOfTwo(const std::string& extra) {
    const std::string pacing = "rate: \"1/1h\"\nburst: 2\n" + extra;
    Start("a", 2, "0", pacing);
    Start("b", 2, "0", pacing);
    EXPECT_EQ(SubmitList("a", 0, 6), "{\"queued\":6}\n");
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t ran = tools.Calls().size();
      if (ran + static_cast<size_t>(WaitingForRate("a") + WaitingForRate("b")) == 6) return ran;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the tasks neither ran nor waited for the rate: " << Status("a").dump() << Status("b").dump();
    return tools.Calls().size();
  }
};

TEST_F(ClusterRatesE2E, TheClusterStartsOneBurstAndTheBucketKeyExpires) {
  EXPECT_EQ(RunsOfAnHourlyBurstOfTwo(""), 2u) << "the burst is the cluster's, not each daemon's";
  for (const char* d : {"a", "b"}) {
    nlohmann::json rates = Status(d)["pacing"]["rates"];
    ASSERT_EQ(rates.size(), 1u) << d << rates.dump();
    EXPECT_EQ(rates[0]["scope"], "cluster") << d;
  }
  const int64_t ttl = redis.Run({"PTTL", "brimfetch:tasks:rate:c.example"}).integer;
  EXPECT_GT(ttl, 0) << "the bucket's key expires once it would be full";
  EXPECT_LE(ttl, 2 * 3600 * 1000 + 1);
}

TEST_F(ClusterRatesE2E, WithScopeDaemonEachDaemonStartsItsOwnBurst) {
  EXPECT_EQ(RunsOfAnHourlyBurstOfTwo("rate_scope: daemon\n"), 4u);
  EXPECT_EQ(Status("a")["pacing"]["rates"][0]["scope"], "daemon");
  EXPECT_EQ(redis.Run({"EXISTS", "brimfetch:tasks:rate:c.example"}).integer, 0);
}

// Evenly spaced starts over the whole cluster: ten starts at two a second
// span at least four and a half seconds, however the daemons share them.
// The tool notes its start a little after the daemon made it, so the span
// is given a second's grace; daemons pacing alone would take about two.
TEST_F(ClusterRatesE2E, StartsOfTheClusterAreSpacedByTheSitesRate) {
  const std::string map = "    map:\n        - domain: c.example\n          tool: fake\n          rate: \"2/1s\"\n";
  Start("a", 2, "0", "", {}, map);
  Start("b", 2, "0", "", {}, map);
  EXPECT_EQ(SubmitList("a", 0, 10), "{\"queued\":10}\n");
  ASSERT_TRUE(WaitForCalls(10));
  std::vector<int64_t> starts;
  std::map<std::string, int> perDaemon;
  for (const Call& c : tools.Calls()) starts.push_back(c.start);
  for (const auto& [url, who] : Runs()) {
    for (const std::string& d : who) ++perDaemon[d];
  }
  EXPECT_GT(perDaemon["a"], 0);
  EXPECT_GT(perDaemon["b"], 0);
  std::sort(starts.begin(), starts.end());
  EXPECT_GE(starts.back() - starts.front(), 3'500'000'000) << "9 intervals of 0.5 s, less a second's grace";
}

}  // namespace
}  // namespace brimfetch::testing
