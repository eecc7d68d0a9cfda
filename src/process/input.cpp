#include "process/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/lines.h"

namespace brimfetch::process {
namespace {

// A list of URLs is held whole while its tasks are queued: these bound it.
constexpr size_t kMaxJobURLs = 1'000'000;
constexpr size_t kMaxJobInputBytes = size_t{256} << 20;

}  // namespace

common::Result<common::UniqueFd> OpenBatchInput(const std::string& path) {
  if (path == kStandardInput) {
    // A copy, so that closing the list never closes the program's own input.
    int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open standard input"));
    return common::UniqueFd(fd);
  }
  return common::OpenForReading(path);
}

std::pair<std::vector<std::string>, std::optional<common::Error>> ReadJobInput(const config::Job& job) {
  if (!job.Input.URL.empty()) return {{job.Input.URL}, std::nullopt};
  if (job.Input.File.empty()) return {{}, std::nullopt};

  // A FIFO or a device could block the firing or feed it without end.
  auto fd = common::OpenRegularFile(job.Input.File);
  if (!fd) return {{}, fd.error()};
  std::vector<std::string> urls;
  std::optional<common::Error> err = AppendURLLines(fd->Get(), job.Input.File, urls);
  return {std::move(urls), std::move(err)};
}

std::optional<common::Error> AppendURLLines(int fd, const std::string& path, std::vector<std::string>& urls) {
  size_t bytes = 0;
  const size_t before = urls.size();
  common::TrimmedLines lines(fd);
  std::string_view line;
  while (lines.Next(line)) {
    if (urls.size() - before == kMaxJobURLs || bytes + line.size() > kMaxJobInputBytes) {
      const std::string what = urls.size() - before == kMaxJobURLs
                                   ? fmt::format("more than {} URLs", kMaxJobURLs)
                                   : fmt::format("more than {} bytes of URLs", kMaxJobInputBytes);
      return common::Error(fmt::format("read {}: line {}: {}; stopped reading", path, lines.LineNumber(), what),
                           common::ErrorKind::kTooLarge);
    }
    bytes += line.size();
    urls.emplace_back(line);
  }
  return lines.Err();
}

}  // namespace brimfetch::process
