#include "cron/engine.h"

#include <algorithm>
#include <utility>

#include "common/sync.h"

namespace brimfetch::cron {
namespace {

class SystemClockSource final : public TimeSource {
 public:
  Time Now() const override { return Clock::now(); }

  // The deadline is a wall-clock time, so the wait is on the system clock
  // itself (libstdc++ waits on CLOCK_REALTIME): if the clock is set forward,
  // the sleep ends at the new wall time; missed firings are not repeated.
  void SleepUntil(std::optional<Time> deadline, std::stop_token wake) override {
    common::WaitStopped(wake, deadline);
  }
};

}  // namespace

std::shared_ptr<TimeSource> SystemTimeSource() {
  static const auto source = std::make_shared<SystemClockSource>();
  return source;
}

FiringThreads::FiringThreads(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

FiringThreads::~FiringThreads() { Close(); }

common::Status FiringThreads::Post(std::function<void()> run, std::function<void()> done, std::stop_token drop) {
  common::MutexLock lock(mu_);
  if (closed_) return common::Fail("firing threads are closed");
  queue_.push_back({std::move(run), std::move(done), std::move(drop)});
  if (queue_.size() > idle_ && threads_.size() < limit_) {
    common::Result<std::thread> t = common::StartThread("starting a firing thread", [this] { loop(); });
    if (t) {
      threads_.push_back(std::move(*t));
    } else if (threads_.empty()) {
      // The threads that exist would take the firing in turn; without any it is lost.
      queue_.pop_back();
      return common::Fail(std::move(t.error()));
    }
  }
  lock.unlock();
  ready_.notify_one();
  return {};
}

void FiringThreads::Close() {
  std::deque<Firing> dropped;
  std::vector<std::thread> threads;
  {
    common::MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (Firing& f : dropped) f.done();
  for (std::thread& t : threads) t.join();
}

bool FiringThreads::WaitIdle(std::chrono::nanoseconds bound) {
  common::MutexLock lock(mu_);
  return idle_changed_.wait_for(lock, bound, [&]() REQUIRES(mu_) { return queue_.empty() && idle_ == threads_.size(); });
}

size_t FiringThreads::Threads() const {
  common::MutexLock lock(mu_);
  return threads_.size();
}

void FiringThreads::loop() {
  common::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    idle_changed_.notify_all();
    ready_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closed
    Firing f = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (!f.drop.stop_requested()) f.run();
    f.done();
    f = {};  // the callbacks' captures go before the lock is taken again
    lock.lock();
  }
}

Engine::Engine() : Engine(SystemTimeSource(), TimeZone::Local(common::Env::FromProcess())) {}

Engine::Engine(std::shared_ptr<TimeSource> clock, TimeZone local, std::shared_ptr<FiringThreads> firings)
    : clock_(std::move(clock)),
      local_(std::move(local)),
      firings_(firings != nullptr ? std::move(firings) : std::make_shared<FiringThreads>()) {}

Engine::~Engine() { Stop(); }

common::Status Engine::Add(std::string_view source, Callbacks callbacks) {
  auto schedule = Parse(source, local_);
  if (!schedule) return common::Fail(schedule.error());
  common::MutexLock lock(mu_);
  entries_.push_back(std::make_shared<Entry>(*schedule, std::move(callbacks)));
  for (std::stop_source* wake : sleeping_) wake->request_stop();
  return {};
}

common::Status Engine::Add(std::string_view source, std::function<void()> fire) {
  return Add(source, Callbacks{[fire = std::move(fire)](Time) { fire(); }, {}, {}});
}

common::Status Engine::Start() {
  common::MutexLock lock(control_);
  if (run_.joinable()) return {};
  const Time start = clock_->Now();
  {
    // Planned here as the run thread will plan them, so NextTimes answers
    // as soon as Start returns.
    common::MutexLock lock(mu_);
    for (const auto& e : entries_) {
      std::optional<Time> next = e->schedule->Next(start);
      e->next.store(next ? next->time_since_epoch().count() : Entry::kNoNext);
    }
  }
  auto t = common::StartThread<std::jthread>("starting the schedule's thread",
                                             [this, start](std::stop_token stop) { run(stop, start); });
  if (!t) return common::Fail(std::move(t.error()));
  run_ = std::move(*t);
  return {};
}

void Engine::Stop() {
  std::jthread run;
  {
    common::MutexLock lock(control_);
    run = std::move(run_);  // from here on the engine counts as stopped
  }
  if (!run.joinable()) return;
  // The run thread only ever sleeps or hands firings over, so it ends
  // promptly; joining it is the handover. The stop also drops this run's
  // firings that still wait for a thread.
  run.request_stop();
  run.join();
}

bool Engine::Running() const {
  common::MutexLock lock(control_);
  return run_.joinable();
}

void Engine::fire(const std::shared_ptr<Entry>& entry, Time due, const std::stop_token& stop) {
  if (entry->busy.exchange(true)) {
    if (entry->callbacks.skipped) entry->callbacks.skipped();
    return;
  }
  // The firing threads hold the entry, not the engine, so a firing may
  // outlive the engine that started it.
  common::Status posted =
      firings_->Post([entry, due] { entry->callbacks.fire(due); }, [entry] { entry->busy = false; }, stop);
  if (!posted) {
    entry->busy = false;
    if (entry->callbacks.failed) entry->callbacks.failed(posted.error());
  }
}

void Engine::run(const std::stop_token& stop, Time start) {
  struct Slot {
    std::shared_ptr<Entry> entry;
    std::optional<Time> next;
  };
  auto publish = [](const Slot& slot) {
    slot.entry->next.store(slot.next ? slot.next->time_since_epoch().count() : Entry::kNoNext);
  };
  std::vector<Slot> slots;  // this thread's own copy; entries_ only grows
  Time now = start;
  for (;;) {
    std::stop_source wake;
    {
      common::MutexLock lock(mu_);
      for (size_t i = slots.size(); i < entries_.size(); ++i) {
        slots.push_back({entries_[i], entries_[i]->schedule->Next(now)});
        publish(slots.back());
      }
      sleeping_.push_back(&wake);  // under the same lock: no Add slips between
    }
    // Entries that never fire go last; equal times keep the order of Add.
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
      return a.next.has_value() && (!b.next.has_value() || *a.next < *b.next);
    });
    {
      std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
      clock_->SleepUntil(slots.empty() ? std::nullopt : slots.front().next, wake.get_token());
    }
    {
      common::MutexLock lock(mu_);
      sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), &wake));
    }
    if (stop.stop_requested()) return;

    now = clock_->Now();
    for (Slot& slot : slots) {
      if (!slot.next || *slot.next > now) break;
      fire(slot.entry, *slot.next, stop);
      slot.next = slot.entry->schedule->Next(now);  // from the wake-up, not from the due time
      publish(slot);
    }
  }
}

std::vector<std::optional<Time>> Engine::NextTimes() const {
  common::MutexLock lock(mu_);
  std::vector<std::optional<Time>> times;
  times.reserve(entries_.size());
  for (const auto& e : entries_) {
    const Time::rep next = e->next.load();
    times.push_back(next == Entry::kNoNext ? std::nullopt : std::optional<Time>(Time(Time::duration(next))));
  }
  return times;
}

}  // namespace brimfetch::cron
