/*
 * Turns events into webhook posts or hook command runs. Emit copies an event into the queue of
 * each target that wants it; the target's own thread takes one event, or a period's worth, and
 * delivers it through Send with no lock held. The notifier's mutex guards the target list, while a
 * target's mutex guards its queue and delivery state, and outcomes go to one shared metrics
 * family. Replace swaps the list under the lock but starts and joins threads outside it, so a slow
 * delivery does not block Emit.
 */
#include "notify/notifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/sync.h"
#include "cron/duration.h"
#include "notify/check.h"
#include "notify/http.h"
#include "process/runner.h"

namespace brimfetch::notify {

namespace {

using Steady = std::chrono::steady_clock;

// One target's settings as the notifier uses them.
struct Settings {
  // Kept whole so that Replace can compare a new configuration with the running one.
  config::NotifyTarget def;
  std::string name;
  // The transparent comparator lets Wants look up a string_view without building a string.
  std::set<std::string, std::less<>> on;
  std::optional<WebhookURL> url;                 // a webhook's
  std::optional<std::chrono::nanoseconds> batch;  // the period, when events are collected
};

// A URL or period that does not parse leaves its field empty. An empty url makes Send and Status
// treat the target as a command, so build runs CheckTargets first.
Settings settingsOf(const config::NotifyTarget& t, size_t index) {
  Settings s;
  s.def = t;
  s.name = TargetName(t, index);
  s.on.insert(t.On.begin(), t.On.end());
  if (!t.Webhook.empty()) {
    if (auto url = ParseWebhookURL(t.Webhook)) s.url = *url;
  }
  if (!t.Batch.empty()) {
    if (auto d = cron::ParseDuration(t.Batch)) s.batch = *d;
  }
  return s;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a hook command once: the event in its environment, in the task's
// folder when it has one, the null device as input, the runner's process
// hygiene, killed after the limit.
Delivery runHook(const Settings& settings, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& folder, const Options& opts, const std::stop_token& stop) {
  process::Command cmd;
  cmd.argv = settings.def.Command;
  cmd.path = opts.path;
  cmd.dir = isDirectory(folder) ? folder : "";
  cmd.nullStdin = true;
  cmd.ownGroup = true;
  cmd.env = env;
  // Run takes a single token, so the caller's stop and the time limit are joined into this one. A
  // stop requested earlier fires the callback as soon as it is constructed.
  std::stop_source limit;
  std::stop_callback link(stop, [&limit] { limit.request_stop(); });
  auto timer = common::StartThread<std::jthread>("starting a hook command's timer", [&limit, &opts](std::stop_token t) {
    // SleepFor returns false when the timer is stopped early, and the limit is then left alone.
    if (common::SleepFor(opts.hookLimit, t)) limit.request_stop();
  });
  if (!timer) return {false, timer.error().Text()};
  process::ToolOutcome outcome;
  common::Status st = process::Run(limit.get_token(), cmd, {}, &outcome);
  // The caller's stop also sets `limit`, so it has to be ruled out before the limit is blamed.
  const bool timedOut = limit.stop_requested() && !stop.stop_requested();
  // Wakes the timer, so that a quick command does not wait out the whole limit. The join keeps the
  // thread from outliving `limit`, which it holds by reference.
  timer->request_stop();
  timer->join();
  if (st) return {true, "exit status 0"};
  std::string text = st.error().Text();
  // Seconds as a double keep the fraction: a limit of 1500 ms reads "1.5s".
  if (timedOut) text += fmt::format(" (killed after {}s)", std::chrono::duration<double>(opts.hookLimit).count());
  if (!outcome.reason.empty()) text += ": " + outcome.reason;
  return {false, text};
}

// One webhook attempt: 2xx delivered; 4xx refused for good; 5xx and
// connection failures worth another attempt.
struct Attempt {
  Delivery delivery;
  bool retry = false;
};

// Needs settings.url to be set and, unless batched, at least one event.
Attempt postOnce(const Settings& settings, const std::vector<Event>& events, bool batched, const Options& opts,
                 const std::string& host, const std::stop_token& stop) {
  PostRequest req;
  req.url = *settings.url;
  req.headers = settings.def.Headers;
  req.caFile = settings.def.CaFile;
  req.timeout = opts.attemptLimit;
  if (settings.def.Format == "text") {
    TextForm text = batched ? TextOfBatch(events, host) : TextOf(events.front(), host);
    // By default dump throws on invalid UTF-8; here bad bytes are replaced, so an odd title or
    // path cannot end the thread with an exception.
    req.body = nlohmann::json{{"title", text.title}, {"body", text.body}}.dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace);
  } else {
    req.body = batched ? JsonBatchBody(events, host) : JsonBody(events.front(), host);
  }
  common::Result<int> status = Post(req, stop);
  if (!status) return {{false, status.error().Text()}, status.error().Kind() == common::ErrorKind::kUnavailable};
  if (*status >= 200 && *status < 300) return {{true, fmt::format("HTTP {}", *status)}, false};
  // A redirect counts as refused too: 302 and 404 end the message, 503 asks for another attempt.
  // The URL is redacted because this text goes to the log and to Status.
  return {{false, fmt::format("{}: HTTP {}", Redacted(*settings.url), *status)}, *status >= 500};
}

}  // namespace

// A configured target: its queue and the thread that empties it.
class Target {
 public:
  // Starts no thread: Replace may discard a fresh target in favour of the running one, and
  // DeliverNow needs none.
  Target(Settings settings, const Options& opts, std::string host, std::shared_ptr<metrics::Family> counts)
      : settings_(std::move(settings)), opts_(opts), host_(std::move(host)), counts_(std::move(counts)) {}
  // Also counts events pushed after an earlier Stop or Take by a caller that still held a pointer
  // to this target.
  ~Target() { Stop(); }
  // The thread captures `this`, so a target must not be copied.
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  common::Status Start() {
    auto t = common::StartThread<std::jthread>("starting a notification thread",
                                               [this](std::stop_token stop) { loop(stop); });
    if (!t) return common::Fail(std::move(t.error()));
    thread_ = std::move(*t);
    return {};
  }

