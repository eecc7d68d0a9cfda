// The client side of the daemon's protocol: one request (a POST to
// "/submit", or a GET of a page such as "/status") over the daemon's
// Unix-domain socket, with one time limit from connecting to the whole
// answer and no proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brimfetch::client {

// The compact JSON body with the keys "file", "tool" and "url", in that
// order; besides the escapes JSON needs, <, >, & and U+2028/U+2029 are
// escaped so that the text is safe inside HTML and JavaScript too.
std::string EncodeSubmitBody(std::string_view url, std::string_view file, std::string_view tool);

// Submits and returns how many URLs the daemon queued. The URL is sent
// trimmed; the file path and the tool as given.
common::Result<int64_t> Submit(std::string_view url, const std::string& file, const std::string& tool,
                               const std::string& socketPath,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

// The count that one whole answer to a submission gives, read from its raw
// bytes (status line, head, body) as Submit reads them from the socket.
common::Result<int64_t> ReadSubmitAnswer(std::string_view raw);

// The body of a GET of `target` ("/status"); an answer other than 200 is
// the error "daemon returned STATUS REASON: BODY".
common::Result<std::string> Get(const std::string& target, const std::string& socketPath,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The body of a POST of `body` (JSON) to `target`; other answers than 200
// fail as Get's do.
common::Result<std::string> Post(const std::string& target, std::string body, const std::string& socketPath,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace brimfetch::client
