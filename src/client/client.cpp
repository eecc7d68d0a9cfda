/*
 * Speaks HTTP/1.1 over the daemon's Unix socket in two ways: single requests whose whole answer is
 * read, and an event stream followed until it ends. Submit, Get, Call and Post go through
 * exchange, which returns the answer whatever its status, and then judge or pass on that status
 * themselves. ReadSubmitAnswer feeds raw bytes into the same decoding as Submit. Follow has its
 * own chain of handlers and gives the bytes after the head to an EventReader, which calls back per
 * message. Requests block their caller, and each has its own io_context, socket and timer, so they
 * share no state.
 */
#include "client/client.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/json.h"
#include "common/text.h"

namespace brimfetch::client {
namespace {

using namespace net;

// The largest answer body read: far above any status document or count, and
// low enough that a bogus length cannot make the client reserve the memory
// it names (a body is reserved in full from its declared length).
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{64} << 20;

// The count of a successful answer: an object whose "queued" key (in any
// letter case) holds an integer; a missing key counts 0.
common::Result<int64_t> decodeQueued(std::string_view body) {
  auto decoded = common::DecodeJSONValue(body);
  if (!decoded) return common::Fail(std::move(decoded.error()));
  int64_t queued = 0;
  // A bare null counts 0, as a missing key does.
  if (decoded->is_null()) return queued;
  if (!decoded->is_object()) return common::Fail(fmt::format("expected an object, got {}", decoded->type_name()));
  for (const auto& [key, value] : decoded->items()) {
    // If several spellings of the key are present, the last one visited wins; a null leaves the
    // count found so far.
    if (!common::EqualFold(key, "queued") || value.is_null()) continue;
    // A number written as 3.0 is a floating-point value to the JSON library and is refused too.
    if (!value.is_number_integer()) {
      return common::Fail(fmt::format("\"queued\" must be an integer, not {}", value.dump()));
    }
    queued = value.get<int64_t>();
  }
  return queued;
}

}  // namespace

std::string EncodeSubmitBody(std::string_view url, std::string_view file, std::string_view tool) {
  // An object's keys come out sorted: file, tool, url. Invalid UTF-8 becomes U+FFFD.
  nlohmann::json body = {{"url", url}, {"file", file}, {"tool", tool}};
  // No indentation, and non-ASCII text stays as UTF-8 bytes, which the test for U+2028 and U+2029
  // below relies on.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The character takes three bytes (E2 80 A8 or E2 80 A9); the loop's own step passes the
      // third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

struct Answer {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

// One request and its whole answer within `limit`. Failures before an answer
// head arrived read "cannot reach daemon at PATH (is it running?): METHOD
// http://unix/TARGET: ...".
// The error of a request that never reached the daemon at `socketPath`.
common::Error unreachableAt(const std::string& socketPath, std::string_view verb, const std::string& target,
                            const std::string& cause) {
  return common::Error::Wrap(fmt::format("cannot reach daemon at {} (is it running?): ", socketPath),
                             common::Error(fmt::format("{} http://unix{}: {}", verb, target, cause)));
}

// The socket's endpoint, or why the path cannot be one (the dial's cause).
tl::expected<Local::endpoint, std::string> endpointOf(const std::string& socketPath) {
  // Asio's endpoint constructor throws when the path is too long for a socket address; turned into
  // a value, it is reported like any other failure to connect.
  try {
    return Local::endpoint(socketPath);
  } catch (const boost::system::system_error& e) {
    return tl::unexpected(fmt::format("dial unix {}: {}", socketPath, common::AsioErrorText(e.code())));
  }
}

// Connects, writes, reads the head and reads the body as nested handlers, while the caller waits
// in io.run(). The handlers capture this frame's locals by reference, which holds because run()
// returns only when no handler is left. Any HTTP status is a success here. Failures up to the head
// say that the daemon cannot be reached; one in the body does not, as the daemon did answer.
common::Result<Answer> exchange(http::verb method, const std::string& target, std::string body,
                                const std::string& socketPath, std::chrono::milliseconds limit) {
  std::string verb(http::to_string(method));
  // For error messages only; the request itself carries `method`. "POST" becomes "post".
  for (char& c : verb) c = static_cast<char>(c - 'A' + 'a');
  auto unreachable = [&](const std::string& cause) { return common::Fail(unreachableAt(socketPath, verb, target, cause)); };

  auto endpoint = endpointOf(socketPath);
  if (!endpoint) return unreachable(endpoint.error());

  asio::io_context io{1};
  Local::socket sock(io);
  asio::steady_timer timer(io);
  bool timedOut = false;
  timer.expires_after(limit);
  timer.async_wait([&](error_code ec) {
    // A cancelled timer still calls its handler, with an error; the socket must stay open then.
    if (ec) return;
    // Closing the socket ends the pending operation with a mere "cancelled" error, so the flag
    // keeps the real cause for the message.
    timedOut = true;
    error_code ignored;
    sock.close(ignored);
  });

  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "unix");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Sets the Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A declared length above 64 MiB (67,108,864 bytes) fails while the head is read, before the
  // body is reserved.
  parser.body_limit(kMaxAnswerBytes);

  // Where the exchange stopped, and why.
  enum class Stage { kConnect, kWrite, kHead, kBody, kDone } stage = Stage::kConnect;
  error_code failure;
  auto finish = [&](Stage at, error_code ec) {
    stage = at;
    failure = ec;
    // Without this, io.run() would wait for the timer even though the exchange is over, and a
    // quick answer would take the full `limit`.
    timer.cancel();
  };
  sock.async_connect(*endpoint, [&](error_code ec) {
    if (ec) return finish(Stage::kConnect, ec);
    http::async_write(sock, req, [&](error_code ec, size_t) {
      if (ec) return finish(Stage::kWrite, ec);
      http::async_read_header(sock, buf, parser, [&](error_code ec, size_t) {
        if (ec) return finish(Stage::kHead, ec);
        // Goes on with the same buffer and parser, since reading the head may already have taken
        // part of the body into `buf`.
        http::async_read(sock, buf, parser, [&](error_code ec, size_t) {
          finish(ec ? Stage::kBody : Stage::kDone, ec);
        });
      });
    });
  });
  io.run();

  if (stage != Stage::kDone) {
    // The timeout is asked first, because `failure` then only holds the result of closing the
    // socket.
    const std::string why = timedOut ? fmt::format("no complete answer within {} ms", limit.count())
                            : failure == http::error::end_of_stream ? std::string("connection closed before an answer")
                                                                     : common::AsioErrorText(failure);
    switch (stage) {
      case Stage::kConnect:
        return unreachable(fmt::format("dial unix {}: connect: {}", socketPath, why));
      case Stage::kWrite:
        return unreachable("write: " + why);
      case Stage::kHead:
        return unreachable("read answer: " + why);
      default:
        return common::Fail(common::Error("read answer body: " + why));
    }
  }
  auto& res = parser.get();
  // The reason is copied because it is a view into the parser, which ends with this function; the
  // body can be moved.
  return Answer{res.result_int(), std::string(res.reason().data(), res.reason().size()), std::move(res.body())};
}

// The error for an answer other than 200.
common::Error refused(const Answer& a) {
  // Trimmed, so that a line break at the end of the body does not end up in the message: "daemon
  // returned 400 Bad Request: no url".
  return common::Error(fmt::format("daemon returned {} {}: {}", a.status, a.reason, common::TrimSpace(a.body)));
}

common::Result<int64_t> queuedOf(const Answer& a) {
  // The status comes first, as a refusal's body need not be the object that decodeQueued expects.
  if (a.status != 200) return common::Fail(refused(a));
  return decodeQueued(a.body);
}

}  // namespace

common::Result<int64_t> ReadSubmitAnswer(std::string_view raw) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  // The head first, then the body, as from the socket: a parser that reads
  // on past a head refused for its length would reserve that length anyway.
  error_code ec = FeedParser(parser, raw, [&] { return parser.is_header_done(); });
  // Noted before the second pass overwrites `ec`, so that the message can name the part that
  // failed.
  const bool inHead = ec.failed();
  if (!ec) {
    // Lets the parser run on through the body; set only now, so that the first pass can stop at
    // the end of the head.
    parser.eager(true);
    ec = FeedParser(parser, raw, [&] { return parser.is_done(); });
  }
  if (ec) {
    const std::string why = ec == http::error::end_of_stream ? std::string("connection closed before an answer")
                                                             : common::AsioErrorText(ec);
    return common::Fail(common::Error((inHead ? "read answer: " : "read answer body: ") + why));
  }
  auto& res = parser.get();
  return queuedOf(Answer{res.result_int(), std::string(res.reason().data(), res.reason().size()), std::move(res.body())});
}