  const Settings& settings() const { return settings_; }
  bool Wants(std::string_view event) const { return settings_.on.contains(event); }

  // The event in flight has already left the queue and takes up no capacity. With a capacity of 2
  // and two events waiting, a third pushes out the first.
  void Push(Event e) EXCLUDES(mu_) {
    size_t dropped = 0;
    {
      common::MutexLock lock(mu_);
      queue_.push_back(std::move(e));
      while (queue_.size() > opts_.queueCapacity) {
        queue_.pop_front();
        ++dropped;
      }
    }
    // The worker and WaitIdle callers share this condition variable, so waking just one could miss
    // the worker.
    cv_.notify_all();
    if (dropped > 0) {
      counts_->Add({settings_.name, "dropped"}, static_cast<double>(dropped));
      common::log::Warn("notification queue full: dropped the oldest event",
                        {{"target", settings_.name}, {"capacity", std::to_string(opts_.queueCapacity)}});
    }
  }

  // Goes through Push to keep the capacity limit; the events line up behind those already queued
  // here.
  void PushAll(std::deque<Event> events) EXCLUDES(mu_) {
    for (Event& e : events) Push(std::move(e));
  }

  std::deque<Event> Take() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return std::exchange(queue_, {});
  }

  // Asks a batched target to send now; waits until nothing is queued or in
  // flight, or `deadline` passes.
  bool WaitIdle(Steady::time_point deadline) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    // Returns before setting flushNow_: left set on an idle target, it would send the next batch
    // without its period.
    if (queue_.empty() && !busy_) return true;
    flushNow_ = true;
    cv_.notify_all();
    // busy_ counts too, since events being sent are no longer in queue_. At the deadline this
    // returns false and the flush request stays in force.
    return cv_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return queue_.empty() && !busy_; });
  }

  // Ends the thread; a delivery in flight is abandoned, the queue kept.
  void Halt() {
    // True before Start, after a failed Start and after an earlier Halt, so repeated calls do no
    // harm.
    if (!thread_.joinable()) return;
    // The token wakes the worker's waits and reaches Send, so the join need not wait for the
    // remaining retries.
    thread_.request_stop();
    thread_.join();
  }

  // Halt, and what was still queued is dropped (counted).
  void Stop() {
    Halt();
    // Events in flight are not in the queue; the worker has already counted their message as
    // failed or delivered.
    CountDropped(Take().size());
  }

  void CountDropped(size_t n) {
    if (n > 0) counts_->Add({settings_.name, "dropped"}, static_cast<double>(n));
  }

  TargetStatus Status() const EXCLUDES(mu_) {
    TargetStatus s;
    s.name = settings_.name;
    s.kind = settings_.url ? "webhook" : "command";
    s.shownAs = settings_.url ? Redacted(*settings_.url) : settings_.def.Command.front();
    common::MutexLock lock(mu_);
    // inFlight_ keeps its old value after a delivery, hence the test of busy_. Two events waiting
    // and one being sent make 3.
    s.queued = queue_.size() + (busy_ ? inFlight_ : 0);
    s.lastError = lastError_;
    s.lastErrorAt = lastErrorAt_;
    return s;
  }

  // Runs without mu_, on the worker or on DeliverNow's caller. `retries` matters to webhooks
  // alone: a hook command runs once, as a second run could repeat its effects.
  Delivery Send(const std::vector<Event>& events, bool batched, const std::stop_token& stop, bool retries) {
    if (!settings_.url) {
      const bool one = !batched;
      // A batch may span several tasks, so it is given no task folder.
      return runHook(settings_, one ? HookEnvironment(events.front()) : HookBatchEnvironment(events, host_),
                     one && events.front().task ? events.front().task->folder : "", opts_, stop);
    }
    // With the defaults the waits are 0.5, 1, 2 and 4 seconds between five attempts, 7.5 seconds
    // in all besides the attempts themselves.
    std::chrono::milliseconds wait = opts_.firstRetry;
    for (int attempt = 1;; ++attempt) {
      Attempt a = postOnce(settings_, events, batched, opts_, host_, stop);
      if (a.delivery.ok || !a.retry || !retries || attempt >= opts_.attempts) return a.delivery;
      counts_->Add({settings_.name, "retried"});
      // Lets Status show the error while retries are still pending; a later success does not clear
      // it.
      noteError(a.delivery.text);
      common::log::Warn("notification failed; retrying",
                        {{"target", settings_.name}, {"error", a.delivery.text}, {"attempt", std::to_string(attempt)}});
      // A stop during the wait gives up with the last attempt's error.
      if (!common::SleepFor(wait, stop)) return a.delivery;
      wait *= 2;
    }
  }

 private:
  void noteError(const std::string& text) EXCLUDES(mu_) {
    // Text and time change under one lock, so Status never pairs one error with another's time.
    common::MutexLock lock(mu_);
    lastError_ = text;
    lastErrorAt_ = std::chrono::system_clock::now();
  }

  void loop(std::stop_token stop) {
    for (;;) {
      std::vector<Event> events;
      {
        common::MutexLock lock(mu_);
        cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        // Stop wins over queued events: they stay in queue_ for Take to hand over or count.
        if (stop.stop_requested()) return;
        if (settings_.batch) {
          // The period starts with its first event: an idle target keeps no timer.
          const auto due = common::DeadlineAfter(Steady::now(), *settings_.batch);
          if (due) {
            cv_.wait_until(lock, stop, *due, [&]() REQUIRES(mu_) { return flushNow_; });
          } else {
            // With no deadline, a flush or a stop is what ends the wait.
            cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return flushNow_; });
          }
          if (stop.stop_requested()) return;
          // Takes what arrived during the period as well, as one message.
          events.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
          queue_.clear();
        } else {
          events.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // Set under the same lock that emptied the queue; otherwise WaitIdle could see an empty
        // queue and report idle before the delivery began.
        busy_ = true;
        inFlight_ = events.size();
      }
      const bool batched = settings_.batch.has_value();
      Delivery d = Send(events, batched, stop, true);
      if (d.ok) {
        // Counts messages, not events: a delivered batch of three adds one, whereas "dropped"
        // counts single events.
        counts_->Add({settings_.name, "delivered"});
      } else {
        counts_->Add({settings_.name, "failed"});
        // The error names host and port only; headers and paths stay out.
        common::log::Warn("notification failed", {{"target", settings_.name}, {"error", d.text}});
      }
      // Error and counts are recorded before busy_ is cleared, so a caller returning from Flush
      // finds them up to date.
      if (!d.ok) noteError(d.text);
      {
        common::MutexLock lock(mu_);
        busy_ = false;
        // Events that came in during the delivery keep the flush in force and go out without a new
        // period.
        if (queue_.empty()) flushNow_ = false;
      }
      cv_.notify_all();
    }
  }

  // Const, so other threads may read it without mu_.
  const Settings settings_;
  const Options& opts_;  // the notifier's, which outlives its targets
  const std::string host_;
  const std::shared_ptr<metrics::Family> counts_;
  mutable common::Mutex mu_;
  // The _any variant is needed to wait with a stop token.
  std::condition_variable_any cv_;
  std::deque<Event> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  size_t inFlight_ GUARDED_BY(mu_) = 0;
  bool flushNow_ GUARDED_BY(mu_) = false;
  std::string lastError_ GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> lastErrorAt_ GUARDED_BY(mu_);
  std::jthread thread_;  // owned; joined by Stop
};

