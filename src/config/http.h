// The addresses of the network listener (http.listen) read into values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brimfetch::config {

struct ListenAddress {
  std::string ip;  // an IPv4 or IPv6 literal, without brackets
  uint16_t port = 0;  // 0: one the kernel picks
  bool v6 = false;
  bool loopback = false;  // 127.0.0.0/8 or ::1
  // "127.0.0.1:8484", "[::1]:8484"
  std::string Text() const;
};

// "127.0.0.1:8484", "[::1]:8484", "localhost:8484" (127.0.0.1), ":8484" or
// "*:8484" (every IPv4 address), "[::]:8484" (every address).
common::Result<ListenAddress> ParseListen(std::string_view text);

// A name of http.hosts: a host name or address, with a port or without.
common::Status CheckHostName(std::string_view text);

}  // namespace brimfetch::config
