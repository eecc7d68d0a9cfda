// Raw HTTP over Unix-domain sockets for tests: the exact bytes go out, the
// answer comes back as it was written, and every wait has a bound.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace brimfetch::testing {

// A connected stream socket, or -1.
int ConnectUnix(const std::string& path);

// Sends `request` on a fresh connection and reads until the server closes
// it (the request should say "Connection: close"); nullopt when that takes
// longer than `bound` or the connection fails. With `halfClose` the sending
// side is shut after the request, so the server meets its end at once
// instead of waiting for more.
std::optional<std::string> Exchange(const std::string& path, const std::string& request,
                                    std::chrono::milliseconds bound, bool halfClose = false);

// Reads from `fd` until the peer closes it or `bound` passes; nullopt then.
std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds bound);

struct Answer {
  std::string statusLine;                      // "HTTP/1.1 200 OK"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// Splits a raw answer with a Content-Length body; nullopt if it is not one.
std::optional<Answer> ParseAnswer(const std::string& raw);

// A request with "Host: unix", "Connection: close" and, when there is a
// body, its Content-Length.
std::string Request(const std::string& method, const std::string& target, const std::string& body = "");

// A bound datagram socket in the place of a service manager's notification
// socket. `address` is a path, or an abstract name written with a leading '@'.
class DatagramSink {
 public:
  explicit DatagramSink(const std::string& address);
  ~DatagramSink();
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The next datagram, waiting up to `bound`; nullopt when none came.
  std::optional<std::string> Next(std::chrono::milliseconds bound);

 private:
  int fd_ = -1;
};

}  // namespace brimfetch::testing
