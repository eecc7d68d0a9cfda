// Cost of a start under a cluster's rate: the one round trip to Redis that
// takes it (RedisRates::Take), alone and as part of the pool's hand-off,
// beside the same hand-off paced by the pool's own bucket. Needs a server:
// BRIMFETCH_BENCH_REDIS=unix:///path/redis.sock (bench/cluster_rates.sh
// starts one); skipped without it.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "config/pacing.h"
#include "journal/redis/connection.h"
#include "journal/redis/redis_rates.h"
#include "process/pool.h"
#include "process/task.h"

namespace {

namespace config = brimfetch::config;
namespace journal = brimfetch::journal;
namespace process = brimfetch::process;

std::shared_ptr<journal::RedisRates> BenchRates(benchmark::State& state) {
  const char* url = std::getenv("BRIMFETCH_BENCH_REDIS");
  if (url == nullptr || *url == 0) {
    state.SkipWithError("BRIMFETCH_BENCH_REDIS is not set (bench/cluster_rates.sh sets it)");
    return nullptr;
  }
  auto address = journal::redis::ParseAddress(url);
  if (!address) {
    state.SkipWithError(address.error().Text().c_str());
    return nullptr;
  }
  return std::make_shared<journal::RedisRates>(*address, "bench:tasks", url);
}

// A rate that never makes a start wait, so every start is taken: one a
// millisecond, with a burst no run uses up.
constexpr const char* kRate = "1000/1s";
constexpr int64_t kBurst = int64_t{1} << 40;

void BM_ClusterRateTake(benchmark::State& state) {
  std::shared_ptr<journal::RedisRates> rates = BenchRates(state);
  if (!rates) return;
  const config::Rate rate = *config::ParseRate(kRate);
  for (auto _ : state) {
    auto wait = rates->Take("bench.example", rate, kBurst);
    if (!wait || wait->count() != 0) {
      state.SkipWithError("the cluster's rate refused or failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClusterRateTake)->UseRealTime();

class Counter {
 public:
  process::ExecuteFn Fn() {
    return [this](const std::stop_token&, const process::Task&) -> brimfetch::common::Status {
      {
        std::lock_guard lock(mu_);
        ++done_;
      }
      cv_.notify_one();
      return {};
    };
  }
  void WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t done_ = 0;
};

// One task at a time through a pool whose site is paced: by the pool's own
// bucket (cluster 0) or by the cluster's too (cluster 1).
void BM_PacedHandOff(benchmark::State& state) {
  const bool cluster = state.range(0) != 0;
  std::shared_ptr<journal::RedisRates> rates;
  if (cluster && !(rates = BenchRates(state))) return;
  config::Config cfg;
  cfg.Workers.Num = 1;
  config::ToolMapping m;
  m.Domain = "bench.example";
  m.Tool = "yt-dlp";
  m.Pacing.Rate = kRate;
  m.Pacing.Burst = kBurst;
  cfg.Tools.Map.push_back(m);
  Counter counter;
  std::stop_source signal;
  auto pool = process::NewPool(signal.get_token(), cfg, counter.Fn(), {}, brimfetch::common::Env::FromProcess(), rates);
  if (!pool) {
    state.SkipWithError(pool.error().Text().c_str());
    return;
  }
  process::Task task;
  task.URL = "https://bench.example/watch?v=0123456789a";
  task.Tool = "yt-dlp";
  task.Site = "bench.example";
  int64_t n = 0;
  for (auto _ : state) {
    (*pool)->Offer(task);
    counter.WaitFor(++n);
  }
  (*pool)->Shutdown();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PacedHandOff)->ArgNames({"cluster"})->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
