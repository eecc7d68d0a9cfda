// Shared pieces of the fuzz targets. A target is a function of the input
// bytes that checks properties of the code it drives and reports a broken
// one through Fail: the libFuzzer executables abort there (so the input is
// kept), the unit tests that replay the corpora record it instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace brimfetch::fuzz {

using Target = void (*)(std::string_view input);

// Reports a broken property: `what` names it, `detail` shows the values.
void Fail(std::string_view what, std::string_view detail = {});

// While alive, failures are handed to `sink` instead of ending the process.
class FailureSink {
 public:
  explicit FailureSink(std::function<void(std::string)> sink);
  ~FailureSink();
  FailureSink(const FailureSink&) = delete;
  FailureSink& operator=(const FailureSink&) = delete;
};

// A descriptor that reads `bytes` from its start: an anonymous memory file,
// so reading it is real file input without touching the disk.
common::UniqueFd MemoryFile(std::string_view bytes);

// `s` with every byte outside printable ASCII written as \xHH, for messages.
std::string Show(std::string_view s);

// The targets, each in fuzz/<name>_fuzz.cpp.
void UrlTarget(std::string_view input);
void CronTarget(std::string_view input);
void ConfigTarget(std::string_view input);
void SubmitTarget(std::string_view input);
void AnswerTarget(std::string_view input);
void LinesTarget(std::string_view input);
void ShellQuoteTarget(std::string_view input);

}  // namespace brimfetch::fuzz

#define FUZZ_CHECK(cond, detail)                                 \
  do {                                                           \
    if (!(cond)) ::brimfetch::fuzz::Fail(#cond, (detail));       \
  } while (0)

// Makes `fn` the libFuzzer entry of the executable it is built into; the
// unit-test build calls the same function over the kept inputs instead.
#ifdef BRIMFETCH_LIBFUZZER
#define BRIMFETCH_FUZZ_TARGET(fn)                                              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {    \
    fn(std::string_view(reinterpret_cast<const char*>(data), size));          \
    return 0;                                                                  \
  }
#else
#define BRIMFETCH_FUZZ_TARGET(fn)
#endif
