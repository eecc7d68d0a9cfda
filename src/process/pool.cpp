#include "process/pool.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <chrono>
#include <optional>

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "common/log.h"
#include "config/pacing.h"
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
      waitOutHolds_(setup.waitOutHolds),
      gates_(tools, setup.pacing, setup.env, setup.rates != nullptr),
      execute_(std::move(setup.execute)),
      observer_(std::move(setup.observer)),
      env_(std::move(setup.env)),
      rates_(std::move(setup.rates)) {}

Pool::~Pool() { (void)Shutdown(); }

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
                                              common::Env env, std::shared_ptr<SharedRates> rates) {
  PoolSetup setup;
  setup.stop = poolSignal;
  setup.kill = std::move(poolSignal);
  setup.workers = cfg.Workers.Num;
  setup.ownGroup = true;
  setup.execute = std::move(execute);
  setup.observer = std::move(observer);
  setup.env = std::move(env);
  setup.pacing = cfg.Pacing;
  setup.rates = std::move(rates);
  return NewPool(cfg.Tools, std::move(setup));
}

Pool::EnqueueResult Pool::Offer(Task&& task) {
  // Told before the push: a worker may take the task before Offer returns.
  if (observer_) observer_->Queued(task);
  EnqueueResult result = EnqueueResult::kClosed;
  {
    common::MutexLock lock(mu_);
    const bool ready =
        room_.wait(lock, poolStop_, [&]() REQUIRES(mu_) { return closed_ || size_ < kQueueCapacity; });
    if (!ready) {
      result = EnqueueResult::kCancelled;
    } else if (!closed_) {
      laneFor(task.Priority).items.push_back(Waiting{std::move(task), seq_++, 0});
      ++size_;
      ++wakes_;
      lock.unlock();
      work_.notify_one();
      return EnqueueResult::kQueued;
    }
  }
  if (observer_) observer_->Unqueued(task);  // a refused offer leaves the task whole
  return result;
}

Pool::Lane& Pool::laneFor(int64_t priority) {
  // The common case: the priority served first, the only one while every
  // task has the same.
  if (!lanes_.empty() && lanes_.back().priority == priority) return lanes_.back();
  auto at = std::lower_bound(lanes_.begin(), lanes_.end(), priority,
                             [](const Lane& l, int64_t p) { return l.priority < p; });
  if (at != lanes_.end() && at->priority == priority) return *at;
  return *lanes_.insert(at, Lane{priority, {}});
}

bool Pool::Full() const {
  common::MutexLock lock(mu_);
  return size_ >= kQueueCapacity;
}

GatesView Pool::Pacing() const {
  common::MutexLock lock(mu_);
  const auto now = Gates::Clock::now();
  // Blocked refreshes the rate buckets it reads; the view is the same.
  Gates& gates = const_cast<Gates&>(gates_);
  GatesView v = gates.View(now);
  for (const Lane& lane : lanes_) {
    for (const Waiting& w : lane.items) {
      auto due = Gates::Clock::time_point::max();
      if (std::optional<Wait> why = gates.Blocked(w.task, now, due)) ++v.waiting[static_cast<int>(*why)];
    }
  }
  return v;
}

std::deque<Task> Pool::takeAll() {
  std::deque<Task> left;
  for (auto lane = lanes_.rbegin(); lane != lanes_.rend(); ++lane) {
    for (Waiting& w : lane->items) left.push_back(std::move(w.task));
  }
  lanes_.clear();
  size_ = 0;
  return left;
}

