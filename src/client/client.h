// The client side of the daemon's protocol: one request (a POST to
// "/submit", or a GET of a page such as "/status") over the daemon's
// Unix-domain socket, with one time limit from connecting to the whole
// answer and no proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// One answer of the daemon, whatever its status.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string reason;  // the status line's text ("Bad Request")
};

// A request with `method` ("GET", "POST", "DELETE") to `target` and a JSON
// `body` (none when empty); errors only when no whole answer came.
common::Result<Reply> Call(std::string_view method, const std::string& target, std::string body,
                           const std::string& socketPath, std::chrono::milliseconds limit = std::chrono::seconds(30));
// The body of a POST of `body` (JSON) to `target`; other answers than 200
// fail as Get's do.
common::Result<std::string> Post(const std::string& target, std::string body, const std::string& socketPath,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));
// One message of an event stream.
struct StreamEvent {
  std::string id;    // empty when it carried none
  std::string type;  // "message" when it named none
  std::string data;  // its data lines joined by line breaks
};

// Splits the bytes of a Server-Sent Events stream into messages as they
// arrive, in pieces of any size: "id:", "event:" and "data:" fields (one
// blank after the colon is dropped), comments and other fields ignored, a
// blank line ending each message that has data.
class EventReader {
 public:
  void Feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& onEvent);

 private:
  void line(std::string_view l, const std::function<void(const StreamEvent&)>& onEvent);
  std::string partial_;  // an unfinished line
  StreamEvent cur_;
  bool hasData_ = false;
};

// Follows GET /v1/events, resuming after `lastEventId` when it is not
// empty, and hands each message to `onEvent` as it comes. `limit` bounds
// the connection and the answer's head only: the stream itself may stay
// quiet for as long as it likes. Returns when the stream ends, always with
// an error saying why: the daemon closed it, refused it, or was not there.
common::Status Follow(const std::string& socketPath, const std::string& lastEventId,
                      const std::function<void(const StreamEvent&)>& onEvent,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace brimfetch::client
