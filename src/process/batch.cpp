#include "process/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/lines.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/quote.h"
#include "process/execute.h"
#include "process/input.h"
#include "process/intake.h"
#include "process/pool.h"
#include "process/task.h"
#include "urls/valid.h"

namespace brimfetch::process {
namespace {

// Enough of a pasted line to recognise it without flooding the log.
constexpr size_t kShownLineBytes = 200;

void logSkippedLine(const std::string& file, size_t number, std::string_view line) {
  size_t cut = std::min(line.size(), kShownLineBytes);
  // Never split a UTF-8 sequence.
  while (cut < line.size() && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  const std::string lineNo = std::to_string(number);
  common::log::Warn("skipped a line that is not a URL",
                    {{"file", file}, {"line", lineNo}, {"text", line.substr(0, cut)}});
}

// True when `fd` reads the same file as the program's standard input
// (-i /dev/stdin): a tool reading its input would then eat the URL list.
bool isStandardInput(int fd) {
  struct stat in {}, st {};
  if (::fstat(STDIN_FILENO, &in) != 0 || ::fstat(fd, &st) != 0) return false;
  return in.st_dev == st.st_dev && in.st_ino == st.st_ino;
}

std::string took(std::chrono::steady_clock::time_point since) { return TookText(std::chrono::steady_clock::now() - since); }

// Hears of every task of a run: counts how each ended and, on a terminal,
// draws the progress line "[finished/read] F failed, R running: <the URL
// started last>". Drawn again at every start and end of a task, never on a
// timer, so an idle run makes no wake-ups.
class RunObserver final : public TaskObserver {
 public:
  RunObserver(bool progress, const Stops& stops, std::function<void(const Task&, const TaskResult&, bool)> finished)
      : shown_(progress && common::log::StatusLineAvailable()), stops_(stops), onFinished_(std::move(finished)) {}
  ~RunObserver() override {
    if (shown_) common::log::SetStatusLine({});
  }
  RunObserver(const RunObserver&) = delete;
  RunObserver& operator=(const RunObserver&) = delete;

  // Told before a worker can take the task, so that no count runs ahead of it.
  void Queued(const Task&) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    ++read_;
  }
  // Refused by the stop: still read, and left for the "not processed" count.
  void Unqueued(const Task&) override {}

  void Started(const Task& task) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    ++running_;
    current_ = task.URL;
    draw();
  }

  void Finished(const Task& task, const TaskResult& result) override EXCLUDES(mu_) {
    Outcome outcome = Outcome::kOk;
    if (!result.status) {
      const bool stopped = stops_.term.stop_requested() || stops_.kill.stop_requested();
      outcome = stopped ? Outcome::kStopped : Outcome::kFailed;
    }
    if (onFinished_) onFinished_(task, result, outcome == Outcome::kStopped);
    common::MutexLock lock(mu_);
    --running_;
    count(outcome);
  }

  void Holding(const std::string& why) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    held_ = why;
    draw();
  }

  // A URL read and ended without the pool: unresolved, or printed by a dry run.
  void Ended(Outcome outcome) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    ++read_;
    count(outcome);
  }

  size_t Ok() const EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return ok_;
  }
  size_t Failed() const EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return failed_;
  }
  // Read but neither downloaded nor failed: stopped while running, kept from
  // its start, or never taken from the queue.
  size_t NotProcessed() const EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return read_ - ok_ - failed_;
  }

 private:
  void count(Outcome outcome) REQUIRES(mu_) {
    ++finished_;
    if (outcome == Outcome::kOk) ++ok_;
    if (outcome == Outcome::kFailed) ++failed_;
    draw();
  }
  // Under mu_, so that a later count is never overdrawn by an earlier one.
  void draw() REQUIRES(mu_) {
    if (!shown_) return;
    std::string text = fmt::format("[{}/{}] {} failed", finished_, read_, failed_);
    if (running_ > 0) text += fmt::format(", {} running: {}", running_, current_);
    if (!held_.empty()) text += ", holding downloads: " + held_;
    common::log::SetStatusLine(text);
  }

  const bool shown_;
  const Stops stops_;
  const std::function<void(const Task&, const TaskResult&, bool)> onFinished_;
  mutable common::Mutex mu_;
  size_t read_ GUARDED_BY(mu_) = 0;
  size_t finished_ GUARDED_BY(mu_) = 0;
  size_t ok_ GUARDED_BY(mu_) = 0;
  size_t failed_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  std::string current_ GUARDED_BY(mu_);
  std::string held_ GUARDED_BY(mu_);  // why starts are held for want of space; empty: they are not
};

