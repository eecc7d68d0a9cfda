// The submit client's reading of the daemon's answer: the HTTP response
// parser and the decoding of the count.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz.h"
#include "client/client.h"

namespace brimfetch::fuzz {
namespace {

void Answer(std::string_view input) {
  const common::Result<int64_t> queued = client::ReadSubmitAnswer(input);
  if (!queued) {
    FUZZ_CHECK(!queued.error().Text().empty(), Show(input));
    return;
  }
  FUZZ_CHECK(input.find("200") != std::string_view::npos, Show(input));  // only a 200 answer counts
  // Whatever count was read, the daemon's own form of it reads back the same.
  const std::string body = fmt::format("{{\"queued\":{}}}\n", *queued);
  const std::string again =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  const common::Result<int64_t> reread = client::ReadSubmitAnswer(again);
  FUZZ_CHECK(reread.has_value() && *reread == *queued, Show(input));
}

}  // namespace

void AnswerTarget(std::string_view input) { Answer(input); }

}  // namespace brimfetch::fuzz

BRIMFETCH_FUZZ_TARGET(brimfetch::fuzz::AnswerTarget)
