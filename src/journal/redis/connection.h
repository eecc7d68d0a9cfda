// A synchronous connection to one Redis server over TCP, a Unix socket or
// TLS. hiredis parses the replies; the I/O is done here, so that every
// transport has the same timeouts, no SIGPIPE and the same Interrupt.
// A connection is used by one thread at a time; only Interrupt may be called
// from another thread, to end a blocking read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct redisReader;

namespace brimfetch::journal::redis {

// Where a Redis server listens: "redis://[user:password@]host[:port][/db]",
// the same with "rediss://" for TLS, or "unix:///path/redis.sock[?db=N]".
struct Address {
  std::string host;      // empty for a Unix socket
  int port = 6379;
  std::string unixPath;  // empty for TCP
  int64_t db = 0;
  // Sent with AUTH on every connection when the password is set; an empty
  // user is the server's default user.
  std::string user;
  std::string password;
  // rediss://: the server's certificate must chain to a CA of `caFile` (a
  // PEM file; the system's CA store when empty) and name `host`.
  bool tls = false;
  std::string caFile;
};

// The address in `url`, or an error naming what is wrong with it (the
// password shown as "***").
common::Result<Address> ParseAddress(std::string_view url);

// `url` with the password of its user information replaced by "***", for
// messages, /status and /metrics.
std::string MaskPassword(std::string_view url);

// One reply. Arrays nest; an error reply keeps its text in `str`.
struct Reply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray, kError };
  Type type = Type::kNil;
  std::string str;
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::kError; }
  bool IsNil() const { return type == Type::kNil; }
};

using Command = std::vector<std::string>;

class Connection {
 public:
  // Connects (within `timeout`) and selects the database. `readTimeout`
  // bounds each reply; zero waits as long as a blocking command asks.
  // Failures to reach the server are errors of kind kUnavailable.
  static common::Result<std::unique_ptr<Connection>> Open(const Address& address, std::chrono::milliseconds timeout,
                                                          std::chrono::milliseconds readTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends every command at once and reads their replies in order: one round
  // trip. An error (kUnavailable) when the connection fails, after which
  // the connection is broken; error replies are replies.
  common::Result<std::vector<Reply>> Pipeline(const std::vector<Command>& commands);
  // One command; an error reply becomes an error too.
  common::Result<Reply> Run(const Command& command);
  // The next reply the server sends unasked: on a subscribed connection,
  // each message. Waits as long as the read timeout allows.
  common::Result<Reply> Read();

  // True once an I/O failure has made the connection unusable.
  bool Broken() const { return broken_; }

  // True when the server has sent something not asked for: on an idle
  // connection, only the end of the stream or an error. Does not wait.
  // (Over TLS it reads what came: the session tickets a server sends after
  // the handshake are not something asked for nor the end.)
  bool Readable();

  // Ends a read blocked on this connection (the server's reply is then
  // lost, and the connection broken). Safe from another thread while the
  // connection is alive.
  void Interrupt();

 private:
  class Tls;
  Connection(int fd, std::string where);
  common::Status startTls(const Address& address);
  // The commands' bytes out; more of the replies' bytes in, to the reader.
  common::Status send(std::string_view bytes);
  common::Status receive();
  // The socket's own I/O. receiveRaw with MSG_DONTWAIT gives 0 for nothing.
  common::Status sendRaw(std::string_view bytes, std::string_view what);
  common::Result<size_t> receiveRaw(char* buf, size_t size, std::string_view what, int flags = 0);
  // An I/O failure: the connection is broken from now on.
  common::Error ioError(std::string_view what, std::string why);
  common::Error ioErrno(std::string_view what, int err);

  const int fd_;
  const std::string where_;  // host:port or the socket's path, for messages
  redisReader* reader_;
  std::unique_ptr<Tls> tls_;
  std::chrono::milliseconds receiveTimeout_{0};  // for messages: what SO_RCVTIMEO holds
  std::string out_;  // the commands of one Pipeline in RESP, its room kept
  bool broken_ = false;
};

}  // namespace brimfetch::journal::redis
