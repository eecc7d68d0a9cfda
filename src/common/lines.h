// Buffered line reader with a fixed 65,536-byte buffer: a line together with
// its line end must fit in it. Line ends are "\n", with a "\r" before it dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/sync.h"

namespace brimfetch::common {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 65536;

  // Reads from `fd`, which the caller keeps open and closes. A stop of
  // `stop` also ends a wait for input (a terminal, an idle pipe): Next()
  // then returns false and Err() reads "context canceled" (ECANCELED).
  explicit LineReader(int fd, std::stop_token stop = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets `line` (valid until the next call) and returns true; returns false at
  // the end of input or when reading stopped early, which Err() then tells.
  bool Next(std::string_view& line);
  // The reason reading stopped early: "token too long" or the read error.
  const std::optional<Error>& Err() const { return err_; }
  // 1-based number of the line last returned (or that failed).
  size_t LineNumber() const { return line_no_; }

 private:
  // False when `stop_` stopped before `fd_` had input.
  bool awaitInput();

  int fd_;
  std::stop_token stop_;
  std::optional<DescriptorWait> wait_;  // made at the first wait that a stop may end
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  size_t line_no_ = 0;
  std::optional<Error> err_;
};

// The URL-list reading loop: the lines of a LineReader with white space
// trimmed at both ends, empty ones skipped.
class TrimmedLines {
 public:
  explicit TrimmedLines(int fd, std::stop_token stop = {}) : reader_(fd, std::move(stop)) {}
  // As LineReader::Next, for the next non-empty trimmed line.
  bool Next(std::string_view& line);
  const std::optional<Error>& Err() const { return reader_.Err(); }
  size_t LineNumber() const { return reader_.LineNumber(); }

 private:
  LineReader reader_;
};

}  // namespace brimfetch::common