std::string HostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer, so that a truncated name still ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

Notifier::Notifier(const std::vector<config::NotifyTarget>& targets, Options opts)
    : opts_([&] {
        // Filled in here because opts_ is const and the targets refer to it.
        if (opts.host.empty()) opts.host = HostName();
        return std::move(opts);
      }()),
      counts_(std::make_shared<metrics::Family>("brimfetch_notify_total", "Notifications by target and outcome.",
                                                metrics::Family::Type::kCounter,
                                                std::vector<std::string>{"target", "outcome"})) {
  // Needs opts_ and counts_, which are declared, and so initialised, before the list.
  auto built = build(targets);
  for (auto& t : built) {
    // A target that fails to start stays in the list without a thread.
    if (common::Status st = t->Start(); !st) common::log::Error(st.error().Text(), {{"target", t->settings().name}});
  }
  common::MutexLock lock(mu_);
  targets_ = std::move(built);
}

Notifier::~Notifier() { Stop(); }

// The targets come back unstarted, in configuration order.
std::vector<std::shared_ptr<Target>> Notifier::build(const std::vector<config::NotifyTarget>& targets) {
  std::vector<bool> bad(targets.size(), false);
  for (const TargetProblem& p : CheckTargets(targets, opts_.path)) {
    if (p.warning) {
      common::log::Warn(p.text);
    } else {
      bad[p.index] = true;
      common::log::Error(p.text + "; the target is left out");
    }
  }
  std::vector<std::shared_ptr<Target>> out;
  for (size_t i = 0; i < targets.size(); ++i) {
    // The index is the position in the configuration, so leaving out a bad first entry does not
    // rename the second.
    if (!bad[i]) out.push_back(std::make_shared<Target>(settingsOf(targets[i], i), opts_, opts_.host, counts_));
  }
  return out;
}

