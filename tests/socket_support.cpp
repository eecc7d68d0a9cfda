/*
 * Builds request bytes, sends them over a Unix stream socket and takes the answer apart, and
 * separately receives datagrams on a bound socket. Exchange connects through ConnectUnix, writes
 * the request and hands the descriptor to ReadToEnd; the raw bytes it returns are what ParseAnswer
 * expects. Failures and timeouts come back as -1, nullopt or a false ok(), so the calling test
 * decides what they mean.
 */
#include "socket_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstring>

namespace brimfetch::testing {

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds bound) {
  // The deadline is fixed once and the time left is worked out anew each round, so a peer that
  // trickles bytes cannot stretch the wait past the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the answer just as end of file does: the bytes received so far are
    // returned, possibly none.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> Exchange(const std::string& path, const std::string& request,
                                    std::chrono::milliseconds bound, bool halfClose) {
  int fd = ConnectUnix(path);
  if (fd < 0) return std::nullopt;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by default
    // kill the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer and close before taking it all
    sent += static_cast<size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  auto out = ReadToEnd(fd, bound);
  ::close(fd);
  return out;
}

std::optional<Answer> ParseAnswer(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Answer a;
  size_t line = raw.find("\r\n");
  a.statusLine = raw.substr(0, line);
  // The last field's line break is the one found at `end`, so `i` then becomes end + 2 and the
  // loop stops before the body.
  for (size_t i = line + 2; i < end;) {
    size_t next = raw.find("\r\n", i);
    std::string field = raw.substr(i, next - i);
    size_t colon = field.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    std::string name = field.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = field.substr(colon + 2);
    i = next + 2;
  }
  a.body = raw.substr(end + 4);
  auto len = a.headers.find("content-length");
  if (len == a.headers.end()) return std::nullopt;
  // A HEAD answer announces a length and sends no body.
  if (std::stoul(len->second) < a.body.size()) a.body.resize(std::stoul(len->second));
  return a;
}

std::string Request(const std::string& method, const std::string& target, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

DatagramSink::DatagramSink(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, address.data(), address.size());
  // Abstract names are delimited by this length, not by a NUL: "@ab" counts 3 name bytes, with the
  // '@' turned into NUL, while the path "/ab" counts 4 with its terminator.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (address[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DatagramSink::~DatagramSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DatagramSink::Next(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Clamped at zero because poll takes a negative timeout as no limit; a spent bound still picks
    // up a datagram already waiting.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero bytes is an empty datagram, not an end, and gives an empty string.
    return std::string(buf, static_cast<size_t>(n));
  }
}

}  // namespace brimfetch::testing
