/*
 * Parses webhook URLs, hides their private parts for logs, and sends one POST with a single limit
 * on its total time. Post builds an Exchange, which prepares the request and, for https, the TLS
 * stream, then starts a chain of callbacks: lookup, connect, handshake if needed, write, read. The
 * chain ends by storing either a status or an error and stopping the io_context. Run then returns
 * on the calling thread and derives its result from what was stored. Redaction works on the parsed
 * URL, so it relies on the normalised port and target that the parser leaves.
 */
#include "notify/http.h"

#include <cerrno>
#include <memory>
#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "common/asio.h"
#include "tls/library.h"

namespace brimfetch::notify {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Three bytes become four digits: "a:b" gives "YTpi". One or two leftover bytes are padded with =,
// so "a" gives "YQ==".
std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The casts keep bytes above 0x7F from being sign-extended into the neighbouring bits.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

common::Error invalid(std::string text) { return common::Error(std::move(text), common::ErrorKind::kInvalidArgument); }

// One exchange on its own io_context, run on the caller's thread until it
// ends, the time limit passes or the stop fires: whatever is still pending
// then is abandoned with the context.
class Exchange {
 public:
  // Only a reference is kept, so the request must outlive the Exchange.
  explicit Exchange(const PostRequest& req) : req_(req) {}

  // Good for one call per object: the io_context is left stopped and is not restarted.
  common::Result<int> Run(const std::stop_token& stop) {
    if (stop.stop_requested()) return common::Fail(common::Error("context canceled", ECANCELED));
    http::request<http::string_body> request{http::verb::post, req_.url.target, 11};
    const bool defaultPort = req_.url.port == (req_.url.tls ? "443" : "80");
    // The port appears in Host only when it differs from the scheme's default, for example
    // "example.com:8080".
    request.set(http::field::host, defaultPort ? req_.url.host : req_.url.host + ":" + req_.url.port);
    request.set(http::field::user_agent, "brimfetch");
    request.set(http::field::content_type, req_.contentType);
    if (!req_.url.userinfo.empty()) request.set(http::field::authorization, "Basic " + base64(req_.url.userinfo));
    // set replaces a field of the same name, so a configured header overrides the user agent,
    // content type and credentials put in above.
    for (const auto& [name, value] : req_.headers) request.set(name, value);
    request.body() = req_.body;
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    request_ = std::move(request);

    // Exactly one of tls_ and plain_ is filled. The callbacks test tls_ to know which stream they
    // are working with.
    if (req_.url.tls) {
      if (auto made = makeTls(); !made) return common::Fail(std::move(made.error()));
    } else {
      plain_.emplace(ioc_);
    }
    resolver_.async_resolve(req_.url.host, req_.url.port, [this](error_code ec, tcp::resolver::results_type found) {
      if (ec) return finish(ec, "lookup");
      auto onConnect = [this](error_code ec2, const tcp::endpoint&) {
        if (ec2) return finish(ec2, "connect");
        if (tls_) return handshake();
        send(*plain_);
      };
      if (tls_) {
        beast::get_lowest_layer(*tls_).async_connect(found, onConnect);
      } else {
        plain_->async_connect(found, onConnect);
      }
    });
    // If the stop was requested in the meantime, the callback runs right here and run_for returns
    // at once. Leaving Run unregisters it, so it cannot touch ioc_ later.
    std::stop_callback onStop(stop, [this] { ioc_.stop(); });
    ioc_.run_for(req_.timeout);
    // The order decides races: an answer that has arrived wins over a stop, and so does a recorded
    // error. With neither stored and no stop requested, only the time limit can have ended the
    // run.
    if (status_) return *status_;
    if (error_) return common::Fail(std::move(*error_));
    if (stop.stop_requested()) return common::Fail(common::Error("context canceled", ECANCELED));
    return common::Fail(common::Error(fmt::format("{}:{}: no answer within {}s", req_.url.host, req_.url.port,
                                                  std::chrono::duration<double>(req_.timeout).count()),
                                      common::ErrorKind::kUnavailable));
  }

