/*
 * Cuts the bytes of a descriptor into lines without copying each one out: Next() hands out views
 * into one fixed buffer. Unread bytes lie between start_ and end_; a call first looks for a line
 * end there, and only then moves the rest to the front, waits and reads more. An error is kept in
 * err_ and ends further reading, while eof_ still lets a last unfinished line out. TrimmedLines
 * sits on top and skips blank lines.
 */
#include "common/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace brimfetch::common {

LineReader::LineReader(int fd, std::stop_token stop)
    : fd_(fd), stop_(std::move(stop)), buf_(new char[kBufferSize]) {}

bool LineReader::awaitInput() {
  if (!stop_.stop_possible()) return true;
  if (stop_.stop_requested()) return false;
  if (!wait_) {
    auto made = DescriptorWait::Create();
    if (!made) return true;  // no way to wait for both: a plain blocking read
    wait_.emplace(std::move(*made));
  }
  auto woke = wait_->Wait(fd_, stop_);
  // A failed wait leaves the read to report what is wrong with the descriptor.
  return !woke || *woke == DescriptorWait::Outcome::kReady;
}

bool LineReader::Next(std::string_view& line) {
  if (err_) return false;
  for (;;) {
    if (start_ < end_) {
      const char* base = buf_.get();
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - base);
        size_t len = pos - start_;
        if (len > 0 && base[pos - 1] == '\r') --len;
        line = std::string_view(base + start_, len);
        start_ = pos + 1;
        ++line_no_;
        return true;
      }
      if (eof_) {
        size_t len = end_ - start_;
        if (base[end_ - 1] == '\r') --len;
        line = std::string_view(base + start_, len);
        start_ = end_;
        ++line_no_;
        return true;
      }
    }
    if (eof_) return false;
    // Gives a partial line the whole buffer to grow in. This may overwrite the bytes behind
    // earlier views, hence their validity only until the next call.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // No line end among 65536 bytes, even after the move, so the line cannot fit.
    if (end_ == kBufferSize) {
      ++line_no_;
      err_ = Error("token too long", ErrorKind::kTooLarge);
      return false;
    }
    if (!awaitInput()) {
      err_ = Error("context canceled", ECANCELED);
      return false;
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, kBufferSize - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      ++line_no_;
      err_ = Error::FromErrno(errno, "read");
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

bool TrimmedLines::Next(std::string_view& line) {
  while (reader_.Next(line)) {
    // reader_ has counted the skipped lines too, so LineNumber() still matches the input.
    line = TrimSpace(line);
    if (!line.empty()) return true;
  }
  return false;
}

}  // namespace brimfetch::common