// The copied pointers keep targets alive while callers use them without mu_, even if Replace swaps
// the list meanwhile.
std::vector<std::shared_ptr<Target>> Notifier::current() const {
  common::MutexLock lock(mu_);
  return targets_;
}

size_t Notifier::Size() const {
  common::MutexLock lock(mu_);
  return targets_.size();
}

bool Notifier::Wants(std::string_view event) const {
  common::MutexLock lock(mu_);
  return std::any_of(targets_.begin(), targets_.end(), [&](const auto& t) { return t->Wants(event); });
}

void Notifier::Emit(const Event& event) {
  for (const auto& t : current()) {
    if (t->Wants(event.name)) t->Push(event);
  }
}

void Notifier::Replace(const std::vector<config::NotifyTarget>& targets) {
  std::vector<std::shared_ptr<Target>> fresh = build(targets);
  std::vector<std::shared_ptr<Target>> old;
  {
    common::MutexLock lock(mu_);
    // A copy: the running targets keep receiving events until the swap.
    old = targets_;
  }
  std::vector<std::shared_ptr<Target>> next;
  std::vector<std::shared_ptr<Target>> successors;  // changed targets that take over a queue
  for (auto& t : fresh) {
    auto same = std::find_if(old.begin(), old.end(), [&](const auto& o) {
      // The name is compared as well, since one derived from the position can change while the
      // settings stay the same.
      return o != nullptr && o->settings().def == t->settings().def && o->settings().name == t->settings().name;
    });
    if (same != old.end()) {
      // Leaves a null in `old`, so that two identical entries cannot claim the same running
      // target, and the last loop skips it.
      next.push_back(std::move(*same));  // keeps its thread and its queue
      *same = nullptr;
    } else {
      next.push_back(t);
      successors.push_back(t);
    }
  }
  for (auto& t : successors) {
    if (common::Status st = t->Start(); !st) common::log::Error(st.error().Text(), {{"target", t->settings().name}});
  }
  {
    common::MutexLock lock(mu_);
    targets_ = next;
  }
  // The replaced ones end outside the lock; a successor of the same name
  // takes what they still hold.
  for (auto& o : old) {
    if (o == nullptr) continue;
    // Halt comes before Take, so the worker cannot remove further events while the rest is handed
    // over.
    o->Halt();  // a delivery in flight is abandoned
    std::deque<Event> left = o->Take();
    auto heir = std::find_if(successors.begin(), successors.end(),
                             [&](const auto& t) { return t->settings().name == o->settings().name; });
    if (heir != successors.end()) {
      (*heir)->PushAll(std::move(left));
    } else {
      o->CountDropped(left.size());
    }
  }
}

