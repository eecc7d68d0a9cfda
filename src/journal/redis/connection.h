// A synchronous connection to one Redis server, speaking RESP through hiredis.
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

struct redisContext;

namespace brimfetch::journal::redis {

// Where a Redis server listens: "redis://[user:password@]host[:port][/db]"
// or "unix:///path/redis.sock[?db=N]".
struct Address {
  std::string host;      // empty for a Unix socket
  int port = 6379;
  std::string unixPath;  // empty for TCP
  int64_t db = 0;
  // Sent with AUTH on every connection when the password is set; an empty
  // user is the server's default user.
  std::string user;
  std::string password;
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
  bool Readable() const;

  // Ends a read blocked on this connection (the server's reply is then
  // lost, and the connection broken). Safe from another thread while the
  // connection is alive.
  void Interrupt();

 private:
  explicit Connection(redisContext* ctx) : ctx_(ctx) {}
  common::Error ioError(std::string_view what);

  redisContext* ctx_;
  bool broken_ = false;
};

}  // namespace brimfetch::journal::redis
