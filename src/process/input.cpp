#include "process/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/lines.h"

namespace brimfetch::process {
namespace {

// A list of URLs is held whole while its tasks are queued: these bound it.
constexpr size_t kMaxJobURLs = 1'000'000;
constexpr size_t kMaxJobInputBytes = size_t{256} << 20;

// Waits until the FIFO `fd` (opened without blocking) has a writer, or
// `stop` stops. Linux reports neither POLLIN nor POLLHUP on a FIFO until a
// writer has opened it since this reader did.
common::Status awaitWriter(int fd, const std::string& path, const std::stop_token& stop) {
  common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.Valid()) return common::Fail(common::Error::FromErrno(errno, "open", path));
  {
    const int w = wake.Get();
    std::stop_callback onStop(stop, [w] {
      const uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    pollfd fds[2] = {{fd, POLLIN, 0}, {w, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "open", path));
    }
  }
  if (stop.stop_requested()) return common::Fail(common::Error::FromErrno(ECANCELED, "open", path));
  return {};
}

}  // namespace

common::Result<common::UniqueFd> OpenBatchInput(const std::string& path, const std::stop_token& stop) {
  if (path == kStandardInput) {
    // A copy, so that closing the list never closes the program's own input.
    int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open standard input"));
    return common::UniqueFd(fd);
  }
  if (!stop.stop_possible()) return common::OpenForReading(path);
  // Without O_NONBLOCK, opening a FIFO blocks in the kernel until a writer
  // comes, beyond the reach of a stop.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return common::Fail(common::Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    if (auto waited = awaitWriter(fd.Get(), path, stop); !waited) return common::Fail(waited.error());
  }
  // The reader blocks (or waits on its stop) by itself from here on.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return common::Fail(common::Error::FromErrno(errno, "open", path));
  }
  return fd;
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

std::optional<common::Error> ForEachURLChunk(int fd, const std::string& path, size_t chunk,
                                             const std::function<bool(std::vector<std::string>&)>& each) {
  size_t count = 0;
  size_t bytes = 0;
  std::vector<std::string> urls;
  common::TrimmedLines lines(fd);
  std::string_view line;
  while (lines.Next(line)) {
    if (count == kMaxJobURLs || bytes + line.size() > kMaxJobInputBytes) {
      const std::string what = count == kMaxJobURLs ? fmt::format("more than {} URLs", kMaxJobURLs)
                                                    : fmt::format("more than {} bytes of URLs", kMaxJobInputBytes);
      return common::Error(fmt::format("read {}: line {}: {}; stopped reading", path, lines.LineNumber(), what),
                           common::ErrorKind::kTooLarge);
    }
    ++count;
    bytes += line.size();
    urls.emplace_back(line);
    if (urls.size() >= chunk) {
      if (!each(urls)) return std::nullopt;
      urls.clear();
    }
  }
  if (std::optional<common::Error> err = lines.Err()) return err;
  if (!urls.empty()) each(urls);
  return std::nullopt;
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
