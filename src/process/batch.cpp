#include "process/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/lines.h"
#include "common/log.h"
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

}  // namespace

bool Process::run(const std::string& url, const Stops& stops, bool nullInput, ToolSlots* slots,
                  std::chrono::nanoseconds delay) const {
  auto task = ResolveTask(cfg_, job_, url);
  if (!task) {
    common::log::Error(task.error().Text());
    return true;
  }
  task->NullInput = nullInput;
  // A capped tool's slot is held through the pause, as in the daemon's pool,
  // which spaces out the runs of a tool that sites rate-limit.
  const common::SemaphoreSlot slot = slots != nullptr ? slots->Acquire(task->Tool, stops.term) : common::SemaphoreSlot();
  bool completed = true;
  if (stops.term.stop_requested()) {
    completed = false;
  } else if (auto status = ExecuteWithTerm(stops.kill, stops.term, *task); !status) {
    common::log::Error(status.error().Text());
    completed = !stops.term.stop_requested() && !stops.kill.stop_requested();
  }
  // The pause belongs to the worker and follows failures too.
  if (delay.count() > 0) common::SleepFor(delay, stops.term);
  return completed;
}

bool Process::ProcessURL(const std::string& url, const Stops& stops) const {
  return run(url, stops, false, nullptr, std::chrono::nanoseconds(0));
}

common::Result<BatchReport> Process::ProcessBatch(const Stops& stops) const {
  // Opened before any worker starts, so a missing file ends the batch
  // without threads to abandon.
  auto fd = OpenBatchInput(job_.Input.File);
  if (!fd) {
    BatchReport report;
    report.unopened = common::Error(fmt::format("Error opening file {}: {}", job_.Input.File, fd.error().Text()));
    return report;
  }
  const bool nullInput = isStandardInput(fd->Get());

  common::BoundedQueue<std::string> queue(kQueueCapacity);
  ToolSlots slots(cfg_.Tools);
  const auto delay = DelayFromSeconds(job_.Input.Delay);
  std::atomic<size_t> stopped{0};
  std::vector<std::jthread> workers;
  const int64_t count = std::max<int64_t>(cfg_.Workers.Num, 1);
  workers.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    auto worker = common::StartThread<std::jthread>(fmt::format("starting worker {} of {}", i + 1, count),
                                                    [this, &queue, &slots, &stopped, &stops, delay, nullInput] {
      while (auto url = queue.Pop(stops.term)) {
        if (!run(*url, stops, nullInput, &slots, delay)) stopped.fetch_add(1, std::memory_order_relaxed);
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
  report.notProcessed += stopped.load();
  return report;
}

}  // namespace brimfetch::process
