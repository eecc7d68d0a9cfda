// Boost.Asio and Beast as both ends of the submission protocol use them,
// with the error text this program prints for an Asio error.
#pragma once

// Before Asio: 1.74 uses std::exchange without including <utility>.
#include <utility>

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
}  // namespace brimfetch::net

namespace brimfetch::common {

// A system error as ErrnoText words it ("connection refused"); other
// errors (end of stream, a malformed message) in the library's words.
inline std::string AsioErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

}  // namespace brimfetch::common
