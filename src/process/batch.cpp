#include "process/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/lines.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/quote.h"
#include "common/sync.h"
#include "process/execute.h"
#include "process/input.h"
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

}  // namespace

// The progress line of a run on a terminal: "[finished/read] F failed, R
// running: <the URL started last>". Drawn again at every start and end of a
// task, never on a timer, so an idle run makes no wake-ups.
class Process::Progress {
 public:
  explicit Progress(bool wanted) : shown_(wanted && common::log::StatusLineAvailable()) {}
  ~Progress() {
    if (shown_) common::log::SetStatusLine({});
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A URL was read; shown with the next start or end.
  void Read() { read_.fetch_add(1, std::memory_order_relaxed); }

  void Started(const std::string& url) EXCLUDES(mu_) {
    if (!shown_) return;
    common::MutexLock lock(mu_);
    ++running_;
    current_ = url;
    draw();
  }

  void Ended(Outcome outcome, bool started) EXCLUDES(mu_) {
    if (!shown_) return;
    common::MutexLock lock(mu_);
    if (started) --running_;
    ++finished_;
    if (outcome == Outcome::kFailed) ++failed_;
    draw();
  }

 private:
  // Under mu_, so that a later count is never overdrawn by an earlier one.
  void draw() REQUIRES(mu_) {
    std::string text = fmt::format("[{}/{}] {} failed", finished_, read_.load(std::memory_order_relaxed), failed_);
    if (running_ > 0) text += fmt::format(", {} running: {}", running_, current_);
    common::log::SetStatusLine(text);
  }

  const bool shown_;
  std::atomic<size_t> read_{0};
  common::Mutex mu_;
  size_t finished_ GUARDED_BY(mu_) = 0;
  size_t failed_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  std::string current_ GUARDED_BY(mu_);
};

Outcome Process::run(const std::string& url, const Stops& stops, bool nullInput, ToolSlots* slots,
                     std::chrono::nanoseconds delay, Progress* progress) const {
  auto task = ResolveTask(cfg_, job_, url);
  if (!task) {
    common::log::Error(task.error().Text());
    progress->Ended(Outcome::kFailed, false);
    return Outcome::kFailed;
  }
  task->NullInput = nullInput;
  // A capped tool's slot is held through the pause, as in the daemon's pool,
  // which spaces out the runs of a tool that sites rate-limit.
  const common::SemaphoreSlot slot = slots != nullptr ? slots->Acquire(task->Tool, stops.term) : common::SemaphoreSlot();
  if (stops.term.stop_requested()) return Outcome::kStopped;

  progress->Started(url);
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = Outcome::kOk;
  ToolOutcome ended;
  const common::Status status = ExecuteWithTerm(stops.kill, stops.term, *task, opts_.env, &ended);
  LogEnded(*task, status, ended, std::chrono::steady_clock::now() - start);
  if (!status) {
    const bool stopped = stops.term.stop_requested() || stops.kill.stop_requested();
    outcome = stopped ? Outcome::kStopped : Outcome::kFailed;
  }
  progress->Ended(outcome, true);
  // The pause belongs to the worker and follows failures too.
  if (delay.count() > 0) common::SleepFor(delay, stops.term);
  return outcome;
}

Outcome Process::print(const std::string& url) const {
  auto task = ResolveTask(cfg_, job_, url);
  auto argv = task ? ToolCommand(*task) : common::Result<std::vector<std::string>>(common::Fail(task.error()));
  if (!argv) {
    common::log::Error(argv.error().Text());
    return Outcome::kFailed;
  }
  // A line that pastes into a shell after its "[tool]" prefix.
  std::string line = DryRunLine(*task, *argv) + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return Outcome::kOk;
}

Outcome Process::ProcessURL(const std::string& url, const Stops& stops) const {
  if (opts_.dryRun) return print(url);
  Progress progress(opts_.progress);
  progress.Read();
  return run(url, stops, false, nullptr, std::chrono::nanoseconds(0), &progress);
}

common::Result<BatchReport> Process::ProcessBatch(const Stops& stops) const {
  // Opened before any worker starts, so a missing file ends the batch
  // without threads to abandon.
  auto fd = OpenBatchInput(job_.Input.File, stops.term);
  if (!fd) {
    BatchReport report;
    if (fd.error().Is(ECANCELED)) {  // stopped while waiting for a FIFO's writer
      report.unread = true;
      return report;
    }
    report.unopened = common::Error(fmt::format("Error opening file {}: {}", job_.Input.File, fd.error().Text()));
    return report;
  }
  const bool nullInput = isStandardInput(fd->Get());
  const auto start = std::chrono::steady_clock::now();

  common::BoundedQueue<std::string> queue(kQueueCapacity);
  ToolSlots slots(cfg_.Tools);
  Progress progress(opts_.progress && !opts_.dryRun);
  const auto delay = DelayFromSeconds(job_.Input.Delay);
  std::atomic<size_t> counts[3] = {0, 0, 0};  // by Outcome
  std::vector<std::jthread> workers;
  const int64_t count = opts_.dryRun ? 1 : std::max<int64_t>(cfg_.Workers.Num, 1);
  workers.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    auto worker = common::StartThread<std::jthread>(
        fmt::format("starting worker {} of {}", i + 1, count),
        [this, &queue, &slots, &progress, &counts, &stops, delay, nullInput] {
          while (auto url = queue.Pop(stops.term)) {
            const Outcome o = opts_.dryRun ? print(*url) : run(*url, stops, nullInput, &slots, delay, &progress);
            counts[static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed);
          }
        });
    if (!worker) {
      queue.Close();
      workers.clear();  // joins the ones started, which find the queue closed
      return common::Fail(std::move(worker.error()));
    }
    workers.push_back(std::move(*worker));
  }

  BatchReport report;
  common::TrimmedLines reader(fd->Get(), stops.term);
  std::string_view line;
  bool more = false;
  while ((more = reader.Next(line))) {
    // Checked here, where the line number is known, so that the user learns
    // which line was dropped.
    if (!urls::IsValidURL(line)) {
      logSkippedLine(job_.Input.File, reader.LineNumber(), line);
      continue;
    }
    progress.Read();  // before a worker can take it, so that no count runs ahead of it
    if (queue.Push(std::string(line), stops.term) != common::BoundedQueue<std::string>::PushResult::kPushed) {
      ++report.notProcessed;
      break;
    }
  }
  const bool canceled = reader.Err() && reader.Err()->Is(ECANCELED);
  if (const auto& err = reader.Err(); err && !canceled) {
    common::log::Errorf("stopped reading {} at line {}: {}", job_.Input.File, reader.LineNumber(),
                        err->Text());
  }
  report.unread = more || canceled;
  queue.Close();
  workers.clear();  // joins

  // After a stop, what the workers never took is left in the queue.
  while (queue.Pop()) ++report.notProcessed;
  report.ok = counts[static_cast<size_t>(Outcome::kOk)].load();
  report.failed = counts[static_cast<size_t>(Outcome::kFailed)].load();
  report.notProcessed += counts[static_cast<size_t>(Outcome::kStopped)].load();
  common::log::Info("done", {{"ok", std::to_string(report.ok)},
                             {"failed", std::to_string(report.failed)},
                             {"took", took(start)}});
  return report;
}

}  // namespace brimfetch::process
