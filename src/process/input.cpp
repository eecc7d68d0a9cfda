#include "process/input.h"

#include <fmt/format.h>

#include "common/fd.h"
#include "common/lines.h"

namespace brimfetch::process {
namespace {

// A job's input is held whole while its tasks are queued: these bound it.
constexpr size_t kMaxJobURLs = 1'000'000;
constexpr size_t kMaxJobInputBytes = size_t{256} << 20;

}  // namespace

common::Result<int> OpenForReading(const std::string& path) {
  auto fd = common::OpenForReading(path);
  if (!fd) return common::Fail(std::move(fd.error()));
  return fd->Release();
}

std::pair<std::vector<std::string>, std::optional<common::Error>> ReadJobInput(const config::Job& job) {
  if (!job.Input.URL.empty()) return {{job.Input.URL}, std::nullopt};
  if (job.Input.File.empty()) return {{}, std::nullopt};

  // A FIFO or a device could block the firing or feed it without end.
  auto fd = common::OpenRegularFile(job.Input.File);
  if (!fd) return {{}, fd.error()};
  std::vector<std::string> urls;
  size_t bytes = 0;
  common::TrimmedLines lines(fd->Get());
  std::string_view line;
  while (lines.Next(line)) {
    if (urls.size() == kMaxJobURLs || bytes + line.size() > kMaxJobInputBytes) {
      const std::string what = urls.size() == kMaxJobURLs ? fmt::format("more than {} URLs", kMaxJobURLs)
                                                          : fmt::format("more than {} bytes of URLs", kMaxJobInputBytes);
      return {std::move(urls),
              common::Error(fmt::format("read {}: line {}: {}; stopped reading", job.Input.File, lines.LineNumber(), what),
                            common::ErrorKind::kTooLarge)};
    }
    bytes += line.size();
    urls.emplace_back(line);
  }
  return {std::move(urls), lines.Err()};
}

}  // namespace brimfetch::process
