#include "process/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/lines.h"
#include "common/text.h"

namespace brimfetch::process {

common::Result<int> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  return fd;
}

std::pair<std::vector<std::string>, std::optional<common::Error>> ReadJobInput(const config::Job& job) {
  if (!job.Input.URL.empty()) return {{job.Input.URL}, std::nullopt};
  if (job.Input.File.empty()) return {{}, std::nullopt};

  auto fd = OpenForReading(job.Input.File);
  if (!fd) return {{}, fd.error()};
  std::vector<std::string> urls;
  common::LineReader reader(*fd);
  std::string_view line;
  while (reader.Next(line)) {
    line = common::TrimSpace(line);
    if (!line.empty()) urls.emplace_back(line);
  }
  ::close(*fd);
  return {std::move(urls), reader.Err()};
}

}  // namespace brimfetch::process