// The run's pool: `term` ends its waits and asks the tools to end, `kill`
// ends them; a task the stop reached before its start is left for the
// "not processed" count, without a line of its own.
common::Result<std::unique_ptr<Pool>> runPool(const config::Config& cfg, const RunOptions& opts, int64_t workers,
                                              const Stops& stops, std::shared_ptr<RunObserver> observer) {
  PoolSetup setup;
  setup.stop = stops.term;
  setup.kill = stops.kill;
  setup.terminate = stops.term;
  setup.workers = workers;
  setup.quietWhenStopped = true;
  setup.observer = std::move(observer);
  setup.env = opts.env;
  setup.pacing = cfg.Pacing;
  // A run ends when its list is done: tasks outside their window or short
  // of space are waited for, not left.
  setup.waitOutHolds = true;
  return NewPool(cfg.Tools, std::move(setup));
}

}  // namespace

Outcome Process::print(const std::string& url) const {
  Intake in = TakeIn(cfg_, opts_.request, std::span(&url, 1));
  if (in.tasks.empty()) return Outcome::kFailed;
  const Task& task = in.tasks.front();
  auto argv = ToolCommand(task);
  if (!argv) {
    common::log::Error(argv.error().Text());
    return Outcome::kFailed;
  }
  // A line that pastes into a shell after its "[tool]" prefix.
  std::string line = DryRunLine(task, *argv) + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return Outcome::kOk;
}

common::Result<Outcome> Process::ProcessURL(const std::string& url, const Stops& stops) const {
  if (opts_.dryRun) return print(url);
  auto observer = std::make_shared<RunObserver>(opts_.progress, stops, opts_.finished);
  Request request = opts_.request;
  request.DelaySeconds = 0;  // nothing follows one URL
  Intake in = TakeIn(cfg_, request, std::span(&url, 1));
  if (in.tasks.empty()) {
    observer->Ended(Outcome::kFailed);
    return Outcome::kFailed;
  }
  auto pool = runPool(cfg_, opts_, 1, stops, observer);
  if (!pool) return common::Fail(std::move(pool.error()));
  (*pool)->Offer(std::move(in.tasks.front()));  // refused only by the stop, which leaves it not processed
  (*pool)->Shutdown();
  if (observer->Ok() > 0) return Outcome::kOk;
  return observer->Failed() > 0 ? Outcome::kFailed : Outcome::kStopped;
}

common::Result<BatchReport> Process::ProcessBatch(const Stops& stops) const {
  // Opened before any worker starts, so a missing file ends the batch
  // without threads to abandon.
  auto fd = OpenBatchInput(opts_.input, stops.term);
  if (!fd) {
    BatchReport report;
    if (fd.error().Is(ECANCELED)) {  // stopped while waiting for a FIFO's writer
      report.unread = true;
      return report;
    }
    report.unopened = common::Error(fmt::format("Error opening file {}: {}", opts_.input, fd.error().Text()));
    return report;
  }
  const bool nullInput = isStandardInput(fd->Get());
  const auto start = std::chrono::steady_clock::now();

  auto observer = std::make_shared<RunObserver>(opts_.progress && !opts_.dryRun, stops, opts_.finished);
  // A dry run prints on this thread, which keeps the order of the input.
  std::unique_ptr<Pool> pool;
  if (!opts_.dryRun) {
    auto started = runPool(cfg_, opts_, opts_.workers, stops, observer);
    if (!started) return common::Fail(std::move(started.error()));
    pool = std::move(*started);
  }

  BatchReport report;
  common::TrimmedLines reader(fd->Get(), stops.term);
  std::string_view line;
  bool more = false;
  while ((more = reader.Next(line))) {
    // A comment line, as in a shell script or a list exported by another
    // downloader: no URL can start with "#", so nothing is lost.
    if (line.starts_with('#')) continue;
    // Checked here, where the line number is known, so that the user learns
    // which line was dropped.
    if (!urls::IsValidURL(line)) {
      logSkippedLine(opts_.input, reader.LineNumber(), line);
      continue;
    }
    const std::string url(line);
    if (opts_.dryRun) {
      if (stops.term.stop_requested()) {
        ++report.notProcessed;
        break;
      }
      observer->Ended(print(url));
      continue;
    }
    Intake in = TakeIn(cfg_, opts_.request, std::span(&url, 1));
    if (in.tasks.empty()) {
      observer->Ended(Outcome::kFailed);
      continue;
    }
    in.tasks.front().NullInput = nullInput;
    if (pool->Offer(std::move(in.tasks.front())) != Pool::EnqueueResult::kQueued) break;
  }
  const bool canceled = reader.Err() && reader.Err()->Is(ECANCELED);
  if (const auto& err = reader.Err(); err && !canceled) {
    common::log::Errorf("stopped reading {} at line {}: {}", opts_.input, reader.LineNumber(), err->Text());
  }
  report.unread = more || canceled;
  // Runs what is queued; after a stop, what the workers never took is left
  // in the queue and counted below.
  if (pool) pool->Shutdown();

  report.ok = observer->Ok();
  report.failed = observer->Failed();
  report.notProcessed += observer->NotProcessed();
  common::log::Info("done", {{"ok", std::to_string(report.ok)},
                             {"failed", std::to_string(report.failed)},
                             {"took", took(start)}});
  return report;
}

}  // namespace brimfetch::process
