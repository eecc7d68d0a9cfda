#include "journal/redis/connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/quote.h"

namespace brimfetch::journal::redis {
namespace {

bool parseNumber(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

// hiredis writes with write(2): a server gone away would raise SIGPIPE and
// end the whole daemon. The signal is blocked in this thread while the
// connection writes, and one it raised is taken before it is unblocked.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// %XX escapes decoded; nullopt for a "%" that starts none.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

}  // namespace

std::string MaskPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t slash = url.find('/', start);
  const std::string_view authority = url.substr(start, slash == std::string_view::npos ? url.npos : slash - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  // Without a colon the whole of it may be a secret.
  const std::string_view kept = colon == std::string_view::npos ? "" : authority.substr(0, colon + 1);
  return fmt::format("{}{}***{}", url.substr(0, start), kept, url.substr(start + at));
}

common::Result<Address> ParseAddress(std::string_view url) {
  auto bad = [url](std::string_view why) {
    return common::Fail(fmt::format("invalid queue.redis {}: {}", common::Quote(MaskPassword(url)), why),
                        common::ErrorKind::kInvalidArgument);
  };
  Address a;
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      if (!query.starts_with("db=") || !parseNumber(query.substr(3), a.db)) return bad("the query may only be db=N");
    }
    if (!rest.starts_with('/')) return bad("a Unix socket needs an absolute path");
    a.unixPath = std::string(rest);
    return a;
  }
  if (url.starts_with("rediss://")) {
    return bad("TLS (rediss://) is not supported by this build's Redis client; reach the server through a TLS tunnel "
               "or a Unix socket");
  }
  if (!url.starts_with("redis://")) return bad("expected redis://host:port/db or unix:///path");
  std::string_view rest = url.substr(8);
  const size_t slashAt = rest.find('/');
  if (size_t at = rest.substr(0, slashAt).rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = info.find(':');
    if (colon == std::string_view::npos) return bad("credentials are user:password or :password");
    std::optional<std::string> user = percentDecoded(info.substr(0, colon));
    std::optional<std::string> password = percentDecoded(info.substr(colon + 1));
    if (!user || !password) return bad("a \"%\" in the credentials starts no escape");
    if (password->empty()) return bad("the password is empty");
    a.user = std::move(*user);
    a.password = std::move(*password);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty() && !parseNumber(db, a.db)) return bad("the database must be a number");
  }
  std::string_view host = rest;
  const size_t bracket = rest.rfind(']');
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    int64_t port = 0;
    if (!parseNumber(rest.substr(colon + 1), port) || port == 0 || port > 65535) return bad("invalid port");
    a.port = static_cast<int>(port);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad("missing host");
  a.host = std::string(host);
  return a;
}

common::Result<std::unique_ptr<Connection>> Connection::Open(const Address& address, std::chrono::milliseconds timeout,
                                                             std::chrono::milliseconds readTimeout) {
  const timeval tv = toTimeval(timeout);
  redisContext* ctx = address.unixPath.empty() ? redisConnectWithTimeout(address.host.c_str(), address.port, tv)
                                               : redisConnectUnixWithTimeout(address.unixPath.c_str(), tv);
  const std::string where =
      address.unixPath.empty() ? fmt::format("{}:{}", address.host, address.port) : address.unixPath;
  if (ctx == nullptr) return common::Fail("redis " + where + ": out of memory", common::ErrorKind::kUnavailable);
  std::unique_ptr<Connection> conn(new Connection(ctx));
  if (ctx->err != 0) {
    return common::Fail(fmt::format("redis {}: {}", where, ctx->errstr), common::ErrorKind::kUnavailable);
  }
  // The connect timeout stays as the read timeout unless one is given;
  // blocking reads need none at all.
  if (redisSetTimeout(ctx, toTimeval(readTimeout)) != REDIS_OK) {
    return common::Fail(fmt::format("redis {}: {}", where, ctx->errstr), common::ErrorKind::kUnavailable);
  }
  if (!address.password.empty()) {
    Command auth{"AUTH"};
    if (!address.user.empty()) auth.push_back(address.user);
    auth.push_back(address.password);
    common::Result<std::vector<Reply>> authed = conn->Pipeline({auth});
    if (!authed) return common::Fail(std::move(authed.error()));
    // Refused credentials stay refused: not worth retrying like a server away.
    if (authed->front().IsError()) {
      return common::Fail(fmt::format("redis {}: the server refused the credentials of user {}: {}", where,
                                      common::Quote(address.user.empty() ? "default" : address.user),
                                      authed->front().str),
                          common::ErrorKind::kOther);
    }
  }
  if (address.db != 0) {
    common::Result<Reply> selected = conn->Run({"SELECT", std::to_string(address.db)});
    if (!selected) return common::Fail(std::move(selected.error()));
  }
  return conn;
}

Connection::~Connection() { redisFree(ctx_); }

common::Error Connection::ioError(std::string_view what) {
  broken_ = true;
  std::string text = ctx_->errstr[0] != '\0' ? ctx_->errstr : "connection lost";
  return common::Error(fmt::format("redis {}: {}", what, text), common::ErrorKind::kUnavailable);
}

common::Result<std::vector<Reply>> Connection::Pipeline(const std::vector<Command>& commands) {
  if (broken_) return common::Fail("redis: connection lost", common::ErrorKind::kUnavailable);
  NoSigpipe noSigpipe;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Command& c : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& a : c) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return common::Fail(ioError("send"));
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return common::Fail(ioError("read"));
    std::unique_ptr<redisReply, ReplyDeleter> r(static_cast<redisReply*>(raw));
    replies.push_back(convert(r.get()));
  }
  return replies;
}

common::Result<Reply> Connection::Run(const Command& command) {
  common::Result<std::vector<Reply>> replies = Pipeline({command});
  if (!replies) return common::Fail(std::move(replies.error()));
  Reply& r = replies->front();
  if (r.IsError()) return common::Fail(fmt::format("redis {}: {}", command.front(), r.str));
  return std::move(r);
}

common::Result<Reply> Connection::Read() {
  if (broken_) return common::Fail("redis: connection lost", common::ErrorKind::kUnavailable);
  void* raw = nullptr;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return common::Fail(ioError("read"));
  std::unique_ptr<redisReply, ReplyDeleter> r(static_cast<redisReply*>(raw));
  return convert(r.get());
}

bool Connection::Readable() const {
  pollfd p{ctx_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Connection::Interrupt() {
  // shutdown, not close: the descriptor stays ours until the owner frees it,
  // so no other file can take its number meanwhile.
  ::shutdown(ctx_->fd, SHUT_RDWR);
}

}  // namespace brimfetch::journal::redis