bool Notifier::Flush(std::chrono::milliseconds bound) {
  const auto deadline = Steady::now() + bound;
  bool all = true;
  // WaitIdle stands left of && so that it runs even after an earlier target timed out; the other
  // way round, later batches would never be asked to send.
  for (const auto& t : current()) all = t->WaitIdle(deadline) && all;
  return all;
}

void Notifier::Stop() {
  std::vector<std::shared_ptr<Target>> all;
  {
    common::MutexLock lock(mu_);
    all = targets_;
  }
  // The targets stay listed, so Status and WriteMetrics still report them after a stop.
  for (const auto& t : all) t->Stop();
}

std::vector<TargetStatus> Notifier::Status() const {
  std::vector<TargetStatus> out;
  for (const auto& t : current()) out.push_back(t->Status());
  return out;
}

void Notifier::WriteMetrics(std::string& out) const {
  // Every target shows its series from the start, at zero.
  for (const auto& t : current()) {
    for (const char* outcome : {"delivered", "failed", "retried", "dropped"}) counts_->Add({t->settings().name, outcome}, 0);
  }
  // The family outlives a replaced target, so the counts of removed targets are kept.
  counts_->Write(out);
}

Event TaskEvent(const process::Task& task, const process::TaskResult& result, bool stopped) {
  Event e;
  // A task that succeeded is "done" here even when `stopped` is true.
  e.name = result.status ? "done" : (stopped ? "cancelled" : "failed");
  TaskInfo t;
  // Falls back to the journal's id: Id 0 with JournalId 7 gives "7". If the result is not
  // positive, the id stays unset.
  if (const int64_t id = task.Id != 0 ? task.Id : task.JournalId; id > 0) t.id = std::to_string(id);
  t.url = task.URL;
  t.tool = task.Tool;
  t.folder = task.OutputDir;
  t.state = e.name;
  // A negative status means there is no exit code to report.
  if (result.outcome.exitStatus >= 0) t.exit = result.outcome.exitStatus;
  // The tool's own reason is preferred to the general error text.
  if (!result.status) t.reason = result.outcome.reason.empty() ? result.status.error().Text() : result.outcome.reason;
  t.duration = std::chrono::duration<double>(result.took).count();
  e.task = std::move(t);
  return e;
}

void TaskEvents::Finished(const process::Task& task, const process::TaskResult& result) {
  const bool ok = static_cast<bool>(result.status);
  // A cancel ends the task as cancelled, whatever its tool did at the end.
  const char* name = result.cancelled ? "cancelled" : ok ? "done" : "failed";
  if (!notifier_->Wants(name)) return;
  Event e = TaskEvent(task, result, result.cancelled);
  // TaskEvent calls a success "done" even after a cancel, so name and state are both overwritten
  // to agree.
  e.name = name;
  if (e.task) e.task->state = name;
  notifier_->Emit(std::move(e));
}

void TaskEvents::Holding(const std::string& why) {
  // An empty reason tells that the hold is over, which makes no event.
  if (why.empty() || !notifier_->Wants("disk_low")) return;
  notifier_->Emit(Event{.name = "disk_low", .detail = "holding downloads: " + why});
}

Delivery DeliverNow(const config::NotifyTarget& target, const Event& event, const Options& opts,
                    const std::stop_token& stop) {
  // A throwaway family, so that a test delivery does not show in the notifier's metrics.
  auto counts = std::make_shared<metrics::Family>("x", "x", metrics::Family::Type::kCounter,
                                                  std::vector<std::string>{"target", "outcome"});
  // Declared before the target, which keeps a reference to it.
  Options o = opts;
  if (o.host.empty()) o.host = HostName();
  Target t(settingsOf(target, 0), o, o.host, counts);
  // Start is never called: Send runs on this thread, unbatched even if the target has a period.
  return t.Send({event}, false, stop, false);
}

}  // namespace brimfetch::notify
