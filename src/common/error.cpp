/*
 * Builds error values and answers questions about them. FromErrno makes a leaf from a system
 * error, Wrap puts a prefix before an existing error, and the queries walk from the outermost
 * error down through its causes.
 */
#include "common/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace brimfetch::common {

namespace {

ErrorKind kindOfErrno(int err) {
  switch (err) {
    // 0 means no errno, so an error with only a text is not taken for a kIO one.
    case 0: return ErrorKind::kOther;
    case ENOENT: return ErrorKind::kNotFound;
    case EINVAL: return ErrorKind::kInvalidArgument;
    case EFBIG: return ErrorKind::kTooLarge;
    default: return ErrorKind::kIO;
  }
}

}  // namespace

Error::Error(std::string text, int code) : text_(std::move(text)), code_(code), kind_(kindOfErrno(code)) {}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The cast matters: tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), err);
}

// The wrapper's own code stays 0 and its kind kOther, so Code and Kind pass over it to the cause.
Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + cause.Text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ != ErrorKind::kOther) return e->kind_;
  }
  return ErrorKind::kOther;
}

// Searches the whole chain, while Code stops at the first errno it meets.
bool Error::Is(int code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace brimfetch::common