 private:
  common::Status makeTls() {
    // Comes before any context or stream exists, so a failure here leaves nothing half built.
    if (common::Status st = tls::LoadTlsLibrary(); !st) return st;
    try {
      // The constructor reports failure by exception, unlike the calls below, which fill ec.
      tlsContext_.emplace(ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
      return common::Fail(common::Error("tls: " + std::string(e.what()), common::ErrorKind::kOther));
    }
    error_code ec;
    tlsContext_->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) {
      if (req_.caFile.empty()) {
        tlsContext_->set_default_verify_paths(ec);
      } else {
        tlsContext_->load_verify_file(req_.caFile, ec);
      }
    }
    if (ec) return common::Fail(fmt::format("tls: ca_file {}: {}", req_.caFile, ec.message()));
    tls_.emplace(ioc_, *tlsContext_);
    // Verifying the chain only proves that some trusted authority signed the certificate; this
    // callback also ties it to the host that was asked for. It has to be in place before the
    // handshake.
    tls_->set_verify_callback(ssl::host_name_verification(req_.url.host), ec);
    // The name the server picks its certificate by (SNI); an address is no name.
    error_code notAddress;
    asio::ip::make_address(req_.url.host, notAddress);
    if (!ec && notAddress && !SSL_set_tlsext_host_name(tls_->native_handle(), req_.url.host.c_str())) {
      ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    if (ec) return common::Fail("tls: " + ec.message());
    return {};
  }

  void handshake() {
    tls_->async_handshake(ssl::stream_base::client, [this](error_code ec) {
      // A certificate that fails verification fails again: not worth a retry.
      if (ec) return finish(ec, "tls handshake", common::ErrorKind::kOther);
      send(*tls_);
    });
  }

  // A template because the plain and TLS streams are unrelated types. The request, buffer and
  // response are members since the operations hold references to them after this function returns.
  template <typename Stream>
  void send(Stream& stream) {
    http::async_write(stream, request_, [this, &stream](error_code ec, size_t) {
      if (ec) return finish(ec, "write");
      http::async_read(stream, buffer_, response_, [this](error_code ec2, size_t) {
        if (ec2) return finish(ec2, "read");
        // Whatever the status, it is stored as a result, so a 404 or 500 is not an error at this
        // level.
        status_ = static_cast<int>(response_.result_int());
        // Ends run_for without waiting for the connection to close; the stream goes away with the
        // Exchange.
        ioc_.stop();
      });
    });
  }

  void finish(error_code ec, std::string_view step, common::ErrorKind kind = common::ErrorKind::kUnavailable) {
    std::string text = ec.message();
    // TLS errors are packed OpenSSL codes, so OpenSSL writes their text, cut to the size of the
    // buffer.
    if (ec.category() == asio::error::get_ssl_category()) {
      char buf[256];
      ::ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
      text = buf;
    }
    // Gives texts such as "connect example.com:443: Connection refused". The path and headers are
    // kept out, because they may hold tokens.
    error_ = common::Error(fmt::format("{} {}:{}: {}", step, req_.url.host, req_.url.port, text), kind);
    ioc_.stop();
  }

  const PostRequest& req_;
  // Declared before the resolver and the streams, so it is destroyed after them; they refer to it.
  // The 1 is a hint that a single thread runs it.
  asio::io_context ioc_{1};
  tcp::resolver resolver_{ioc_};
  std::optional<ssl::context> tlsContext_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  http::response<http::string_body> response_;
  std::optional<int> status_;
  std::optional<common::Error> error_;
};

}  // namespace

common::Result<WebhookURL> ParseWebhookURL(std::string_view url) {
  WebhookURL out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return common::Fail(invalid("webhook URL must start with http:// or https://"));
  }
  // The authority ends at the first of these characters, so an @ or a colon in the path or query
  // is not taken for credentials or a port.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The last @ separates, so a password may contain one: "u:p@q@h" gives "u:p@q" and host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {  // [::1]:8080
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return common::Fail(invalid("webhook URL has an unclosed [ in its host"));
    // The brackets are dropped here, and Redacted puts them back around a host that contains a
    // colon.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return common::Fail(invalid("webhook URL has a malformed host"));
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return common::Fail(invalid("webhook URL has no host"));
  if (out.host.find_first_of(" \t\r\n") != std::string::npos) return common::Fail(invalid("webhook URL has a blank in its host"));
  if (!port.empty()) {
    unsigned n = 0;
    for (char c : port) {
      // The bound is tested after each digit, so n cannot overflow however long the text is.
      if (c < '0' || c > '9' || (n = n * 10 + static_cast<unsigned>(c - '0')) > 65535) {
        return common::Fail(invalid("webhook URL has an invalid port"));
      }
    }
    if (n == 0) return common::Fail(invalid("webhook URL has an invalid port"));
    // Written back from the number, so "0443" becomes "443" and matches the comparisons with the
    // default port. An empty port, as in "h:", takes the default below.
    out.port = std::to_string(n);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  // The target must begin with a slash: an empty tail becomes "/", and "?a=1" becomes "/?a=1".
  out.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  // A blank or line break would split the request line that the target is written into.
  if (out.target.find_first_of(" \t\r\n") != std::string::npos) return common::Fail(invalid("webhook URL has a blank in its path"));
  return out;
}

std::string Redacted(const WebhookURL& url) {
  std::string out = url.tls ? "https://" : "http://";
  if (!url.userinfo.empty()) out += "***@";
  out += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? "443" : "80")) out += ":" + url.port;
  if (url.target != "/") out += "/***";
  return out;
}

std::string RedactedURL(std::string_view url) {
  auto parsed = ParseWebhookURL(url);
  // When the URL cannot be parsed, there is no telling which part is private, so none of it is
  // shown.
  return parsed ? Redacted(*parsed) : "***";
}

// Blocks the calling thread until there is an answer, an error, a stop or the time limit.
common::Result<int> Post(const PostRequest& req, const std::stop_token& stop) {
  try {
    Exchange exchange(req);
    return exchange.Run(stop);
  } catch (const std::exception& e) {
    // Asio reports a failure to set up its own machinery by exception.
    return common::Fail(common::Error(std::string("webhook: ") + e.what(), common::ErrorKind::kUnavailable));
  }
}

}  // namespace brimfetch::notify