common::Result<int64_t> Submit(std::string_view url, const std::string& file, const std::string& tool,
                               const std::string& socketPath, std::chrono::milliseconds limit) {
  auto answer = exchange(http::verb::post, "/submit", EncodeSubmitBody(common::TrimSpace(url), file, tool),
                         socketPath, limit);
  if (!answer) return common::Fail(std::move(answer.error()));
  return queuedOf(*answer);
}

common::Result<std::string> Get(const std::string& target, const std::string& socketPath,
                                std::chrono::milliseconds limit) {
  auto answer = exchange(http::verb::get, target, {}, socketPath, limit);
  if (!answer) return common::Fail(std::move(answer.error()));
  if (answer->status != 200) return common::Fail(refused(*answer));
  return std::move(answer->body);
}

common::Result<Reply> Call(std::string_view method, const std::string& target, std::string body,
                           const std::string& socketPath, std::chrono::milliseconds limit) {
  // The lookup is case-sensitive: "GET" is known, while "get" fails here before any connection is
  // made.
  const http::verb verb = http::string_to_verb(beast::string_view(method.data(), method.size()));
  if (verb == http::verb::unknown) return common::Fail(fmt::format("unknown method {}", method));
  auto answer = exchange(verb, target, std::move(body), socketPath, limit);
  if (!answer) return common::Fail(std::move(answer.error()));
  return Reply{answer->status, std::move(answer->body), std::move(answer->reason)};
}