std::vector<Task> Pool::Shutdown() {
  std::vector<Task> out;
  std::call_once(shutdown_, [this, &out] {
    {
      common::MutexLock lock(mu_);
      closed_ = true;
      ++wakes_;
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& w : workers_) w.join();
    // What is left waits for its window or for free space, or was left when
    // the pool signal fired.
    std::deque<Task> left;
    {
      common::MutexLock lock(mu_);
      left = takeAll();
    }
    out.assign(std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    if (observer_) {
      for (const Task& task : out) observer_->Unqueued(task);
    }
  });
  return out;
}

std::vector<Task> Pool::Discard() {
  std::deque<Task> left;
  {
    common::MutexLock lock(mu_);
    closed_ = true;
    left = takeAll();
    ++wakes_;
  }
  work_.notify_all();
  room_.notify_all();
  std::vector<Task> out(std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
  if (observer_) {
    for (const Task& task : out) observer_->Unqueued(task);
  }
  return out;
}

std::optional<Task> Pool::take() {
  using Clock = Gates::Clock;
  // The one object every return hands back, so the task is built in the
  // caller's place rather than moved there once more.
  std::optional<Task> picked;
  common::MutexLock lock(mu_);
  for (;;) {
    if (poolStop_.stop_requested()) return picked;
    const Clock::time_point now = Clock::now();
    Clock::time_point due = Clock::time_point::max();
    if (std::optional<Clock::time_point> recheck = gates_.RecheckAt()) {
      if (*recheck <= now) {
        gates_.Recheck();
      } else {
        due = *recheck;
      }
    }
    bool couldStart = false;  // a task waits for something that passes by itself or with a running task
    uint64_t seq = 0;
    for (auto lane = lanes_.rbegin(); lane != lanes_.rend() && !picked; ++lane) {
      for (auto it = lane->items.begin(); it != lane->items.end(); ++it) {
        if (const std::optional<Wait> why = gates_.Blocked(it->task, now, due)) {
          gates_.Count(*why, it->counted);
          couldStart = couldStart || !Gates::Stranded(*why);
          continue;
        }
        picked = std::move(it->task);
        seq = it->seq;
        lane->items.erase(it);
        // The last lane stays, empty: a queue that runs dry between
        // offers does not make and free a lane for every task.
        if (lane->items.empty() && lanes_.size() > 1) lanes_.erase(std::next(lane).base());
        break;
      }
    }
    if (picked) {
      --size_;
      const std::optional<SharedStart> shared = gates_.Take(*picked, now);
      ++active_;
      // The next task may be startable too, and the worker that would wait
      // for its time may have been this one.
      const bool more = size_ != 0;
      if (more) ++wakes_;
      lock.unlock();
      room_.notify_one();
      if (more) work_.notify_one();
      // The cluster is asked last, so that a start held for space takes
      // none of its rate.
      if ((picked->MinFree == 0 || roomFor(*picked, seq)) && (!shared || clusterAllows(*picked, *shared, seq))) {
        return picked;
      }
      picked.reset();  // put back in its place by roomFor or clusterAllows
      lock.lock();
      continue;
    }
    // Closed, and nothing queued can start before its window opens or space
    // comes back, and no running task will free a slot: the drain is over.
    if (closed_ && (size_ == 0 || (!couldStart && active_ == 0 && !waitOutHolds_))) return picked;
    const uint64_t seen = wakes_;
    auto woken = [&]() REQUIRES(mu_) { return wakes_ != seen; };
    if (due != Clock::time_point::max() && due < timer_) {
      // This worker wakes when the earliest waiting task may start; the
      // others sleep until a task ends or comes.
      timer_ = due;
      work_.wait_until(lock, poolStop_, due, woken);
      if (timer_ == due) timer_ = Clock::time_point::max();
    } else {
      work_.wait(lock, poolStop_, woken);
    }
  }
}

void Pool::putBack(Task&& task, uint64_t seq) {
  common::MutexLock lock(mu_);
  gates_.Give(task, true);
  --active_;
  std::deque<Waiting>& items = laneFor(task.Priority).items;
  auto at = std::upper_bound(items.begin(), items.end(), seq,
                             [](uint64_t s, const Waiting& w) { return s < w.seq; });
  items.insert(at, Waiting{std::move(task), seq, 0});
  ++size_;
}

void Pool::done(const Task& task, bool refund) {
  bool closed = false;
  {
    common::MutexLock lock(mu_);
    gates_.Give(task, refund);
    --active_;
    // Space a finished task freed (or its files took) is looked at again.
    gates_.Recheck();
    ++wakes_;
    closed = closed_;
  }
  // A closing pool's workers each learn whether the drain is over.
  if (closed) {
    work_.notify_all();
  } else {
    work_.notify_one();
  }
}

bool Pool::roomFor(Task& task, uint64_t seq) {
  struct statvfs fs {};
  if (::statvfs(task.OutputDir.c_str(), &fs) != 0) return true;  // a missing folder fails at the start, as it should
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  bool changed = false;
  if (free < task.MinFree) {
    const std::string why = fmt::format("{} free in {}, below min_free {}", config::SizeText(free), task.OutputDir,
                                        config::SizeText(task.MinFree));
    {
      common::MutexLock lock(mu_);
      changed = gates_.Hold(task.OutputDir, fs.f_fsid, free, task.MinFree, Gates::Clock::now());
    }
    if (changed) {
      common::log::Warnf("holding downloads: {}", why);
      if (observer_) observer_->Holding(why);
    }
    putBack(std::move(task), seq);
    return false;
  }
  {
    common::MutexLock lock(mu_);
    changed = gates_.Release(task.OutputDir);
  }
  if (changed) {
    common::log::Infof("resuming downloads: {} free in {}", config::SizeText(free), task.OutputDir);
    if (observer_) observer_->Holding("");
  }
  return true;
}

bool Pool::clusterAllows(Task& task, const SharedStart& start, uint64_t seq) {
  if (rates_ == nullptr) return true;
  const common::Result<std::chrono::nanoseconds> wait = rates_->Take(task.Site, start.rate, start.burst);
  // Unanswered, the start goes by this daemon's own bucket, which took it
  // already (SharedRates says so in the log).
  if (!wait || wait->count() <= 0) return true;
  {
    common::MutexLock lock(mu_);
    // Deferred before the task is back, so that no worker asks for its site
    // again before the cluster's time; this worker's next look sets the timer.
    gates_.Defer(task.Site, Gates::Clock::now() + *wait);
  }
  putBack(std::move(task), seq);
  return false;
}

void Pool::worker() {
  // Once the pool signal has fired the worker ends instead of taking the
  // remaining tasks one by one only to have each refused by Execute.
  while (!poolStop_.stop_requested()) {
    std::optional<Task> task = take();
    if (!task) return;
    const bool ran = run(*task);
    done(*task, !ran);
  }
}

bool Pool::run(const Task& task) {
  if (observer_ && observer_->Admit(task) != TaskObserver::Admission::kRun) {
    observer_->Withdrawn(task);
    return false;
  }
  // Unless the pool is quiet about them, a task the signal reached first
  // still goes on: Execute then refuses to start the tool, and its error is
  // logged like any other.
  if (quietWhenStopped_ && poolStop_.stop_requested()) return false;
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
  // The slots stay held through the delay, which spaces out runs of a capped tool.
  if (task.Delay > std::chrono::nanoseconds::zero()) common::SleepFor(task.Delay, poolStop_);
  return true;
}

}  // namespace brimfetch::process
