// The one POSIX file layer: a descriptor owner and the read-all / write-all
// loops with their error texts ("read PATH: ...", "write PATH: ...").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace brimfetch::common {

// Owns one file descriptor and closes it when destroyed. Errors of close are
// ignored: callers that need the data on disk call fsync first.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// No bound on ReadAll.
inline constexpr size_t kNoLimit = static_cast<size_t>(-1);

// The rest of what `fd` holds. More than `limit` bytes fail with "read PATH:
// file too large (more than N bytes)" (kind kTooLarge) instead of growing memory.
Result<std::string> ReadAll(int fd, const std::string& path, size_t limit = kNoLimit);

// Writes all of `data`, going on after short writes and interruptions.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Opens `path` read-only (close-on-exec); the error reads "open PATH: ...".
Result<UniqueFd> OpenForReading(const std::string& path);

// Opens `path` read-only and refuses anything but a regular file (a folder
// with "open PATH: is a directory", anything else with "open PATH: not a
// regular file", kind kInvalidArgument) and a file over `maxSize` bytes
// ("open PATH: file too large (more than N bytes)", kind kTooLarge). A FIFO
// is opened without blocking, so a path that names one cannot hang the caller.
Result<UniqueFd> OpenRegularFile(const std::string& path, size_t maxSize = kNoLimit);

}  // namespace brimfetch::common
