/*
 * Runs two threads over one set of held ids: the taker reads new entries as workers come free, and
 * the claimer refreshes held claims and takes over stale entries. Both pass what they get to
 * deliver(), which puts each id in held_ before it offers the task. The pool's observer calls end
 * in release(), which drops the id and wakes the taker, so the size of held_ against the worker
 * count is what limits the intake. mu_ guards the id sets and is not held during calls to the
 * journal. After a failed read, the taker calls resync() before it reads again.
 */
#include "queue/feeder.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sync.h"
#include "queue/queue.h"

namespace brimfetch::queue {

void QueueHealth::Ok() {
  common::MutexLock lock(mu_);
  if (!down_) return;
  down_ = false;
  reason_.clear();
  common::log::Info("the shared queue answers again", {{"queue", where_}});
}

// The reason is replaced on every failure but logged only on the change to down: three failures in
// a row give one log line, and Reason() then returns the third text.
void QueueHealth::Failed(const common::Error& err) {
  common::MutexLock lock(mu_);
  reason_ = err.Text();
  if (down_) return;
  down_ = true;
  common::log::Error("lost the shared queue; retrying", {{"queue", where_}, {"error", err.Text()}});
}

std::string QueueHealth::Reason() const {
  common::MutexLock lock(mu_);
  return reason_;
}

// Returns the current wait and stores the doubled one, capped: successive calls give 100, 200,
// 400, 800, 1600, 3200, 6400 and then 10000 ms, since 12800 exceeds kMost.
std::chrono::milliseconds Backoff::Next() {
  const std::chrono::milliseconds now = next_;
  next_ = std::min(next_ * 2, kMost);
  return now;
}

// Starts no thread. The journal and the health object are kept by reference, so both must outlive
// the feeder.
Feeder::Feeder(journal::RedisJournal& journal, QueueHealth& health, OfferFn offer, WorkersFn workers,
               journal::TaskId resumeThrough, std::stop_token poolSignal, ViewFn viewed, JudgeFn judge)
    : journal_(journal),
      health_(health),
      offer_(std::move(offer)),
      workers_(std::move(workers)),
      resumeThrough_(resumeThrough),
      viewed_(std::move(viewed)),
      judge_(std::move(judge)),
      poolSignal_(std::move(poolSignal)) {}

void Feeder::Finished(const process::Task& task, const process::TaskResult& result) {
  // Id 0 marks a task that has no entry in the shared queue, so there is nothing to acknowledge or
  // release.
  if (task.JournalId == 0) return;
  // Cut short by the pool signal: not done, it runs again.
  if (!poolSignal_.stop_requested() || result.cancelled) {
    // Reached when the pool is not stopping, or when the task was cancelled: a cancel is final
    // even during a stop, so its entry must not stay pending and run again.
    const journal::Ending ending = EndingOf(result, result.cancelled);
    common::Status st = task.Once ? journal_.MarkEndedOnce(task.JournalId, ending, journal::OnceKey(task))
                                  : journal_.MarkEnded(task.JournalId, ending);
    if (!st) {
      health_.Failed(st.error());
      // Noted here before release() below takes the id out of held_. In the other order there
      // would be a moment when resync() finds the id in neither set and delivers a finished task
      // again.
      common::MutexLock lock(mu_);
      unacked_.emplace(task.JournalId, ending);
    }
    if (result.cancelled) common::log::Info("cancelled " + task.URL, {{"id", journal::StreamIdOf(task.JournalId)}});
  }
  // Runs whatever became of the acknowledgement, since the worker is free either way.
  release(task.JournalId);
}

// Decides at the last moment whether a waiting task may start. It leaves held_ alone on every
// path; the id goes only through release().
Feeder::Admission Feeder::Admit(const process::Task& task) {
  if (task.JournalId == 0) return Admission::kRun;
  bool known = false;
  {
    // A claim already known to be lost needs no question to the server, and lost() has counted it.
    common::MutexLock lock(mu_);
    known = lost_.contains(task.JournalId);
  }
  if (!known) {
    // Asked of the server at the start itself, which refreshes the claim in
    // the same step: an entry another daemon took over while this one was
    // cut off must not run here a second time.
    const journal::TaskId id = task.JournalId;
    common::Result<journal::Begun> begun = journal_.Begin(id);
    if (!begun) {
      health_.Failed(begun.error());
      // Left in the server's hands: once idle for reclaim_after, a daemon
      // that reaches the queue takes it (this one too).
      common::log::Warn("not starting a task of the shared queue now: the queue cannot confirm it is still this "
                        "daemon's; it runs once a daemon takes it again",
                        {{"id", journal::StreamIdOf(id)}, {"url", task.URL}});
      return Admission::kDrop;
    }
    if (*begun == journal::Begun::kRun) return Admission::kRun;
    if (*begun == journal::Begun::kCancelled) {
      common::log::Info("cancelled " + task.URL, {{"id", journal::StreamIdOf(id)}});
      return Admission::kDrop;
    }
    // What remains is a take-over that no refresh had noticed yet. It is counted here because it
    // never passes through lost(), then shares the warning below with the known case.
    lostTotal_.fetch_add(1);
  }
  common::log::Warn("not starting a task of the shared queue: another daemon took it over while it waited here",
                    {{"id", journal::StreamIdOf(task.JournalId)}, {"url", task.URL}});
  return Admission::kDrop;
}

// Both threads use this object's members, so they are joined before any member is destroyed.
Feeder::~Feeder() { Stop(); }

common::Status Feeder::Start() {
  auto taker = common::StartThread<std::jthread>("starting the shared queue's reader",
                                                 [this](std::stop_token stop) { takeLoop(stop); });
  if (!taker) return common::Fail(std::move(taker.error()));
  taker_ = std::move(*taker);
  auto claimer = common::StartThread<std::jthread>("starting the shared queue's claims",
                                                   [this](std::stop_token stop) { claimLoop(stop); });
  if (!claimer) {
    // The taker already runs at this point; ending it means a failed Start() leaves no thread
    // behind.
    Stop();
    return common::Fail(std::move(claimer.error()));
  }
  claimer_ = std::move(*claimer);
  return {};
}

void Feeder::StopTaking() {
  // After the join the thread is no longer joinable, so a second call, such as the one Stop()
  // makes, does nothing.
  if (taker_.joinable()) {
    taker_.request_stop();
    taker_.join();
  }
}

void Feeder::Stop() {
  StopTaking();
  if (claimer_.joinable()) {
    claimer_.request_stop();
    claimer_.join();
  }
}

size_t Feeder::Held() const {
  common::MutexLock lock(mu_);
  return held_.size();
}

void Feeder::HoldTaking(bool hold) {
  {
    common::MutexLock lock(mu_);
    holdTaking_ = hold;
  }
  // Lifting the hold can make workers count as free again. When the hold is set instead, the woken
  // taker finds none free and goes on waiting.
  freed_.notify_all();
}

void Feeder::Park(journal::TaskId id) {
  {
    common::MutexLock lock(mu_);
    // parked_ must stay a subset of held_, because freeOf() subtracts its size from that of held_
    // in unsigned arithmetic. A task may have finished before its pause is told here.
    if (!held_.contains(id)) return;
    parked_.insert(id);
  }
  freed_.notify_all();
}

void Feeder::Unpark(journal::TaskId id) {
  common::MutexLock lock(mu_);
  // Wakes nobody, since this can only lower the number of free workers.
  parked_.erase(id);
}

// With 8 workers, 10 entries held and 3 of them parked, 7 count as held and 1 worker is free.
// Unparking all three makes the count 10, above the worker count, and the result is 0 rather than
// negative.
size_t Feeder::freeOf(int64_t workers) const {
  if (holdTaking_) return 0;
  // Entries waiting for a resume hold no worker, up to a bound: beyond it
  // this daemon takes no more than its workers can hold.
  const auto held = static_cast<int64_t>(held_.size() - std::min(parked_.size(), kMostParked));
  return held >= workers ? 0 : static_cast<size_t>(workers - held);
}

size_t Feeder::freeNow() const {
  // The callback is asked before mu_ is taken, so it never runs under the lock. A count of zero or
  // less is treated as 1, so that an idle daemon still takes entries.
  const int64_t workers = std::max<int64_t>(workers_(), 1);
  common::MutexLock lock(mu_);
  return freeOf(workers);
}

// Returns 0 only when the stop fired with no worker free; callers then go back to their loop
// condition, which ends them.
size_t Feeder::waitForFree(const std::stop_token& stop) {
  const int64_t workers = std::max<int64_t>(workers_(), 1);
  common::MutexLock lock(mu_);
  freed_.wait(lock, stop, [&]() REQUIRES(mu_) { return freeOf(workers) > 0; });
  return freeOf(workers);
}

// Returns a copy, so callers can go on to the server without holding mu_.
std::vector<journal::TaskId> Feeder::heldIds() const {
  common::MutexLock lock(mu_);
  return {held_.begin(), held_.end()};
}

std::vector<journal::TaskId> Feeder::LostClaims() const {
  common::MutexLock lock(mu_);
  return {lost_.begin(), lost_.end()};
}

// Lost ids are left out although their tools may still run here: the claim belongs to another
// consumer, and a refresh is asked only for our own.
std::vector<journal::TaskId> Feeder::ownIds() const {
  common::MutexLock lock(mu_);
  std::vector<journal::TaskId> out;
  for (journal::TaskId id : held_) {
    if (!lost_.contains(id)) out.push_back(id);
  }
  return out;
}

// The ids come from a refresh made without the lock, so a task may have finished since. Checking
// held_ first keeps lost_ a subset of it, and the result of the insert makes each loss count and
// log once.
void Feeder::lost(const std::vector<journal::TaskId>& ids) {
  for (journal::TaskId id : ids) {
    {
      common::MutexLock lock(mu_);
      // Finished meanwhile, or already told.
      if (!held_.contains(id) || !lost_.insert(id).second) continue;
    }
    lostTotal_.fetch_add(1);
    common::log::Warn("lost the claim on a task of the shared queue: another daemon took it over while this one "
                      "was cut off; its tool still runs here",
                      {{"id", journal::StreamIdOf(id)}, {"stream", journal_.Options().stream}});
  }
}

void Feeder::release(journal::TaskId id) {
  if (id == 0) return;
  {
    common::MutexLock lock(mu_);
    lost_.erase(id);
    parked_.erase(id);
    // Several observer calls can release the same task; only the one that really removes the id
    // wakes the taker.
    if (held_.erase(id) == 0) return;
  }
  freed_.notify_all();
}

void Feeder::deliver(std::vector<journal::Entry>& entries) {
  {
    common::MutexLock lock(mu_);
    // The whole batch is held before the first offer, because a worker may finish a task while
    // this loop still runs. Were the id added afterwards, its release would find nothing and the
    // id would then occupy a worker's place for good.
    for (const journal::Entry& e : entries) held_.insert(e.id);
  }
  for (journal::Entry& e : entries) {
    // Without a judge the entry's own task is offered unchanged.
    common::Result<process::Task> task = judge_ ? judge_(e) : common::Result<process::Task>(e.task);
    if (!task) {
      refuse(e, task.error());
      // Released even when the move to the failed stream did not succeed, so a refused entry never
      // keeps a worker's place.
      release(e.id);
      continue;
    }
    // Refused only while the daemon stops: the entry stays pending for this
    // consumer, to be delivered again at its next start or taken over.
    if (!offer_(*task)) release(e.id);
  }
}

void Feeder::refuse(const journal::Entry& e, const common::Error& why) {
  // What an entry holds may be anything: the log shows a bounded part.
  auto shown = [](const std::string& text) {
    // A text of 250 bytes is logged as its first 200 followed by three dots.
    constexpr size_t kShown = 200;
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
  };
  const std::string failed = journal::FailedStream(journal_.Options().stream);
  common::log::Warn(fmt::format("refused an entry of the shared queue: {}; it goes to {} and never runs", why.Text(),
                                failed),
                    {{"id", journal::StreamIdOf(e.id)},
                     {"url", shown(e.task.URL)},
                     {"tool", shown(e.task.Tool)},
                     {"origin", shown(e.origin)}});
  if (common::Status st = journal_.Refuse(e, why.Text()); !st) {
    // It stays pending for this consumer and is judged again when delivered again.
    if (st.error().Is(common::ErrorKind::kUnavailable)) {
      // Only an unreachable server marks the queue as down; any other error concerns this one
      // entry and is just logged.
      health_.Failed(st.error());
    } else {
      common::log::Error("could not move a refused entry to the failed stream",
                         {{"id", journal::StreamIdOf(e.id)}, {"error", st.error().Text()}});
    }
  }
}

bool Feeder::retryLater(Backoff& backoff, const common::Error& err, const std::stop_token& stop) {
  health_.Failed(err);
  return common::SleepFor(backoff.Next(), stop);
}

// Works in two steps: first it repeats the acknowledgements that failed, then it pages through the
// unfinished entries up to `through`. A stop also returns true, since false is kept for a server
// that failed.
bool Feeder::resync(journal::TaskId through, const std::stop_token& stop) {
  std::map<journal::TaskId, journal::Ending> unacked;
  {
    common::MutexLock lock(mu_);
    // Copied so that workers can add to unacked_ while the server is asked. Each id is erased only
    // once its own acknowledgement succeeded, so a failure midway keeps the rest for the next
    // attempt.
    unacked = unacked_;
  }
  for (const auto& [id, ending] : unacked) {
    if (common::Status st = journal_.MarkEnded(id, ending); !st) {
      health_.Failed(st.error());
      return false;
    }
    common::MutexLock lock(mu_);
    unacked_.erase(id);
  }
  journal::TaskId after = 0;
  while (!stop.stop_requested()) {
    const size_t free = waitForFree(stop);
    if (free == 0) continue;
    common::Result<std::vector<journal::Entry>> page = journal_.ListUnfinished(after, through, free);
    if (!page) {
      health_.Failed(page.error());
      return false;
    }
    health_.Ok();
    if (page->empty()) return true;
    // Read before the filter below, which may empty the page. With ids 5 and 7 both held, the
    // cursor still moves to 7 and the next page starts beyond them instead of repeating.
    after = page->back().id;
    {
      // Entries this daemon already runs or has finished stay where they are.
      common::MutexLock lock(mu_);
      std::erase_if(*page, [this](const journal::Entry& e) REQUIRES(mu_) {
        return held_.contains(e.id) || unacked_.contains(e.id);
      });
    }
    deliver(*page);
  }
  return true;
}

void Feeder::takeLoop(const std::stop_token& stop) {
  Backoff backoff;
  // This consumer's own entries from its previous run go first.
  bool needResync = resumeThrough_ != 0;
  // With nothing left from a previous run, take-overs are allowed from the start.
  resumed_.store(!needResync);
  while (!stop.stop_requested()) {
    if (needResync) {
      if (!resync(resumeThrough_, stop)) {
        // resync() has already reported the failure to health_, so this only sleeps instead of
        // going through retryLater().
        if (!common::SleepFor(backoff.Next(), stop)) return;
        continue;
      }
      needResync = false;
      // A take-over may go ahead now without the same entry also being resumed.
      resumed_.store(true);
    }
    const size_t free = waitForFree(stop);
    if (free == 0) continue;
    common::Result<std::vector<journal::Entry>> taken = journal_.Take(free, stop);
    if (!taken) {
      needResync = true;
      if (!retryLater(backoff, taken.error(), stop)) return;
      continue;
    }
    health_.Ok();
    // Only a successful read resets the wait, so the delays keep growing while resync() or the
    // read goes on failing.
    backoff.Reset();
    deliver(*taken);
  }
}

// Each round reads the cluster view, then refreshes and claims if their times have come. With
// reclaimAfter at 60 s, held entries are refreshed every 20 s and stale ones looked for every 30
// s.
void Feeder::claimLoop(const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  const auto reclaimAfter = journal_.Options().reclaimAfter;
  // Both well below reclaim_after, so neither a held entry nor a dead
  // daemon's entry waits much longer than reclaim_after.
  const auto refreshEvery = reclaimAfter / 3;
  const auto claimEvery = reclaimAfter / 2;
  const std::string& me = journal_.Options().consumer;
  Backoff backoff;
  Clock::time_point nextRefresh = Clock::now() + refreshEvery;
  Clock::time_point nextClaim = Clock::now() + claimEvery;
  while (!stop.stop_requested()) {
    common::Result<journal::ClusterView> view = journal_.View();
    if (!view) {
      if (!retryLater(backoff, view.error(), stop)) return;
      continue;
    }
    health_.Ok();
    backoff.Reset();
    if (viewed_) viewed_(*view);
    std::vector<journal::TaskId> held = heldIds();
    // Both conditions matter: an entry held here needs its refresh, so the open-ended wait is
    // allowed only when this daemon holds nothing.
    if (view->length == 0 && held.empty()) {
      // Nothing anywhere in the cluster: sleep in the server until an entry
      // is added, without a timer.
      common::Status woke = journal_.WaitForAppend(view->lastId, stop);
      if (!woke && !retryLater(backoff, woke.error(), stop)) return;
      // The wait may have lasted for hours and left nextClaim far in the past. Counting afresh
      // avoids a claim right after waking, when the new entry cannot be stale yet.
      nextClaim = Clock::now() + claimEvery;
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= nextRefresh) {
      if (std::vector<journal::TaskId> own = ownIds(); !own.empty()) {
        common::Result<std::vector<journal::TaskId>> gone = journal_.Refresh(own);
        if (!gone) {
          health_.Failed(gone.error());
        } else {
          lost(*gone);
        }
      }
      // Moved on after a failure too, so a failed refresh is tried again one interval later; at a
      // third of reclaimAfter that is still in time.
      nextRefresh = now + refreshEvery;
    }
    if (now >= nextClaim) {
      nextClaim = now + claimEvery;
      // Only entries pending for another consumer can be taken over, so without any the claim
      // request is not sent.
      const bool others = std::any_of(view->pendingBy.begin(), view->pendingBy.end(),
                                      [&me](const auto& p) { return p.first != me && p.second > 0; });
      const size_t free = others && resumed_.load() ? freeNow() : 0;
      if (free > 0) {
        common::Result<journal::RedisJournal::Claimed> claimed = journal_.ClaimStale(free, journal::kMaxAttempts);
        if (!claimed) {
          health_.Failed(claimed.error());
        } else {
          // These are not the ids in parked_: they are entries with too many attempts, which are
          // reported here and never delivered.
          for (const journal::Entry& e : claimed->parked) {
            common::log::Error("task failed: its tool was started too often without ending; it is parked",
                               {{"url", e.task.URL},
                                {"tool", e.task.Tool},
                                {"attempts", std::to_string(e.attempts)},
                                {"id", journal::StreamIdOf(e.id)},
                                {"stream", journal::FailedStream(journal_.Options().stream)}});
          }
          if (!claimed->entries.empty()) {
            common::log::Infof("took over {} task(s) left idle by another daemon", claimed->entries.size());
            deliver(claimed->entries);
          }
        }
      }
    }
    // Only while the cluster has work: the refresh matters only while
    // entries are held.
    const Clock::time_point wake = heldIds().empty() ? nextClaim : std::min(nextClaim, nextRefresh);
    // Sleeps until the next due step, or until the stop.
    common::WaitStopped<Clock, Clock::duration>(stop, wake);
  }
}

}  // namespace brimfetch::queue
