/*
 * Turns a snapshot of the daemon's state into text: JSON documents for the status and the jobs
 * list, and metrics lines appended to the caller's string. The functions keep no state of their
 * own; the caller fills the input structs first, and only a running task's last line is still read
 * while the document is built. Where a function takes `full`, that flag decides what the reader
 * learns: names, URLs and error texts with it, mostly bare counts without it. Both documents share
 * FormatTime for their times, write null for a value that is not there, and end in a newline.
 */
#include "daemon/status.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metrics/metrics.h"

namespace brimfetch::daemon {

// Works in UTC and drops fractions of a second: the epoch itself gives "1970-01-01T00:00:00Z".
// gmtime_r fills the local `tm`, so calls from several threads do not share a buffer as they would
// with gmtime.
std::string FormatTime(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // A four-digit year takes 20 characters, well inside the 32 bytes. strftime returns 0 when the
  // text does not fit, which would give an empty string here.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The ordered JSON type prints keys in the order they are first assigned, so moving an assignment
// moves the key in the output. "cluster", "pacing" and "notify" are left out, not null, when their
// input is missing; "restricted" tells the reader which form it got.
std::string StatusDocument(const StatusInputs& in, bool full) {
  using json = nlohmann::ordered_json;
  auto timeOrNull = [](const std::optional<WallTime>& t) { return t ? json(FormatTime(*t)) : json(nullptr); };

  json doc;
  doc["version"] = in.version;
  doc["started"] = FormatTime(in.started);
  // The digest would let another account confirm a guess of the file.
  doc["config"] = full ? json{{"digest", in.configDigest}, {"loaded", FormatTime(in.configLoaded)}}
                       : json{{"loaded", FormatTime(in.configLoaded)}};
  doc["workers"] = in.workers;
  doc["restricted"] = !full;

  // Every capped tool, and every tool with tasks running or waiting.
  std::set<std::string> names;
  // The set joins both sources without duplicates and in sorted order. With a cap of 2 on "b" and
  // tasks of "a" and "b", the list is "a" with a null cap, then "b" with cap 2.
  for (const auto& [tool, cap] : in.caps) names.insert(tool);
  for (const auto& [tool, counts] : in.tasks.tools) names.insert(tool);
  json tools = json::array();
  for (const std::string& tool : names) {
    auto cap = in.caps.find(tool);
    auto counts = in.tasks.tools.find(tool);
    // A capped tool with no tasks has no entry in the counts, so a default one stands in.
    const ToolCounts c = counts == in.tasks.tools.end() ? ToolCounts{} : counts->second;
    tools.push_back({{"tool", tool},
                     {"cap", cap == in.caps.end() ? json(nullptr) : json(cap->second)},
                     {"running", c.running},
                     {"waiting", c.waiting}});
  }
  doc["tools"] = std::move(tools);
  doc["queue"] = in.tasks.waiting;
  doc["paused"] = in.paused.all;
  doc["paused_tools"] = in.paused.tools;
  doc["retry_waiting"] = in.retries.waiting;
  doc["running_count"] = in.tasks.running.size();
  if (full) {
    json running = json::array();
    for (const RunningTask& r : in.tasks.running) {
      json t = {{"url", r.url}, {"tool", r.tool}, {"folder", r.folder}, {"started", FormatTime(r.started)}};
      // Ids go out as text because readers that hold JSON numbers as doubles lose digits above
      // 2^53. An id of 0 means the task has none.
      t["id"] = r.id != 0 ? json(std::to_string(r.id)) : json(nullptr);
      // What it is doing: added keys, after those readers already know.
      const auto ran = std::chrono::duration_cast<std::chrono::seconds>(in.now - r.started);
      // Whole seconds, rounded down: 90.7 seconds show as 90. The wall clock can be set back, so a
      // start at or after `now` gives 0, not a negative time.
      t["running_seconds"] = in.now > r.started ? ran.count() : 0;
      // Taken once into a local, so that the test for empty and the value sent see the same line
      // even if the tool prints another meanwhile. A task without a `live` source counts as having
      // no line.
      std::string line = r.live ? r.live->Get() : std::string();
      t["last_line"] = line.empty() ? json(nullptr) : json(std::move(line));
      t["bytes_written"] = r.bytesWritten ? json(*r.bytesWritten) : json(nullptr);
      // Its tool runs on here although another daemon took its entry over.
      if (in.cluster) t["lost_claim"] = r.lostClaim;
      running.push_back(std::move(t));
    }
    doc["running"] = std::move(running);
    // What a submission may name: the page's choice of tool.
    doc["configured_tools"] = in.configuredTools;
  }

  json jobs = json::array();
  for (const JobStatus& j : in.jobs) {
    jobs.push_back({{"index", j.index},
                    {"schedule", j.schedule},
                    {"next", timeOrNull(j.next)},
                    {"last", timeOrNull(j.last)},
                    {"last_outcome", j.lastOutcome.empty() ? json(nullptr) : json(j.lastOutcome)}});
  }
  doc["jobs"] = std::move(jobs);

  if (in.cluster) {
    const ClusterStatus& c = *in.cluster;
    // An empty error text is what counts as reachable. The numbers beside it are written either
    // way, so a reader has to look at "reachable" before using them.
    json cluster = {{"reachable", c.error.empty()},
                    {"stream_length", c.view.length},
                    {"pending", c.view.pending},
                    {"held", c.held},
                    {"consumer_count", c.view.consumers.size()}};
    if (full) {
      cluster["queue"] = c.queue;
      cluster["consumer"] = c.consumer;
      cluster["error"] = c.error.empty() ? json(nullptr) : json(c.error);
      // Started as an explicit object so that no pending entries print as {}; a plain json value
      // that never gets a key would print as null.
      json pending = json::object();
      for (const auto& [name, n] : c.view.pendingBy) pending[name] = n;
      cluster["pending_by_consumer"] = std::move(pending);
      cluster["consumers"] = c.view.consumers;
      // Tools still running here for entries another daemon took over.
      cluster["lost_claims"] = c.lostClaims;
    }
    doc["cluster"] = std::move(cluster);
  }

  if (in.pacing) {
    const process::GatesView& p = *in.pacing;
    json pacing;
    json waiting;
    for (int w = 0; w < process::kWaitKinds; ++w) waiting[process::WaitName(static_cast<process::Wait>(w))] = p.waiting[w];
    pacing["waiting"] = std::move(waiting);
    // Sites and folders are the owner's: a peer of another account sees counts.
    if (full) {
      json rates = json::array();
      for (const process::RateView& r : p.rates) {
        // Tokens are cut to two decimals, not rounded, so the document never shows more than there
        // are: 0.999 becomes 0.99, where rounding would show a full token. The next start also
        // loses its fraction of a second.
        rates.push_back({{"site", r.site},
                         {"rate", r.rate},
                         {"burst", r.burst},
                         {"scope", r.scope},
                         {"tokens", std::floor(r.tokens * 100) / 100},
                         {"next_start", FormatTime(std::chrono::time_point_cast<std::chrono::seconds>(r.nextStart))}});
      }
      pacing["rates"] = std::move(rates);
      json disk = json::array();
      for (const process::DiskHold& h : p.disk) {
        disk.push_back({{"folder", h.folder}, {"free", h.free}, {"min_free", h.floor}});
      }
      pacing["disk_holds"] = std::move(disk);
    } else {
      // The same key holds a number here and a list of folders in the full form; readers tell them
      // apart by "restricted".
      pacing["disk_holds"] = p.disk.size();
    }
    doc["pacing"] = std::move(pacing);
  }

  // Only for a trusted peer: a last error names hosts the targets talk to.
  if (full && !in.notify.empty()) {
    json targets = json::array();
    for (const notify::TargetStatus& t : in.notify) {
      targets.push_back({{"name", t.name},
                         {"kind", t.kind},
                         {"target", t.shownAs},
                         {"queued", t.queued},
                         {"last_error", t.lastError.empty() ? json(nullptr) : json(t.lastError)},
                         {"last_error_at", t.lastErrorAt ? json(FormatTime(*t.lastErrorAt)) : json(nullptr)}});
    }
    doc["notify"] = std::move(targets);
  }

  if (full) {
    json recent = json::array();
    // Newest first: what a reader looks for.
    for (auto it = in.tasks.recent.rbegin(); it != in.tasks.recent.rend(); ++it) {
      const FinishedTask& f = *it;
      // A negative exit status stands for no exit status and a signal of 0 for no signal, and both
      // become null. An exit status of 0 is a real value and stays 0.
      json t = {{"url", f.url},
                {"tool", f.tool},
                {"folder", f.folder},
                {"outcome", f.ok ? "success" : "failure"},
                {"exit_status", f.exitStatus >= 0 ? json(f.exitStatus) : json(nullptr)},
                {"signal", f.signal != 0 ? json(f.signal) : json(nullptr)},
                {"duration_seconds", f.seconds},
                {"finished", FormatTime(f.finished)}};
      // Only failures carry these two keys; for a success they are absent rather than null.
      if (!f.ok) {
        t["error"] = f.error;
        t["reason"] = f.reason;
      }
      recent.push_back(std::move(t));
    }
    doc["recent"] = std::move(recent);
    // The tasks waiting for their retry, soonest first.
    std::vector<const journal::Record*> soonest;
    // Records without a due time are dropped here because the sort and the output below
    // dereference `due`. The pointers refer to `in.waiting`, which stays unchanged for the whole
    // call, so no record is copied.
    for (const journal::Record& r : in.waiting) {
      if (r.due) soonest.push_back(&r);
    }
    // Stable, so records due at the same moment keep the order they came in.
    std::stable_sort(soonest.begin(), soonest.end(),
                     [](const journal::Record* a, const journal::Record* b) { return *a->due < *b->due; });
    json waiting = json::array();
    for (const journal::Record* r : soonest) {
      waiting.push_back({{"id", std::to_string(r->id)},
                         {"url", r->url},
                         {"tool", r->tool},
                         {"attempts", r->attempts},
                         {"reason", r->reason},
                         {"due", FormatTime(*r->due)}});
    }
    doc["retry_due"] = std::move(waiting);
  } else {
    doc["recent_count"] = in.tasks.recent.size();
  }
  // Tool output and URLs need not be valid UTF-8: replace what is not.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The gauge goes through the helper, while the counter's HELP, TYPE and sample lines are written
// out by hand. Everything is appended, so `out` may already hold other metrics.
void WriteRetryMetrics(std::string& out, const queue::RetryCounts& retries) {
  metrics::WriteGauge(out, "brimfetch_tasks_waiting", "Failed tasks waiting for their retry.",
                      static_cast<double>(retries.waiting));
  out += "# HELP brimfetch_task_retries_total Failed tasks kept for another run since the start.\n"
         "# TYPE brimfetch_task_retries_total counter\n"
         "brimfetch_task_retries_total " + metrics::FormatNumber(static_cast<double>(retries.retried)) + "\n";
}

void WritePacingMetrics(std::string& out, const process::GatesView& pacing) {
  // HELP and TYPE come once, ahead of the family's samples, and the exposition format wants a
  // family's lines together. That is why the two families take two loops over the same reasons
  // instead of one.
  out += "# HELP brimfetch_task_waits_total Tasks that waited to start, by what they waited for.\n"
         "# TYPE brimfetch_task_waits_total counter\n";
  for (int w = 0; w < process::kWaitKinds; ++w) {
    // Doubled braces are fmt's escape for single ones, so a line reads as the metric name,
    // {reason="..."} and the number. Reasons with a count of 0 are printed too, which keeps each
    // series present from the first scrape.
    out += fmt::format("brimfetch_task_waits_total{{reason=\"{}\"}} {}\n", process::WaitName(static_cast<process::Wait>(w)),
                       pacing.waits[w]);
  }
  out += "# HELP brimfetch_tasks_held Tasks waiting to start now, by what they wait for.\n"
         "# TYPE brimfetch_tasks_held gauge\n";
  for (int w = 0; w < process::kWaitKinds; ++w) {
    out += fmt::format("brimfetch_tasks_held{{reason=\"{}\"}} {}\n", process::WaitName(static_cast<process::Wait>(w)),
                       pacing.waiting[w]);
  }
  metrics::WriteGauge(out, "brimfetch_disk_holds", "Folders whose free space is below a task's min_free.",
                      static_cast<double>(pacing.disk.size()));
}

void WritePauseMetrics(std::string& out, const PauseState& paused) {
  // The two gauges are independent: a whole pause with two tools also paused by name gives 1 and
  // 2.
  metrics::WriteGauge(out, "brimfetch_queue_paused", "Whether the queue is paused for every tool (1) or not (0).",
                      paused.all ? 1 : 0);
  metrics::WriteGauge(out, "brimfetch_queue_paused_tools", "Tools the queue is paused for, beside a whole pause.",
                      static_cast<double>(paused.tools.size()));
}

// Joins three sources by the job's index in the configuration: the job itself, its scheduler entry
// and the tally of its last firing. A job the scheduler does not list still gets its object, with
// null for "schedule" and "next", but it can have a last run from the tally.
std::string JobsDocument(const JobsInputs& in) {
  using json = nlohmann::ordered_json;
  auto timeOrNull = [](const std::optional<WallTime>& t) { return t ? json(FormatTime(*t)) : json(nullptr); };
  json jobs = json::array();
  for (size_t i = 0; i < in.jobs.size(); ++i) {
    const config::Job& job = in.jobs[i];
    std::optional<WallTime> next, last;
    std::string outcome;
    json schedule = nullptr;
    for (const JobStatus& s : in.scheduled) {
      if (s.index != i) continue;
      schedule = s.schedule;
      next = s.next;
      last = s.last;
      outcome = s.lastOutcome;
    }
    json tasks = nullptr;
    // Firings that queue go through the tally, scheduled or run by hand; a
    // later one of the schedule's that another daemon took is told as such.
    if (auto f = in.firings.find(i); f != in.firings.end() && (!last || f->second.when >= *last)) {
      // The later of the two sources wins, and a tie goes to the tally. With a scheduled run at
      // 10:00, a firing by hand at 10:05 replaces time and outcome and adds its task counts; a
      // firing at 09:00 is passed over, and "last_tasks" stays null.
      last = f->second.when;
      outcome = f->second.outcome;
      tasks = {{"queued", f->second.queued},
               {"running", f->second.running},
               {"done", f->second.done},
               {"failed", f->second.failed},
               {"skipped", f->second.skipped}};
    }
    jobs.push_back({{"index", i},
                    {"name", job.Name.empty() ? json(nullptr) : json(job.Name)},
                    {"schedule", schedule},
                    {"next", timeOrNull(next)},
                    {"last", timeOrNull(last)},
                    {"last_outcome", outcome.empty() ? json(nullptr) : json(outcome)},
                    {"last_tasks", std::move(tasks)}});
  }
  // A braced list holding one pair that starts with a string becomes an object, so this is
  // {"jobs": [...]} and not a nested array.
  json doc = {{"jobs", std::move(jobs)}};
  // An indent of -1 prints everything on one line. The replace handler puts U+FFFD where bytes are
  // not valid UTF-8; the library's default handler would throw on them.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Writes in three stages: whether the queue answered and the lost claims in every case, the
// queue's counts only when it answered, and the gauge that names consumers only with `full`.
void WriteClusterMetrics(std::string& out, const ClusterStatus& c, bool full) {
  metrics::WriteGauge(out, "brimfetch_queue_up", "Whether the shared queue answered (1) or not (0).",
                      c.error.empty() ? 1 : 0);
  metrics::Family lost("brimfetch_queue_lost_claims_total",
                       "Entries another daemon took over while this one still ran their tools.",
                       metrics::Family::Type::kCounter, {});
  lost.Set({}, static_cast<double>(c.lostClaimsTotal));
  lost.Write(out);
  // With no answer the remaining gauges are left out, so a graph shows a gap rather than a number
  // the queue did not confirm.
  if (!c.error.empty()) return;
  metrics::WriteGauge(out, "brimfetch_queue_stream_length", "Entries in the shared queue not yet finished.",
                      static_cast<double>(c.view.length));
  metrics::WriteGauge(out, "brimfetch_queue_consumers", "Consumers the shared queue's group has seen.",
                      static_cast<double>(c.view.consumers.size()));
  metrics::WriteGauge(out, "brimfetch_queue_held", "Entries this daemon has taken and not yet finished.",
                      static_cast<double>(c.held));
  if (!full) return;
  metrics::Family pending("brimfetch_queue_pending", "Entries delivered to a consumer and not yet acknowledged.",
                          metrics::Family::Type::kGauge, {"consumer"});
  // Zeros first, then the real counts over them: consumers host-a and host-b with 2 pending for
  // host-b give 0 and 2. In the other order the zeros would wipe out the counts.
  for (const std::string& name : c.view.consumers) pending.Set({name}, 0);
  for (const auto& [name, n] : c.view.pendingBy) pending.Set({name}, static_cast<double>(n));
  pending.Write(out);
}

}  // namespace brimfetch::daemon
