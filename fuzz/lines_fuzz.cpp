// The line reader behind batch files, job inputs and submitted files,
// checked against a plain split of the whole input.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "common/lines.h"
#include "common/text.h"
#include "common/utf8.h"
#include "process/input.h"

namespace brimfetch::fuzz {
namespace {

// `s` without white space at either end, found by decoding forwards only.
std::string_view trimmed(std::string_view s) {
  size_t start = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = common::SpaceAt(s, i);
    if (n == 0) {
      char32_t ignored;
      const size_t len = common::DecodeUTF8(s, i, ignored);
      const size_t step = len == 0 ? 1 : len;
      if (start == s.size()) start = i;
      end = i + step;
      i += step;
    } else {
      i += n;
    }
  }
  return start == s.size() ? std::string_view() : s.substr(start, end - start);
}

struct Split {
  std::vector<std::string> lines;  // trimmed, not empty
  bool tooLong = false;            // a line with its line end exceeds the buffer
  size_t failedLine = 0;
};

Split reference(std::string_view in) {
  Split out;
  size_t number = 0;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    ++number;
    if (line.size() + 1 > common::LineReader::kBufferSize) {
      out.tooLong = true;
      out.failedLine = number;
      return out;
    }
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (!line.empty()) out.lines.emplace_back(line);
  }
  return out;
}

void Lines(std::string_view input) {
  const Split want = reference(input);

  common::UniqueFd fd = MemoryFile(input);
  common::TrimmedLines lines(fd.Get());
  std::vector<std::string> got;
  for (std::string_view line; lines.Next(line);) got.emplace_back(line);
  FUZZ_CHECK(got == want.lines, Show(input.substr(0, 200)));
  FUZZ_CHECK(lines.Err().has_value() == want.tooLong, Show(input.substr(0, 200)));
  if (want.tooLong) {
    FUZZ_CHECK(lines.Err()->Text() == "token too long", lines.Err()->Text());
    FUZZ_CHECK(lines.LineNumber() == want.failedLine, std::to_string(lines.LineNumber()));
  }

  // The URL list of a job input or a submitted file is the same reading.
  common::UniqueFd again = MemoryFile(input);
  std::vector<std::string> urls{"kept"};
  const auto err = process::AppendURLLines(again.Get(), "input.txt", urls);
  FUZZ_CHECK(err.has_value() == want.tooLong, Show(input.substr(0, 200)));
  FUZZ_CHECK(!urls.empty() && urls.front() == "kept", "earlier entries kept");
  FUZZ_CHECK(std::vector<std::string>(urls.begin() + 1, urls.end()) == want.lines, Show(input.substr(0, 200)));
}

}  // namespace

void LinesTarget(std::string_view input) { Lines(input); }

}  // namespace brimfetch::fuzz

BRIMFETCH_FUZZ_TARGET(brimfetch::fuzz::LinesTarget)
