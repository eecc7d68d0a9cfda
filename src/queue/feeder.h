// Moves tasks from the cluster's shared queue (a Redis stream) into this
// daemon's pool. It takes only as many entries as the pool has free
// workers, so work spreads to idle daemons instead of piling on one; keeps
// the entries it holds fresh while their tasks wait and run, so nobody takes
// them over; and takes over entries other daemons left idle longer than
// reclaim_after. An idle cluster leaves both of its threads blocked in the
// server, without wake-ups.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "process/pool.h"
#include "journal/redis/redis_journal.h"

namespace brimfetch::queue {

// Whether the shared queue answers, logged once per change rather than per
// retry. Safe from any thread.
class QueueHealth {
 public:
  explicit QueueHealth(std::string where) : where_(std::move(where)) {}
  // An operation succeeded: logs the recovery when the queue was down.
  void Ok() EXCLUDES(mu_);
  // An operation failed for want of the server: logs the loss once.
  void Failed(const common::Error& err) EXCLUDES(mu_);
  // The last failure's text while the queue is down; empty while it answers.
  std::string Reason() const EXCLUDES(mu_);

 private:
  const std::string where_;
  mutable common::Mutex mu_;
  bool down_ GUARDED_BY(mu_) = false;
  std::string reason_ GUARDED_BY(mu_);
};

// Waits between retries while the queue is down: doubling from 100 ms up to
// 10 s, back to the start after a success.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{10000};
  // The wait before the next retry; each call doubles the one after.
  std::chrono::milliseconds Next();
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

class Feeder final : public process::TaskObserver {
 public:
  // Offers a task to the daemon's pool; true when it was queued.
  using OfferFn = std::function<bool(const process::Task&)>;
  // The daemon's worker count now (it follows reloads).
  using WorkersFn = std::function<int64_t()>;
  // Told every view of the cluster the claiming thread reads.
  using ViewFn = std::function<void(const journal::ClusterView&)>;
  // The task this daemon runs for an entry, or why it never runs one.
  using JudgeFn = std::function<common::Result<process::Task>(const journal::Entry&)>;

  // `resumeThrough`: this consumer's own entries up to this id, left by its
  // previous run, are delivered again before new ones (0: none).
  // `poolSignal` cut short a task: its entry then stays pending.
  // `judge` sees every entry before it is offered: one it refuses goes to
  // the failed stream instead (none: every entry runs as it stands).
  Feeder(journal::RedisJournal& journal, QueueHealth& health, OfferFn offer, WorkersFn workers,
         journal::TaskId resumeThrough, std::stop_token poolSignal, ViewFn viewed = {}, JudgeFn judge = {});
  ~Feeder() override;
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Starts the reading and the claiming threads.
  common::Status Start();
  // Ends the reading: no more entries are taken. Entries held stay fresh.
  void StopTaking();
  // Ends both threads. Entries still held stay pending for this consumer.
  void Stop();

  // Entries held: taken and not yet finished.
  size_t Held() const EXCLUDES(mu_);

  // While set, no entry is taken (everything is paused).
  void HoldTaking(bool hold) EXCLUDES(mu_);
  // A held entry waits for a resume (its tool is paused): it stays this
  // consumer's and fresh, and up to kMostParked of them take no worker.
  void Park(journal::TaskId id) EXCLUDES(mu_);
  void Unpark(journal::TaskId id) EXCLUDES(mu_);
  static constexpr size_t kMostParked = 1024;
  // Entries held whose claim another consumer took over, and how many
  // claims were lost since the start.
  std::vector<journal::TaskId> LostClaims() const EXCLUDES(mu_);
  int64_t LostClaimsTotal() const { return lostTotal_.load(); }

  void Queued(const process::Task&) override {}
  void Unqueued(const process::Task& task) override { release(task.JournalId); }
  void Started(const process::Task&) override {}
  // An entry another consumer took over while its task waited here never
  // starts here: it is that consumer's now.
  Admission Admit(const process::Task& task) override EXCLUDES(mu_);
  void Withdrawn(const process::Task& task) override { release(task.JournalId); }
  // Acknowledges the entry; one the server could not take is acknowledged
  // again once it answers, before anything is delivered again.
  void Finished(const process::Task& task, const process::TaskResult&) override;

 private:
  void takeLoop(const std::stop_token& stop);
  // Delivers again this consumer's pending entries that it does not hold:
  // after a lost connection, a read's reply may have been lost with it.
  // False when the server could not be asked.
  bool resync(journal::TaskId through, const std::stop_token& stop);
  void claimLoop(const std::stop_token& stop);
  // Blocks until a worker is free or `stop` fires; the number free.
  size_t waitForFree(const std::stop_token& stop) EXCLUDES(mu_);
  size_t freeNow() const EXCLUDES(mu_);
  // Workers of `workers` in all that hold no entry.
  size_t freeOf(int64_t workers) const REQUIRES(mu_);
  // Holds the entries and offers their tasks, in order.
  void deliver(std::vector<journal::Entry>& entries) EXCLUDES(mu_);
  void release(journal::TaskId id) EXCLUDES(mu_);
  // Moves an entry the judge refused to the failed stream, saying why.
  void refuse(const journal::Entry& e, const common::Error& why);
  std::vector<journal::TaskId> heldIds() const EXCLUDES(mu_);
  // The held entries still ours, to refresh.
  std::vector<journal::TaskId> ownIds() const EXCLUDES(mu_);
  // Notes held entries another consumer has taken over.
  void lost(const std::vector<journal::TaskId>& ids) EXCLUDES(mu_);
  // Waits before a retry; false when `stop` fired meanwhile.
  bool retryLater(Backoff& backoff, const common::Error& err, const std::stop_token& stop);

  journal::RedisJournal& journal_;
  QueueHealth& health_;
  const OfferFn offer_;
  const WorkersFn workers_;
  const journal::TaskId resumeThrough_;
  const ViewFn viewed_;  // may be empty
  const JudgeFn judge_;  // may be empty

  mutable common::Mutex mu_;
  std::condition_variable_any freed_;  // a held entry was released
  std::set<journal::TaskId> held_ GUARDED_BY(mu_);
  // Finished, how, and whose acknowledgement failed.
  std::map<journal::TaskId, journal::Ending> unacked_ GUARDED_BY(mu_);
  std::set<journal::TaskId> parked_ GUARDED_BY(mu_);   // held; waiting for a resume
  bool holdTaking_ GUARDED_BY(mu_) = false;
  std::set<journal::TaskId> lost_ GUARDED_BY(mu_);     // held; taken over by another consumer
  std::atomic<int64_t> lostTotal_{0};
  const std::stop_token poolSignal_;
  // Set once the entries of the previous run have been delivered again;
  // claims wait for it, so a taken-over entry is never also resumed.
  std::atomic<bool> resumed_{false};

  std::jthread taker_;    // owned; ended by StopTaking or Stop
  std::jthread claimer_;  // owned; ended by Stop
};

}  // namespace brimfetch::queue
