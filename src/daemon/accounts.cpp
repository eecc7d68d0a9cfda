/*
 * Put appends tasks to a locked deque, and one thread takes them from the front and calls offer_
 * on each with the lock released. A map of counts per account lives under the same mutex: Reserve
 * and Put raise a count; Unreserve, Started and Stop lower it. A task therefore stays counted
 * after it has left the deque, until the pool reports it started or withdrawn. Close sets the flag
 * that ends the thread, and Stop then joins it and drains the rest.
 */
#include "daemon/accounts.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sync.h"

namespace brimfetch::daemon {

AccountWork::AccountWork(std::function<queue::Offered(const process::Task&)> offer) : offer_(std::move(offer)) {}

AccountWork::~AccountWork() { Stop(); }

common::Status AccountWork::Start() {
  auto started = common::StartThread<std::jthread>("starting the feeder of other accounts' tasks",
                                                   [this](std::stop_token) { feed(); });
  if (!started) return common::Fail(std::move(started.error()));
  feeder_ = std::move(*started);
  return {};
}

// Erasing at zero or below means a surplus decrease leaves no credit behind: with 2 waiting, a
// delta of -3 removes the entry, which reads as 0.
void AccountWork::count(int64_t account, int64_t delta) {
  auto it = waiting_.emplace(account, 0).first;
  it->second += delta;
  if (it->second <= 0) waiting_.erase(it);
}

common::Status AccountWork::Reserve(int64_t account, int64_t n, int64_t max) {
  common::MutexLock lock(mu_);
  auto it = waiting_.find(account);
  const int64_t has = it == waiting_.end() ? 0 : it->second;
  // Written as a subtraction so that a huge n cannot overflow a sum. With max 4 and 3 waiting, n =
  // 2 is refused and n = 1 passes.
  if (n > max - has) {
    return common::Fail(fmt::format("too many tasks waiting for uid {}: {} are waiting and at most {} may be "
                                    "(socket.max_queued); try again once some have started",
                                    account, has, max),
                        common::ErrorKind::kLimit);
  }
  count(account, n);
  return {};
}

void AccountWork::Unreserve(int64_t account, int64_t n) {
  common::MutexLock lock(mu_);
  count(account, -n);
}

queue::Offered AccountWork::Put(const process::Task& task) {
  {
    common::MutexLock lock(mu_);
    // Tested under the lock that guards the push, so no task can slip in after Stop has emptied
    // the deque.
    if (closed_) return queue::Offered::kDropped;
    tasks_.push_back(task);
    count(task.Account, 1);
  }
  ready_.notify_one();
  return queue::Offered::kQueued;
}

int64_t AccountWork::Waiting(int64_t account) const {
  common::MutexLock lock(mu_);
  auto it = waiting_.find(account);
  return it == waiting_.end() ? 0 : it->second;
}

void AccountWork::Started(const process::Task& task) {
  if (task.Account < 0) return;
  common::MutexLock lock(mu_);
  count(task.Account, -1);
}

void AccountWork::Close() {
  {
    common::MutexLock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void AccountWork::feed() {
  for (;;) {
    std::optional<process::Task> task;
    {
      common::MutexLock lock(mu_);
      ready_.wait(lock, [this]() REQUIRES(mu_) { return closed_ || !tasks_.empty(); });
      // Closing wins over waiting tasks: they stay in the deque for Stop to report.
      if (closed_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Without the lock: the offer waits while the pool's queue is full.
    if (offer_(*task) != queue::Offered::kQueued) {
      // The pool closed: the daemon is stopping. Stop reports this one with the rest.
      common::MutexLock lock(mu_);
      tasks_.push_front(std::move(*task));
      return;
    }
  }
}

void AccountWork::Stop() {
  // Closing must come before the join, or an idle feeder would sleep on ready_ for ever. A second
  // call finds an empty deque and logs nothing.
  Close();
  if (feeder_.joinable()) feeder_.join();
  std::deque<process::Task> left;
  {
    common::MutexLock lock(mu_);
    left.swap(tasks_);
    for (const process::Task& t : left) count(t.Account, -1);
  }
  int64_t kept = 0;
  for (const process::Task& t : left) kept += t.JournalId != 0 ? 1 : 0;
  const int64_t dropped = static_cast<int64_t>(left.size()) - kept;
  if (kept > 0) {
    common::log::Warnf("kept {} task(s) of other accounts in the journal that the stop could not queue; they run at "
                       "the next start",
                       kept);
  }
  if (dropped > 0) common::log::Warnf("dropped {} task(s) of other accounts during shutdown", dropped);
}

}  // namespace brimfetch::daemon
