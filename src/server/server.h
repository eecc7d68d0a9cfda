// The submission server: HTTP/1.1 on a Unix-domain socket, and on the TCP
// addresses of http.listen (plain or TLS) for the /v1 API and the web page
// behind the token. One thread runs
// every connection with asynchronous reads, writes and deadlines; a small
// fixed set of handler threads runs "/submit", which may block on a full
// queue. Threads and memory stay bounded whatever the number of connections.
// GET /v1/events stays open and is fed, on the same thread, as events are
// published; with no stream open, publishing wakes nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/http.h"
#include "server/submit.h"

namespace boost::asio::ssl {
class context;
}

namespace brimfetch::server {

struct Limits {
  std::chrono::milliseconds headTimeout{10'000};  // from accept (or the first byte) to the whole request
  std::chrono::milliseconds idleTimeout{60'000};  // keep-alive connection without a new request
  std::chrono::milliseconds writeTimeout{10'000};
  size_t bodyLimit = 1 << 20;
  size_t maxConnections = 16384;  // lowered to what the descriptor limit allows
  size_t handlerThreads = 4;
  size_t bodySlots = 16;  // requests whose body may be held in memory at once
  // Bytes of events an event stream may have waiting for its reader; a
  // reader further behind is dropped (it may reconnect with Last-Event-ID).
  size_t streamBytes = 256 << 10;
};

// The network listener: its addresses, the TLS context (null: plain HTTP)
// and the token file that lets clients in.
struct Network {
  std::vector<config::ListenAddress> listen;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string tokenPath;
};

class Server {
 public:
  // Sets up the socket at the path of the current configuration (a stale
  // socket is replaced, anything else at the path is left alone and
  // refused), makes it 0666, binds the network addresses, starts serving
  // and logs where it listens.
  static common::Result<std::unique_ptr<Server>> Start(Callbacks cb, Limits limits = {}, Network network = {});

  // The network addresses as bound ("127.0.0.1:41234" for a port 0).
  std::vector<std::string> NetworkAddresses() const;
  // Connections from now on use `tls` (a renewed certificate); those open
  // keep theirs. Ignored by a listener without TLS.
  void SetTls(std::shared_ptr<boost::asio::ssl::context> tls);

  // Joins every thread. Call it once nothing blocks `submit` any more (the
  // pool is closed): handlers still running are waited for.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, removes the socket, closes idle connections and waits
  // up to `limit` for the requests in progress. Those still running then go
  // on, and their answers are still written, until the destructor.
  void Stop(std::chrono::nanoseconds limit);

  // Removes the socket file, but only while it is still the socket this
  // server bound: never another daemon's socket, never another file.
  void RemoveSocket() const;

  const std::string& path() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request's raw bytes parsed, routed and answered as a connection does
// it, but on the calling thread and without a socket: the answer, or nothing
// where a connection would close without one (the bytes end inside the
// request). Lets tests and fuzzing drive the whole path of a request.
std::optional<Reply> AnswerRequest(const Callbacks& cb, const Peer& peer, std::string_view bytes,
                                   const Limits& limits = {});

}  // namespace brimfetch::server
