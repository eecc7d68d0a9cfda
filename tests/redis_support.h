// A real redis-server for tests: started in a temp folder on a Unix socket
// (no TCP port), stopped and started again at will, killed at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "journal/redis/connection.h"

namespace brimfetch::testing {

// True when redis-server can be found on PATH; tests skip without it.
bool HaveRedisServer();

class RedisServer {
 public:
  // Nothing runs until Start. `dir` holds the socket, the log and, when
  // `persist`, the append-only file that makes a restart keep the data.
  RedisServer(std::string dir, bool persist = false);
  // Listens on this TCP port of 127.0.0.1 too, from the next Start.
  void ListenOnTCP(int port) { tcpPort_ = port; }
  // Listens with TLS only on this TCP port of 127.0.0.1, from the next
  // Start, with the certificate and key in PEM files (clients show none).
  void ListenOnTLS(int port, std::string cert, std::string key, std::string ca) {
    tls_ = {std::to_string(port), std::move(cert), std::move(key), std::move(ca)};
  }
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it answers; false when it did not.
  bool Start();
  // Stops it (SIGTERM) and waits for the process to end.
  void Stop();

  const std::string& socket() const { return socket_; }
  std::string url() const { return "unix://" + socket_; }
  // Runs one command on a fresh connection; an error reply's text is in `str`.
  journal::redis::Reply Run(const std::vector<std::string>& command) const;

 private:
  const std::string dir_;
  const std::string socket_;
  const bool persist_;
  pid_t pid_ = -1;
  int tcpPort_ = 0;
  std::vector<std::string> tls_;  // port, cert, key, CA
};

// A TCP port of 127.0.0.1 that nothing listened on a moment ago.
int FreeTCPPort();

}  // namespace brimfetch::testing
