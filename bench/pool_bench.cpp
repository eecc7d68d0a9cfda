// Cost of handing a task to the daemon's pool: Offer until a worker has
// called Execute for it (a no-op here, so only the hand-off is measured).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "process/pool.h"
#include "process/task.h"

namespace {

using brimfetch::process::NewPool;
using brimfetch::process::Pool;
namespace config = brimfetch::config;
namespace process = brimfetch::process;

// Counts Execute calls and lets the producer wait until a given count is reached.
class Counter {
 public:
  brimfetch::process::ExecuteFn Fn() {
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

config::Config BenchConfig(int64_t workers, bool capped) {
  config::Config cfg;
  cfg.Workers.Num = workers;
  if (capped) {
    config::ToolMapping m;
    m.Domain = "example.com";
    m.Tool = "yt-dlp";
    m.MaxConcurrent = 2;
    cfg.Tools.Map.push_back(m);
  }
  return cfg;
}

process::Task BenchTask() {
  process::Task t;
  t.URL = "https://www.example.com/watch?v=0123456789a";
  t.Tool = "yt-dlp";
  t.Args = "--no-progress -f best";
  t.OutputDir = "./output";
  return t;
}

// One task at a time: the latency of a single hand-off (queue, wake-up,
// slot, Execute).
void BM_PoolHandOffLatency(benchmark::State& state) {
  Counter counter;
  std::stop_source signal;
  std::unique_ptr<Pool> pool = std::move(*NewPool(signal.get_token(), BenchConfig(state.range(0), state.range(1) != 0), counter.Fn()));
  const process::Task task = BenchTask();
  int64_t n = 0;
  for (auto _ : state) {
    pool->Offer(task);
    counter.WaitFor(++n);
  }
  pool->Shutdown();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PoolHandOffLatency)->ArgNames({"workers", "capped"})->Args({1, 0})->Args({3, 0})->Args({3, 1})->UseRealTime();

// A burst of tasks: the producer streams them in, back-pressure included.
void BM_PoolThroughput(benchmark::State& state) {
  Counter counter;
  std::stop_source signal;
  std::unique_ptr<Pool> pool = std::move(*NewPool(signal.get_token(), BenchConfig(state.range(0), state.range(1) != 0), counter.Fn()));
  const process::Task task = BenchTask();
  constexpr int64_t kBurst = 10000;
  int64_t n = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBurst; ++i) pool->Offer(task);
    n += kBurst;
    counter.WaitFor(n);
  }
  pool->Shutdown();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PoolThroughput)->ArgNames({"workers", "capped"})->Args({1, 0})->Args({3, 0})->Args({3, 1})->UseRealTime();

}  // namespace