common::Result<std::string> Post(const std::string& target, std::string body, const std::string& socketPath,
                                 std::chrono::milliseconds limit) {
  auto answer = exchange(http::verb::post, target, std::move(body), socketPath, limit);
  if (!answer) return common::Fail(std::move(answer.error()));
  if (answer->status != 200) return common::Fail(refused(*answer));
  return std::move(answer->body);
}

// Keeps a line whose end has not arrived in `partial_` and passes on the finished ones. Fed "data:
// a" and then "b\n\n", it hands over the line "data: ab" and an empty line, which completes the
// message.
void EventReader::Feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& onEvent) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    std::string_view l = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (!partial_.empty()) {
      partial_.append(l);
      const std::string whole = std::move(partial_);
      // A moved-from string has no guaranteed content, and the next line must start from an empty
      // one.
      partial_.clear();
      line(whole, onEvent);
    } else {
      line(l, onEvent);
    }
  }
}

void EventReader::line(std::string_view l, const std::function<void(const StreamEvent&)>& onEvent) {
  // Lines may end in CR LF as well as LF; without this a blank line would not be seen as blank.
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) {
    // A blank line without data before it calls nobody, yet still drops the type collected so far.
    if (hasData_) {
      if (cur_.type.empty()) cur_.type = "message";
      onEvent(cur_);
    }
    // The id, like a browser's last event id, lasts beyond its message.
    cur_.type.clear();
    cur_.data.clear();
    hasData_ = false;
    return;
  }
  // A leading colon marks a comment, which servers often send to keep a quiet connection open.
  if (l.front() == ':') return;
  const size_t colon = l.find(':');
  const std::string_view field = l.substr(0, colon);
  // A line without a colon is a field name with an empty value, so "data" alone adds an empty data
  // line.
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "id") {
    cur_.id = std::string(value);
  } else if (field == "event") {
    cur_.type = std::string(value);
  } else if (field == "data") {
    // Asks the flag and not whether the text is empty, since an empty first line counts too:
    // "data:" followed by "data: b" gives "\nb".
    if (hasData_) cur_.data += '\n';
    cur_.data.append(value);
    hasData_ = true;
  }
}

