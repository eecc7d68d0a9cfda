// The webhook client: one POST over HTTP or HTTPS with a time limit for the
// whole exchange (name lookup, connect, handshake, request, answer). TLS
// peers are always verified, against the system's CA store or a given file.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace brimfetch::notify {

struct WebhookURL {
  bool tls = false;
  std::string host;
  std::string port;      // "80"/"443" when the URL names none
  std::string target;    // path and query, "/" at least
  std::string userinfo;  // "user:password" before the host; sent as Basic credentials
};

// http://[user[:password]@]host[:port][/path][?query]; https likewise.
common::Result<WebhookURL> ParseWebhookURL(std::string_view url);

// The URL as a log line may show it: scheme, host and port, the path and
// credentials (where gateways put their tokens) as "***".
std::string Redacted(const WebhookURL& url);
std::string RedactedURL(std::string_view url);

struct PostRequest {
  WebhookURL url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
  std::string body;
  std::string caFile;  // empty: the system's CA store
  std::chrono::milliseconds timeout{10000};
};

// The answer's status code (any: the caller judges it), or an error for a
// failed lookup, connection, verification or exchange, for the time limit
// ("no answer within 10s") and for a stop ("context canceled"). Errors a
// later attempt may not meet are of kind kUnavailable. The error's text
// never holds a header value or the URL's path.
common::Result<int> Post(const PostRequest& req, const std::stop_token& stop);

}  // namespace brimfetch::notify
