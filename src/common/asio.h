// Boost.Asio and Beast as both ends of the submission protocol use them,
// with the error text this program prints for an Asio error.
#pragma once

// Before Asio: 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/error.h"

// The short names both ends of the socket protocol write their code in.
namespace brimfetch::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using boost::system::error_code;

// Feeds `bytes` to a Beast parser as reads from a stream would, until `done`
// holds or an error stops it; bytes that run out first are the peer closing
// its side ("end of stream" when nothing came at all). `bytes` keeps what
// the parser has not taken.
template <typename Parser, typename Done>
error_code FeedParser(Parser& parser, std::string_view& bytes, Done done) {
  error_code ec;
  while (!ec && !done()) {
    const size_t used = bytes.empty() ? 0 : parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more) ec = {};
    if (ec || used > 0) continue;
    if (!parser.got_some()) return http::error::end_of_stream;
    parser.put_eof(ec);
    if (!ec && !done()) ec = http::error::partial_message;
  }
  return ec;
}
}  // namespace brimfetch::net

namespace brimfetch::common {

// A system error as ErrnoText words it ("connection refused"); other
// errors (end of stream, a malformed message) in the library's words.
inline std::string AsioErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

}  // namespace brimfetch::common
