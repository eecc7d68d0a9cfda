/*
 * Reads listen addresses into ListenAddress values, writes them back as text and checks host
 * names, all without looking a name up. ParseListen cuts the text at its last colon, checks the
 * port, then takes the host as bracketed IPv6 or as IPv4. Refusals come back as kInvalidArgument
 * errors.
 */
#include "config/http.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace brimfetch::config {

std::string ListenAddress::Text() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

common::Result<ListenAddress> ParseListen(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return common::Fail(fmt::format("invalid listen address \"{}\": {}", text, why),
                        common::ErrorKind::kInvalidArgument);
  };
  // The last colon, because an IPv6 host has colons of its own: "[::1]:8484" splits into "[::1]"
  // and "8484".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected HOST:PORT, e.g. 127.0.0.1:8484");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" is caught by `end`; "-1"
  // fails outright for an unsigned value. 65536 still fits in `port`, hence the separate range
  // check.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  ListenAddress a;
  a.port = static_cast<uint16_t>(port);
  // The size test comes first because front() and back() must not be called on an empty host, as
  // in ":8484".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    a.ip = std::string(host.substr(1, host.size() - 2));
    a.v6 = true;
    in6_addr addr{};
    if (::inet_pton(AF_INET6, a.ip.c_str(), &addr) != 1) return bad("not an IPv6 address");
    a.loopback = IN6_IS_ADDR_LOOPBACK(&addr);
    return a;
  }
  if (host.find(':') != std::string_view::npos) return bad("an IPv6 address goes in brackets, e.g. [::1]:8484");
  if (host.empty() || host == "*") host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  a.ip = std::string(host);
  in_addr addr{};
  if (::inet_pton(AF_INET, a.ip.c_str(), &addr) != 1) {
    return bad("the host must be an IP address, localhost, or empty for every address");
  }
  a.loopback = (ntohl(addr.s_addr) >> 24) == 127;
  return a;
}

common::Status CheckHostName(std::string_view text) {
  if (text.empty()) return common::Fail("a host name is empty", common::ErrorKind::kInvalidArgument);
  for (char c : text) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 0x7F.
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) {
      return common::Fail(fmt::format("invalid host name \"{}\": only letters, digits, \".\", \"-\" and a port", text),
                          common::ErrorKind::kInvalidArgument);
    }
  }
  return {};
}

}  // namespace brimfetch::config
