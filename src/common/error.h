// Errors as values: a message text plus the error it wraps, so callers can
// print the whole chain and still ask what the root cause was (an errno, or
// a small kind), without matching on texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace brimfetch::common {

// What went wrong, coarsely, for callers that decide by it.
enum class ErrorKind {
  kOther,
  kNotFound,         // a missing file or folder
  kInvalidArgument,  // input of the wrong type or form (not a regular file, bad value)
  kTooLarge,         // input over a fixed bound (a line, a file, a count)
  kEndOfInput,       // nothing at all where something was expected
  kIO,               // the system refused or failed an operation
  kUnavailable,      // a service the program depends on cannot be reached now; retrying may help
  kLimit,            // a caller asked for more than its share; asking again once it has less may help
  kConflict,         // the thing asked about is not in a state that allows it (a finished task cancelled)
  kUnsupported,      // this setup does not offer it
  kForbidden,        // the caller may not ask it
};

class Error {
 public:
  // A leaf error with its own text; an errno `code` also sets the kind.
  explicit Error(std::string text, int code = 0);
  explicit Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

  // A system error in the form "op path: no such file or directory".
  static Error FromErrno(int err, std::string_view op, std::string_view path = {});

  // Wraps `cause`: the text is `prefix` followed by the cause's own text, and
  // the cause stays reachable for Is()/Cause().
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& Text() const { return text_; }
  // errno of this error or of the first wrapped error that has one; 0 if none.
  int Code() const;
  // True if this error or any error it wraps carries `code`.
  bool Is(int code) const;
  // The kind of this error or of the first wrapped error with one; kOther if none.
  ErrorKind Kind() const;
  bool Is(ErrorKind kind) const { return Kind() == kind; }
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string text_;
  int code_ = 0;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Fail(std::string text, ErrorKind kind) {
  return tl::unexpected<Error>(Error(std::move(text), kind));
}

// The system's text for an errno, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace brimfetch::common
