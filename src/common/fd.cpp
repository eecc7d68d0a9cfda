/*
 * Opens, reads and writes files through POSIX descriptors and turns a failed call into an error
 * naming the operation and path. The open functions return a UniqueFd, so an early error return
 * closes what was opened, while ReadAll and WriteAll borrow a plain descriptor and leave it open.
 * Size can be bounded at both stages: OpenRegularFile compares what fstat reports, and ReadAll
 * counts the bytes that arrive, which matters when a file grows after it was opened.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace brimfetch::common {

namespace {

Error tooLarge(std::string_view op, const std::string& path, size_t limit) {
  return Error(std::string(op) + " " + path + ": file too large (more than " + std::to_string(limit) + " bytes)",
               ErrorKind::kTooLarge);
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) return out;
    // out.size() never passes limit, so the subtraction cannot wrap, whereas adding n could with a
    // limit as high as kNoLimit. With limit 9 and 10 bytes read at once, 10 > 9 - 0 fails; exactly
    // 9 would pass.
    if (static_cast<size_t>(n) > limit - out.size()) return Fail(tooLarge("read", path, limit));
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path));
    }
    // A regular file reports a full disk as ENOSPC; zero would loop forever.
    if (n == 0) return Fail(Error::FromErrno(EIO, "write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<UniqueFd> OpenForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "open", path));
  return fd;
}

Result<UniqueFd> OpenRegularFile(const std::string& path, size_t maxSize) {
  // O_NONBLOCK only matters for the open of a FIFO, which is refused below;
  // reads of a regular file ignore it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the file that is returned even
  // if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(EISDIR, "open", path));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file", ErrorKind::kInvalidArgument);
  if (static_cast<uint64_t>(st.st_size) > maxSize) return Fail(tooLarge("open", path, maxSize));
  return fd;
}

}  // namespace brimfetch::common