// Runs `onEvent` on the calling thread, from inside io.run(), so a slow callback delays the next
// read. The limit's timer is cancelled once a 200 head has arrived; a refusal's body is still read
// under it.
common::Status Follow(const std::string& socketPath, const std::string& lastEventId,
                      const std::function<void(const StreamEvent&)>& onEvent, std::chrono::milliseconds limit) {
  const std::string target = "/v1/events";
  auto unreachable = [&](const std::string& cause) { return common::Fail(unreachableAt(socketPath, "get", target, cause)); };
  auto endpoint = endpointOf(socketPath);
  if (!endpoint) return unreachable(endpoint.error());

  asio::io_context io{1};
  Local::socket sock(io);
  asio::steady_timer timer(io);
  bool timedOut = false;
  timer.expires_after(limit);
  timer.async_wait([&](error_code ec) {
    if (ec) return;
    timedOut = true;
    error_code ignored;
    sock.close(ignored);
  });

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "unix");
  req.set(http::field::accept, "text/event-stream");
  if (!lastEventId.empty()) req.set("Last-Event-ID", lastEventId);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  EventReader reader;
  std::array<char, 16384> chunk{};

  // Names the step under way, so when a handler stops on an error the value already tells where.
  // kStream and kRefused are set once the status is known.
  enum class Stage { kConnect, kWrite, kHead, kRefused, kStream } stage = Stage::kConnect;
  error_code failure;
  // A named std::function, because the handler has to start the next read through it. It is called
  // from a completion handler each time, so a long stream does not deepen the stack.
  std::function<void()> readMore = [&] {
    sock.async_read_some(asio::buffer(chunk), [&](error_code ec, size_t n) {
      if (ec) {
        // No further read is started, which leaves io.run() without work and lets it return.
        failure = ec;
        return;
      }
      // The bytes are used up before the next read overwrites `chunk`; EventReader copies what it
      // must keep.
      reader.Feed(std::string_view(chunk.data(), n), onEvent);
      readMore();
    });
  };
  sock.async_connect(*endpoint, [&](error_code ec) {
    if (ec) {
      failure = ec;
      timer.cancel();
      return;
    }
    stage = Stage::kWrite;
    http::async_write(sock, req, [&](error_code ec, size_t) {
      if (ec) {
        failure = ec;
        timer.cancel();
        return;
      }
      stage = Stage::kHead;
      http::async_read_header(sock, buf, parser, [&](error_code ec, size_t) {
        if (ec) {
          failure = ec;
          timer.cancel();
          return;
        }
        if (parser.get().result_int() != 200) {
          // A refusal has a whole body, read within the same limit.
          stage = Stage::kRefused;
          http::async_read(sock, buf, parser, [&](error_code ec, size_t) {
            failure = ec;
            timer.cancel();
          });
          return;
        }
        // From here on the stream may be quiet for as long as it likes.
        stage = Stage::kStream;
        timer.cancel();
        // Events that arrived together with the head already sit in `buf`. Later reads bypass it
        // and go to `chunk`, so these bytes must be fed first or they would be lost.
        const auto rest = buf.data();
        reader.Feed(std::string_view(static_cast<const char*>(rest.data()), rest.size()), onEvent);
        buf.consume(buf.size());
        readMore();
      });
    });
  });
  io.run();

  const std::string why = timedOut ? fmt::format("no answer within {} ms", limit.count())
                          : failure == http::error::end_of_stream || failure == asio::error::eof
                              ? std::string("connection closed before an answer")
                              : common::AsioErrorText(failure);
  switch (stage) {
    case Stage::kConnect:
      return unreachable(fmt::format("dial unix {}: connect: {}", socketPath, why));
    case Stage::kWrite:
      return unreachable("write: " + why);
    case Stage::kHead:
      return unreachable("read answer: " + why);
    case Stage::kRefused: {
      auto& res = parser.get();
      // Only a body read to its end is quoted as the daemon's refusal; otherwise the read error is
      // reported.
      if (failure) return common::Fail(common::Error("read answer body: " + why));
      return common::Fail(refused(
          Answer{res.result_int(), std::string(res.reason().data(), res.reason().size()), std::move(res.body())}));
    }
    case Stage::kStream:
      break;
  }
  // An orderly close is an error too, so a caller gets no success from Follow, only the reason it
  // ended.
  if (failure == asio::error::eof) return common::Fail("the daemon closed the event stream");
  return common::Fail(common::Error("event stream: " + common::AsioErrorText(failure)));
}

}  // namespace brimfetch::client
