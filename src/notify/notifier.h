// Delivers events to the configured targets, each on a thread of its own
// with a bounded queue, so that a slow or dead receiver never holds up a
// download. An idle notifier sleeps on its condition variables: no timer
// runs unless a batch period or a retry is pending.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "notify/event.h"
#include "process/pool.h"
#include "process/task.h"

namespace brimfetch::notify {

struct Options {
  std::optional<std::string> path{};  // the PATH hook commands are looked up on
  std::string host{};                 // the daemon's name in every message; empty: the host name
  std::chrono::milliseconds attemptLimit{10000};  // one webhook attempt, all included
  std::chrono::milliseconds hookLimit{60000};     // one hook command run
  std::chrono::milliseconds firstRetry{500};      // doubled after each retry
  int attempts = 5;                               // webhook attempts per message
  size_t queueCapacity = 1000;                    // events waiting per target
};

// What /status shows of a target.
struct TargetStatus {
  std::string name;
  std::string kind;      // "command" or "webhook"
  std::string shownAs;   // the program, or the URL with its secrets as "***"
  size_t queued = 0;
  std::string lastError;  // empty: none yet
  std::optional<std::chrono::system_clock::time_point> lastErrorAt;
};

// How one delivery went, for "notify test".
struct Delivery {
  bool ok = false;
  std::string text;  // "HTTP 200", "exit status 0", or the error
};

class Target;  // one configured target and its thread

class Notifier {
 public:
  // Targets with errors (see CheckTargets) are logged and left out.
  explicit Notifier(const std::vector<config::NotifyTarget>& targets, Options opts = {});
  // Stops every target (see Stop).
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // True when a target asks for `event`: callers skip building an event
  // nobody wants.
  bool Wants(std::string_view event) const EXCLUDES(mu_);
  // Queues the event for every target that asks for it; never blocks on a
  // delivery. A full queue drops its oldest event, counted and warned of.
  void Emit(const Event& event) EXCLUDES(mu_);
  // Takes the targets of a new configuration. A target whose settings are
  // unchanged keeps running with its queue; one whose name stays but whose
  // settings changed hands its queued events to its successor; the others'
  // queued events are dropped (counted).
  void Replace(const std::vector<config::NotifyTarget>& targets) EXCLUDES(mu_);
  // Sends what batched targets hold now and waits until every queue is
  // empty or `bound` has passed. True when everything was delivered or
  // given up.
  bool Flush(std::chrono::milliseconds bound) EXCLUDES(mu_);
  // Ends every target's thread; what is still queued is dropped (counted).
  void Stop() EXCLUDES(mu_);

  std::vector<TargetStatus> Status() const EXCLUDES(mu_);
  // brimfetch_notify_total{target,outcome}: delivered, failed, retried, dropped.
  void WriteMetrics(std::string& out) const;
  size_t Size() const EXCLUDES(mu_);

 private:
  std::vector<std::shared_ptr<Target>> current() const EXCLUDES(mu_);
  std::vector<std::shared_ptr<Target>> build(const std::vector<config::NotifyTarget>& targets);

  const Options opts_;
  std::shared_ptr<metrics::Family> counts_;
  mutable common::Mutex mu_;  // held to read or swap the list only
  std::vector<std::shared_ptr<Target>> targets_ GUARDED_BY(mu_);
};

// The event a task's end makes: "done", "failed", or `stoppedAs` ("cancelled")
// when `stopped` tells that a stop ended it.
Event TaskEvent(const process::Task& task, const process::TaskResult& result, bool stopped = false);

// Hears of every task of a pool and hands its end to the notifier.
class TaskEvents final : public process::TaskObserver {
 public:
  explicit TaskEvents(std::shared_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}
  void Queued(const process::Task&) override {}
  void Unqueued(const process::Task&) override {}
  void Started(const process::Task&) override {}
  void Finished(const process::Task& task, const process::TaskResult& result) override;
  // "disk_low" when starts begin to be held for want of free space.
  void Holding(const std::string& why) override;

 private:
  const std::shared_ptr<Notifier> notifier_;
};

// Sends `event` to one target at once, on the caller's thread, with the
// same limits (one attempt): for "notify test".
Delivery DeliverNow(const config::NotifyTarget& target, const Event& event, const Options& opts,
                    const std::stop_token& stop = {});

// The host name every message carries.
std::string HostName();

}  // namespace brimfetch::notify
