// The work of accounts other than the daemon's own (and root): their tasks
// wait here instead of in a request handler blocked on the pool's full
// queue, and one feeder thread hands them to the pool in the order they
// came. Each account has a bound on the tasks it has waiting, here or in
// the pool's queue, until their tool's slot is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"
#include "process/pool.h"
#include "process/task.h"
#include "queue/queue.h"

namespace brimfetch::daemon {

class AccountWork final : public process::TaskObserver {
 public:
  // `offer` hands a task to the daemon's pool, blocking while its queue is full.
  explicit AccountWork(std::function<queue::Offered(const process::Task&)> offer);
  // Stops the feeder if Stop was not called.
  ~AccountWork() override;
  AccountWork(const AccountWork&) = delete;
  AccountWork& operator=(const AccountWork&) = delete;

  // Starts the feeder thread.
  common::Status Start();

  // Holds room for `n` more tasks of `account` while its submission is
  // being accepted. An error of kind kLimit, saying the bound and what the
  // account has waiting, when that would be more than `max`.
  common::Status Reserve(int64_t account, int64_t n, int64_t max) EXCLUDES(mu_);
  // Gives the room back once the submission has been accepted (its tasks
  // then count as they wait) or refused.
  void Unreserve(int64_t account, int64_t n) EXCLUDES(mu_);

  // Takes a task of task.Account; never blocks. kDropped once Close has
  // been called.
  queue::Offered Put(const process::Task& task) EXCLUDES(mu_);

  // The tasks `account` has waiting, its reservations included.
  int64_t Waiting(int64_t account) const EXCLUDES(mu_);

  // Once its slot is held, a task no longer waits.
  void Queued(const process::Task&) override {}
  void Unqueued(const process::Task&) override {}
  void Started(const process::Task& task) override EXCLUDES(mu_);
  // Cancelled or held by a pause: it waits no more (a held task counts
  // again when it is offered again).
  void Withdrawn(const process::Task& task) override { Started(task); }
  void Finished(const process::Task&, const process::TaskResult&) override {}

  // Takes no more tasks; the feeder ends after the offer it is in, which
  // the closing of the pool's queue ends in turn.
  void Close() EXCLUDES(mu_);
  // Closes, joins the feeder and reports what it did not hand on: a task
  // recorded in the journal runs at the next start, any other is dropped.
  void Stop() EXCLUDES(mu_);

 private:
  void feed();
  void count(int64_t account, int64_t delta) REQUIRES(mu_);

  const std::function<queue::Offered(const process::Task&)> offer_;
  mutable common::Mutex mu_;
  std::condition_variable_any ready_;
  std::deque<process::Task> tasks_ GUARDED_BY(mu_);
  std::map<int64_t, int64_t> waiting_ GUARDED_BY(mu_);  // per account; no entry for zero
  bool closed_ GUARDED_BY(mu_) = false;
  std::jthread feeder_;  // owned; joined by Stop
};

}  // namespace brimfetch::daemon
