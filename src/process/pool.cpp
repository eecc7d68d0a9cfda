#include "process/pool.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "process/execute.h"

namespace brimfetch::process {

namespace {

// What a producer learns when it offers a task to a pool that is shutting down.
constexpr const char* kClosedQueueText = "task sent to a closed queue";

}  // namespace

void logDroppedTask() { common::log::Warnf("dropped task during shutdown: {}", kClosedQueueText); }

Pool::Pool(const config::ToolsConfig& tools, PoolSetup setup)
    : poolStop_(setup.stop),
      killStop_(std::move(setup.kill)),
      termStop_(std::move(setup.terminate)),
      quietWhenStopped_(setup.quietWhenStopped),
      ownGroup_(setup.ownGroup),
      slots_(tools),
      execute_(std::move(setup.execute)),
      observer_(std::move(setup.observer)),
      env_(std::move(setup.env)) {}

Pool::~Pool() { Shutdown(); }

common::Status Pool::start(int64_t n) {
  workers_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    auto t = common::StartThread(fmt::format("starting worker {} of {}", i + 1, n), [this] { worker(); });
    if (!t) return common::Fail(std::move(t.error()));
    workers_.push_back(std::move(*t));
  }
  return {};
}

common::Result<std::unique_ptr<Pool>> NewPool(const config::ToolsConfig& tools, PoolSetup setup) {
  if (setup.workers > config::kMaxWorkers) {
    return common::Fail(fmt::format("invalid value {} for worker.num: at most {} workers are supported",
                                    setup.workers, config::kMaxWorkers));
  }
  // The configuration loader turns a count below 1 into its default; a pool
  // without workers would never drain, so keep at least one here as well.
  const int64_t workers = std::max<int64_t>(setup.workers, 1);
  std::unique_ptr<Pool> pool(new Pool(tools, std::move(setup)));
  // A pool that could not start every worker is shut down again at once.
  if (common::Status st = pool->start(workers); !st) return common::Fail(st.error());
  return pool;
}

common::Result<std::unique_ptr<Pool>> NewPool(std::stop_token poolSignal, const config::Config& cfg,
                                              ExecuteFn execute, std::shared_ptr<TaskObserver> observer,
                                              common::Env env) {
  PoolSetup setup;
  setup.stop = poolSignal;
  setup.kill = std::move(poolSignal);
  setup.workers = cfg.Workers.Num;
  setup.ownGroup = true;
  setup.execute = std::move(execute);
  setup.observer = std::move(observer);
  setup.env = std::move(env);
  return NewPool(cfg.Tools, std::move(setup));
}

Pool::EnqueueResult Pool::Offer(Task&& task) {
  // Told before the push: a worker may take the task before Push returns.
  if (observer_) observer_->Queued(task);
  EnqueueResult result = EnqueueResult::kClosed;
  const int64_t priority = task.Priority;
  switch (tasks_.Push(std::move(task), priority, poolStop_)) {
    case common::BoundedPriorityQueue<Task>::PushResult::kPushed:
      return EnqueueResult::kQueued;
    case common::BoundedPriorityQueue<Task>::PushResult::kCancelled:
      result = EnqueueResult::kCancelled;
      break;
    case common::BoundedPriorityQueue<Task>::PushResult::kClosed:
      break;
  }
  if (observer_) observer_->Unqueued(task);  // a refused push leaves the task whole
  return result;
}

bool Pool::Full() const { return tasks_.Size() >= kQueueCapacity; }

void Pool::Shutdown() {
  std::call_once(shutdown_, [this] {
    tasks_.Close();
    for (auto& w : workers_) w.join();
  });
}

std::vector<Task> Pool::Discard() {
  std::deque<Task> left = tasks_.CloseAndTake();
  std::vector<Task> out(std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
  if (observer_) {
    for (const Task& task : out) observer_->Unqueued(task);
  }
  return out;
}

void Pool::worker() {
  // Once the pool signal has fired the worker ends instead of taking the
  // remaining tasks one by one only to have each refused by Execute.
  while (!poolStop_.stop_requested()) {
    std::optional<Task> task = tasks_.Pop(poolStop_);
    if (!task) return;
    run(*task);
  }
}

void Pool::run(const Task& task) {
  if (observer_ && observer_->Admit(task) != TaskObserver::Admission::kRun) {
    observer_->Withdrawn(task);
    return;
  }
  // Empty for an uncapped tool or when the pool signal ended the wait.
  const common::SemaphoreSlot slot = slots_.Acquire(task.Tool, poolStop_);
  // Unless the pool is quiet about them, a task the signal reached first
  // still goes on: Execute then refuses to start the tool, and its error is
  // logged like any other.
  if (quietWhenStopped_ && poolStop_.stop_requested()) return;
  if (observer_) observer_->Started(task);
  const auto start = std::chrono::steady_clock::now();
  TaskResult result;
  if (execute_) {
    result.status = execute_(poolStop_, task);
  } else if (ownGroup_) {
    auto running = [&](const ToolProcess& tool) {
      if (observer_) observer_->Running(task, tool);
    };
    // What the tool is doing, for the daemon's status; a run shows no such thing.
    if (observer_) {
      result.outcome.live = std::make_shared<LiveLine>();
      observer_->Watching(task, result.outcome.live);
    }
    // The task's own stops, so that one task can be ended alone; the
    // pool's kill still reaches it.
    std::stop_source terminate, kill;
    std::stop_callback linkKill(killStop_, [&kill] { kill.request_stop(); });
    if (observer_) observer_->Controls(task, terminate, kill);
    result.status = ExecuteSupervised(kill.get_token(), task, env_, &result.outcome, running, terminate.get_token());
    result.cancelled = terminate.stop_requested();
  } else {
    result.status = ExecuteWithTerm(killStop_, termStop_, task, env_, &result.outcome);
  }
  result.took = std::chrono::steady_clock::now() - start;
  // Observed before the line is logged: whoever reads the line finds the task finished.
  if (observer_) observer_->Finished(task, result);
  LogEnded(task, result.status, result.outcome, result.took);
  // The slot stays held through the delay, which spaces out runs of a capped tool.
  if (task.Delay > std::chrono::nanoseconds::zero()) common::SleepFor(task.Delay, poolStop_);
}

}  // namespace brimfetch::process
