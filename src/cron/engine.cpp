#include "cron/engine.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <utility>

namespace brimfetch::cron {
namespace {

class SystemClockSource final : public TimeSource {
 public:
  Time Now() const override { return Clock::now(); }

  // The deadline is a wall-clock time, so the wait is on the system clock
  // itself (libstdc++ waits on CLOCK_REALTIME): if the clock is set forward,
  // the sleep ends at the new wall time; missed firings are not repeated.
  void SleepUntil(std::optional<Time> deadline, std::stop_token wake) override {
    std::mutex mu;
    std::condition_variable_any cv;  // only the stop token ever notifies it
    std::unique_lock lock(mu);
    auto never = [] { return false; };
    if (deadline) {
      cv.wait_until(lock, wake, *deadline, never);
    } else {
      cv.wait(lock, wake, never);
    }
  }
};

// Starts one firing. The thread is detached on purpose: firings must never
// be waited for (a callback may block for long on a full download queue),
// not by Stop, not by the destructor, and the daemon discards engines on
// every reload while their firings still run. The thread holds its own
// reference to the callback, so it needs nothing of the engine.
void launch(const std::shared_ptr<const std::function<void()>>& callback) {
  try {
    std::thread([callback] { (*callback)(); }).detach();
  } catch (const std::system_error&) {
    // No thread could be created: this firing is lost, the schedule goes on.
    // The engine has no channel to report it on and must not log.
  }
}

}  // namespace

std::shared_ptr<TimeSource> SystemTimeSource() {
  static const auto source = std::make_shared<SystemClockSource>();
  return source;
}

Engine::Engine() : Engine(SystemTimeSource()) {}

Engine::Engine(std::shared_ptr<TimeSource> clock, TimeZone local)
    : clock_(std::move(clock)), local_(std::move(local)) {}

Engine::~Engine() { Stop(); }

common::Status Engine::Add(std::string_view source, std::function<void()> callback) {
  auto schedule = Parse(source, local_);
  if (!schedule) return common::Fail(schedule.error());
  std::lock_guard lock(mu_);
  entries_.push_back({*schedule, std::make_shared<const std::function<void()>>(std::move(callback))});
  for (std::stop_source* wake : sleeping_) wake->request_stop();
  return {};
}

void Engine::Start() {
  std::lock_guard lock(control_);
  if (run_.joinable()) return;
  run_ = std::jthread([this, start = clock_->Now()](std::stop_token stop) { run(stop, start); });
}

void Engine::Stop() {
  std::jthread run;
  {
    std::lock_guard lock(control_);
    run = std::move(run_);  // from here on the engine counts as stopped
  }
  if (!run.joinable()) return;
  // The run thread only ever sleeps or starts threads, so it ends promptly;
  // joining it is the handover.
  run.request_stop();
  run.join();
}

bool Engine::Running() const {
  std::lock_guard lock(control_);
  return run_.joinable();
}

void Engine::run(const std::stop_token& stop, Time start) {
  struct Slot {
    Entry entry;
    std::optional<Time> next;
  };
  std::vector<Slot> slots;  // this thread's own copy; entries_ only grows
  Time now = start;
  for (;;) {
    std::stop_source wake;
    {
      std::lock_guard lock(mu_);
      for (size_t i = slots.size(); i < entries_.size(); ++i) {
        slots.push_back({entries_[i], entries_[i].schedule->Next(now)});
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
      std::lock_guard lock(mu_);
      sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), &wake));
    }
    if (stop.stop_requested()) return;

    now = clock_->Now();
    for (Slot& slot : slots) {
      if (!slot.next || *slot.next > now) break;
      launch(slot.entry.callback);
      slot.next = slot.entry.schedule->Next(now);  // from the wake-up, not from the due time
    }
  }
}

}  // namespace brimfetch::cron
