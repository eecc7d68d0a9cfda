#include "process/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/lines.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/text.h"
#include "process/execute.h"
#include "process/input.h"
#include "process/task.h"
#include "urls/valid.h"

namespace brimfetch::process {

void Process::ProcessURL(const std::string& url) const {
  auto task = ResolveTask(cfg_, job_, url);
  if (!task) {
    common::log::Error(task.error().Text());
    return;
  }
  if (auto status = Execute(std::stop_token(), *task); !status) {
    common::log::Error(status.error().Text());
  }
}

common::Status Process::ProcessBatch() const {
  // Opened before any worker starts, so a missing file ends the process
  // without threads to abandon.
  auto fd = OpenForReading(job_.Input.File);
  if (!fd) {
    common::log::Errorf("Error opening file {}: {}", job_.Input.File, fd.error().Text());
    std::_Exit(1);
  }

  common::BoundedQueue<std::string> queue(kQueueCapacity);
  const auto delay = DelayFromSeconds(job_.Input.Delay);
  std::vector<std::jthread> workers;
  const int64_t count = std::max<int64_t>(cfg_.Workers.Num, 1);
  workers.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    auto worker = common::StartThread<std::jthread>(fmt::format("starting worker {} of {}", i + 1, count), [this, &queue, delay] {
      while (auto url = queue.Pop()) {
        if (!urls::IsValidURL(*url)) continue;
        ProcessURL(*url);
        // The pause belongs to the worker and follows failures too.
        if (delay.count() > 0) common::SleepFor(delay, std::stop_token());
      }
    });
    if (!worker) {
      queue.Close();
      workers.clear();  // joins the ones started, which find the queue closed
      ::close(*fd);
      return common::Fail(std::move(worker.error()));
    }
    workers.push_back(std::move(*worker));
  }

  common::LineReader reader(*fd);
  std::string_view line;
  while (reader.Next(line)) {
    line = common::TrimSpace(line);
    if (!line.empty()) queue.Push(std::string(line));
  }
  if (const auto& err = reader.Err()) {
    common::log::Errorf("stopped reading {} at line {}: {}", job_.Input.File, reader.LineNumber(),
                        err->Text());
  }
  queue.Close();
  workers.clear();  // joins
  ::close(*fd);
  return {};
}

}  // namespace brimfetch::process
