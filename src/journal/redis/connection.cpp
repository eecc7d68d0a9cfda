/*
 * Parses and masks Redis URLs, and runs commands over one blocking socket, either plain or wrapped
 * in TLS. Opening a connection dials the address, sets the socket timeouts, does the TLS handshake
 * if asked, then sends AUTH and SELECT before the caller gets the object. A command is encoded
 * into a buffer and sent. Received bytes are fed to the hiredis reader, which is asked again until
 * it holds a complete reply. With TLS the same bytes pass through an in-memory BIO pair on their
 * way to and from the socket. I/O and protocol failures set one broken flag, after which Pipeline
 * and Read refuse to work, since requests and replies could no longer be matched.
 */
#include "journal/redis/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/quote.h"
#include "tls/library.h"

namespace brimfetch::journal::redis {
namespace {

// What one read takes from the socket at most.
constexpr size_t kChunk = 16 * 1024;
// A Pipeline's RESP buffer keeps its room for the next one up to this size.
constexpr size_t kKeptRoom = 64 * 1024;

// Accepts the text only if all of it is a decimal number of zero or more: "12" passes, while "12a"
// stops early and "-1" fails the sign test. `out` may have been written even when the result is
// false, so callers must not use it then.
bool parseNumber(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}


// The {:g} format drops trailing zeros: 100 ms reads "0.1s" and 5000 ms reads "5s". The tests
// match on this text.
std::string seconds(std::chrono::milliseconds d) { return fmt::format("{:g}s", static_cast<double>(d.count()) / 1000); }

// Splits the duration because tv_usec must stay below one million: 1500 ms becomes 1 second and
// 500000 microseconds.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Bounds each wait of a blocking send or receive on `fd`; zero waits as
// long as it takes.
bool setTimeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  const timeval r = toTimeval(receive);
  const timeval s = toTimeval(send);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) == 0;
}

// One RESP length line ("*3\r\n", "$5\r\n").
void appendLength(std::string& out, char tag, size_t n) {
  out.push_back(tag);
  const fmt::format_int digits(n);
  out.append(digits.data(), digits.size());
  out.append("\r\n", 2);
}

// Encodes a command as an array of length-prefixed strings: {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". As the lengths are given up front, an argument may hold any
// bytes, line ends and zeros included, without escaping.
void appendCommand(std::string& out, const Command& command) {
  appendLength(out, '*', command.size());
  for (const std::string& arg : command) {
    appendLength(out, '$', arg.size());
    out.append(arg);
    out.append("\r\n", 2);
  }
}

// Connects the non-blocking `fd` to `addr` before `deadline`: 0 or an errno.
int connectBefore(int fd, const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for below; calling connect again would not be the way to learn the outcome.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms still polls for 1 ms instead of counting as no
    // time left. It is computed anew on each pass, so interruptions by signals do not extend the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t errLen = sizeof err;
    // A writable socket only says that the attempt has ended; SO_ERROR tells how, with 0 for
    // connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
    return err;
  }
}

// A blocking socket connected to `address` within `timeout`, or why not.
common::Result<common::UniqueFd> dial(const Address& address, std::chrono::milliseconds timeout) {
  // Taken before the name is resolved, so the time spent resolving is taken off what is left for
  // connecting.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The socket is non-blocking only so that the connect can be bounded by poll. Later I/O relies
  // on SO_RCVTIMEO and SO_SNDTIMEO, which bound blocking calls, so the flag is cleared here.
  auto connected = [](common::UniqueFd fd) -> common::Result<common::UniqueFd> {
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return common::Fail(std::strerror(errno));
    return fd;
  };
  if (!address.unixPath.empty()) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // A path that fills the array exactly is refused too: the copy below adds no terminating zero
    // and relies on at least one byte of the zeroed structure being left.
    if (address.unixPath.size() >= sizeof sun.sun_path) return common::Fail(std::string("the socket's path is too long"));
    std::memcpy(sun.sun_path, address.unixPath.data(), address.unixPath.size());
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return common::Fail(std::strerror(errno));
    // A Unix socket's connect does not go on in the background: EAGAIN
    // means a full backlog, tried again by the caller's retries.
    if (int err = connectBefore(fd.Get(), reinterpret_cast<const sockaddr*>(&sun), sizeof sun, deadline); err != 0) {
      return common::Fail(std::strerror(err));
    }
    return connected(std::move(fd));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found); rc != 0) {
    return common::Fail(fmt::format("cannot resolve {}: {}", address.host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // The error reported if the loop ends without having tried an address; otherwise the last
  // attempt's error replaces it.
  int err = EADDRNOTAVAIL;
  // Every address of the name in turn, all within the one timeout.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    common::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      err = errno;
      continue;
    }
    err = connectBefore(fd.Get(), ai->ai_addr, ai->ai_addrlen, deadline);
    if (err == 0) {
      // Commands are small and each waits for its reply: no batching delay.
      const int one = 1;
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return connected(std::move(fd));
    }
    // The deadline is shared, so once it has passed the remaining addresses would have no time
    // either. Other errors, such as a refused connection, go on to the next address.
    if (err == ETIMEDOUT) break;
  }
  if (err == ETIMEDOUT) return common::Fail(fmt::format("no connection within {}", seconds(timeout)));
  return common::Fail(std::strerror(err));
}

// The first error OpenSSL queued in this thread, the queue emptied.
std::string tlsErrorText() {
  // Takes the oldest entry, which is nearest to the cause. The rest must go as well, because
  // SSL_get_error looks at this thread's queue and would blame a later call for what was left in
  // it.
  const unsigned long e = ::ERR_get_error();
  ::ERR_clear_error();
  // Nothing is queued when the failure was not one OpenSSL recorded, so a general text stands in.
  if (e == 0) return "connection lost";
  if (const char* reason = ::ERR_reason_error_string(e); reason != nullptr) return reason;
  char buf[256];
  ::ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct ContextDeleter {
  void operator()(SSL_CTX* c) const { ::SSL_CTX_free(c); }
};

// A client context of TLS 1.2 and later that verifies the server against
// `caFile`, or the system's store when it is empty. Made for each
// connection: a renewed CA file is read at the next one.
common::Result<std::unique_ptr<SSL_CTX, ContextDeleter>> clientContext(const std::string& caFile) {
  if (common::Status st = tls::LoadTlsLibrary(); !st) return common::Fail(std::move(st.error()));
  ::ERR_clear_error();
  std::unique_ptr<SSL_CTX, ContextDeleter> ctx(::SSL_CTX_new(::TLS_client_method()));
  if (ctx == nullptr) return common::Fail("TLS: " + tlsErrorText());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return common::Fail("TLS: " + tlsErrorText());
  ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) {
    if (::SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return common::Fail("TLS: the system's CA store: " + tlsErrorText());
    }
  } else if (::SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    return common::Fail(fmt::format("queue.ca_file {}: {}", common::Quote(caFile), tlsErrorText()));
  }
  return ctx;
}

// Copies the whole reply tree, recursing into arrays, so the result does not depend on the hiredis
// object and that can be freed right after. Strings are copied by length and may contain zeros. A
// type without a case of its own becomes kNil, as a real nil does.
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
    // Both hex digits must be present: "%4" at the end of the text is refused, while in "p%40ss"
    // the digits "40" give 64, which is "@", and the result is "p@ss".
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Moves to the second digit; the loop's own increment then steps past it.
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
  // The last "@" ends the user information, so a password with a raw "@" in it is masked to its
  // end. ParseAddress splits at the same place.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  // Without a colon the whole of it may be a secret.
  const std::string_view kept = colon == std::string_view::npos ? "" : authority.substr(0, colon + 1);
  return fmt::format("{}{}***{}", url.substr(0, start), kept, url.substr(start + at));
}

common::Result<Address> ParseAddress(std::string_view url) {
  // Builds each refusal in one form, with the URL masked so that the password does not reach a log
  // through the error.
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
  std::string_view rest;
  if (url.starts_with("rediss://")) {
    a.tls = true;
    rest = url.substr(9);
  } else if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else {
    return bad("expected redis://host:port/db, rediss://host:port/db or unix:///path");
  }
  // Only the part before the first slash is searched for credentials, so an "@" after it is not
  // mistaken for their end. A slash inside a password therefore has to be written as %2F.
  const size_t slashAt = rest.find('/');
  if (size_t at = rest.substr(0, slashAt).rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = info.find(':');
    if (colon == std::string_view::npos) return bad("credentials are user:password or :password");
    // Split at the first colon before decoding, so an escaped colon (%3A) can be part of the user,
    // and a raw one can be part of the password.
    std::optional<std::string> user = percentDecoded(info.substr(0, colon));
    std::optional<std::string> password = percentDecoded(info.substr(colon + 1));
    if (!user || !password) return bad("a \"%\" in the credentials starts no escape");
    // An empty password is how Open knows that no AUTH is wanted, so accepting one here would
    // silently ignore the user name.
    if (password->empty()) return bad("the password is empty");
    a.user = std::move(*user);
    a.password = std::move(*password);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    // A trailing slash with nothing after it keeps database 0.
    if (!db.empty() && !parseNumber(db, a.db)) return bad("the database must be a number");
  }
  std::string_view host = rest;
  const size_t bracket = rest.rfind(']');
  // A colon counts as the port's only when it comes after the closing bracket. In "[::1]:7000" the
  // last colon is at 5 and the bracket at 4, so the port is 7000; in "[::1]" the last colon is
  // inside and the default port stays. An IPv6 address must therefore be written in brackets.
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

// One TLS session over the connection's socket. OpenSSL reads and writes a
// memory pair, and the connection moves the bytes between it and the
// socket itself: with the same timeouts as a plain socket, and without
// SIGPIPE (OpenSSL's own socket writes would raise it).
class Connection::Tls {
 public:
  // Takes over both pointers. `ssl` must already own the other end of the pair through
  // SSL_set_bio, as the destructor frees only these two.
  Tls(SSL* ssl, BIO* network) : ssl(ssl), network(network) {}
  ~Tls() {
    ::SSL_free(ssl);  // frees its end of the pair too
    ::BIO_free(network);
  }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  SSL* const ssl;
  BIO* const network;
  std::string verifiedBy;  // for the message of a refused certificate
  char wire[kChunk];       // bytes between the socket and `network`

  // Sends what OpenSSL has written.
  common::Status flush(Connection& c, std::string_view what) {
    // The pair holds a limited amount, so this loops until nothing is pending. Emptying it is also
    // what lets OpenSSL go on after SSL_ERROR_WANT_WRITE.
    for (size_t pending = ::BIO_ctrl_pending(network); pending > 0; pending = ::BIO_ctrl_pending(network)) {
      const int n = ::BIO_read(network, wire, static_cast<int>(std::min(pending, sizeof wire)));
      if (n <= 0) break;
      if (common::Status st = c.sendRaw({wire, static_cast<size_t>(n)}, what); !st) return st;
    }
    return {};
  }

  // Gives OpenSSL what the socket has; waits for it unless `flags` say not.
  // False (and no error) when a read that does not wait found nothing.
  common::Result<bool> pull(Connection& c, std::string_view what, int flags = 0) {
    // Receives no more than the pair has space for, since bytes that did not fit would be missing
    // from the TLS stream. The lower bound of 1 keeps recv from being asked for zero bytes, whose
    // result of 0 would read as the end of the connection.
    const size_t room = std::min(sizeof wire, static_cast<size_t>(std::max(BIO_get_write_guarantee(network), 1)));
    common::Result<size_t> n = c.receiveRaw(wire, room, what, flags);
    if (!n) return common::Fail(std::move(n.error()));
    if (*n == 0) return false;
    ::BIO_write(network, wire, static_cast<int>(*n));
    return true;
  }

  // After an SSL call returned `result`: moves the bytes it waits for and
  // says to call it again, or fails.
  common::Status again(Connection& c, int result, std::string_view what) {
    // SSL_get_error also consults the thread's error queue, which is why the callers clear it
    // before they start their SSL calls.
    switch (::SSL_get_error(ssl, result)) {
      case SSL_ERROR_WANT_WRITE:
        return flush(c, what);
      case SSL_ERROR_WANT_READ: {
        // What OpenSSL has written goes out before waiting. In a handshake that may be the very
        // message the server has to answer; left in the pair, both sides would wait until the
        // timeout.
        if (common::Status st = flush(c, what); !st) return st;
        common::Result<bool> pulled = pull(c, what);
        if (!pulled) return common::Fail(std::move(pulled.error()));
        return {};
      }
      case SSL_ERROR_ZERO_RETURN:
        return common::Fail(c.ioError(what, "the server closed the connection"));
      default:
        return common::Fail(c.ioError(what, tlsErrorText()));
    }
  }
};

// Takes ownership of `fd`. The reader may be null if it could not be allocated; Open checks that
// before anything uses it.
Connection::Connection(int fd, std::string where)
    : fd_(fd), where_(std::move(where)), reader_(redisReaderCreate()) {}

Connection::~Connection() {
  tls_.reset();
  if (reader_ != nullptr) redisReaderFree(reader_);
  ::close(fd_);
}

common::Result<std::unique_ptr<Connection>> Connection::Open(const Address& address, std::chrono::milliseconds timeout,
                                                             std::chrono::milliseconds readTimeout) {
  std::string where = address.unixPath;
  if (where.empty() && address.host.find(':') != std::string::npos) {
    where = fmt::format("[{}]:{}", address.host, address.port);
  } else if (where.empty()) {
    where = fmt::format("{}:{}", address.host, address.port);
  }
  common::Result<common::UniqueFd> fd = dial(address, timeout);
  if (!fd) return common::Fail(fmt::format("redis {}: {}", where, fd.error().Text()), common::ErrorKind::kUnavailable);
  // From here the connection owns the descriptor, and each early return below closes it through
  // the destructor. The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<Connection> conn(new Connection(fd->Release(), where));
  if (conn->reader_ == nullptr) return common::Fail("redis " + where + ": out of memory", common::ErrorKind::kUnavailable);
  // The handshake, AUTH and SELECT are bounded by the connect timeout;
  // what follows by the read timeout (none for blocking reads), and a send
  // by the one or the other.
  conn->receiveTimeout_ = timeout;
  if (!setTimeouts(conn->fd_, timeout, timeout)) {
    return common::Fail(conn->ioErrno("connect", errno));
  }
  if (address.tls) {
    if (common::Status st = conn->startTls(address); !st) return common::Fail(std::move(st.error()));
  }
  if (!address.password.empty()) {
    Command auth{"AUTH"};
    if (!address.user.empty()) auth.push_back(address.user);
    auth.push_back(address.password);
    // Pipeline rather than Run, because Run would turn a refusal into an error and the two
    // outcomes need different kinds: a lost connection is kUnavailable, refused credentials are
    // kOther.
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
  // A new connection starts in database 0, so that one needs no round trip.
  if (address.db != 0) {
    common::Result<Reply> selected = conn->Run({"SELECT", std::to_string(address.db)});
    if (!selected) return common::Fail(std::move(selected.error()));
  }
  conn->receiveTimeout_ = readTimeout;
  // With a read timeout of zero, replies are waited for without limit but sends keep the connect
  // timeout, so a server that stops reading cannot block a send forever.
  if (!setTimeouts(conn->fd_, readTimeout, readTimeout.count() > 0 ? readTimeout : timeout)) {
    return common::Fail(conn->ioErrno("connect", errno));
  }
  return conn;
}

common::Status Connection::startTls(const Address& address) {
  auto fail = [this](std::string why) {
    return common::Fail(fmt::format("redis {}: {}", where_, why), common::ErrorKind::kUnavailable);
  };
  auto ctx = clientContext(address.caFile);
  if (!ctx) {
    // kOther, unlike the failures below: this is about the local TLS library or CA file, not about
    // a server that cannot be reached.
    return common::Fail(fmt::format("redis {}: {}", where_, ctx.error().Text()), common::ErrorKind::kOther);
  }
  ::ERR_clear_error();
  // The session takes its own reference to the context, so `ctx` may be released when this method
  // returns.
  SSL* ssl = ::SSL_new(ctx->get());
  if (ssl == nullptr) return fail("TLS: " + tlsErrorText());
  BIO* inner = nullptr;
  BIO* network = nullptr;
  if (::BIO_new_bio_pair(&inner, 0, &network, 0) != 1) {
    ::SSL_free(ssl);
    return fail("TLS: " + tlsErrorText());
  }
  ::SSL_set_bio(ssl, inner, inner);
  // Tls owns the session and the network end from here on, so the returns below free nothing by
  // hand.
  tls_ = std::make_unique<Tls>(ssl, network);
  tls_->verifiedBy =
      address.caFile.empty() ? "the system's CA store" : "queue.ca_file " + common::Quote(address.caFile);
  // An address is checked as one (the certificate's IP entries) and sent no
  // name; a name is checked against the certificate's names and sent (SNI).
  X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
  // Large enough for either family; only whether the text parses matters, not the bytes written.
  in6_addr ip{};
  const bool literal = ::inet_pton(AF_INET, address.host.c_str(), &ip) == 1 ||
                       ::inet_pton(AF_INET6, address.host.c_str(), &ip) == 1;
  if (literal) {
    if (::X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str()) != 1) return fail("TLS: " + tlsErrorText());
  } else {
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (::X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0) != 1 ||
        SSL_set_tlsext_host_name(ssl, address.host.c_str()) != 1) {
      return fail("TLS: " + tlsErrorText());
    }
  }
  for (;;) {
    const int r = ::SSL_connect(ssl);
    if (r == 1) break;
    // Looked at before the general handling so that the message gives the reason, for instance an
    // expired certificate or a name that does not match, instead of a general handshake failure.
    // The verdict stays X509_V_OK while the handshake is merely waiting for bytes.
    if (const long verdict = ::SSL_get_verify_result(ssl); verdict != X509_V_OK) {
      ::ERR_clear_error();
      broken_ = true;
      return fail(fmt::format("the server's certificate was refused: {} (checked against {})",
                              ::X509_verify_cert_error_string(verdict), tls_->verifiedBy));
    }
    if (common::Status st = tls_->again(*this, r, "TLS handshake"); !st) {
      // A plain server answers a handshake with RESP, which reads as garbage.
      return common::Fail(common::Error(st.error().Text() + " (does the server speak TLS on that port?)",
                                        common::ErrorKind::kUnavailable));
    }
  }
  // SSL_connect can report success with the client's last handshake message still in the pair, and
  // the server needs it to finish its side.
  return tls_->flush(*this, "TLS handshake");
}

// Sets the broken flag as well as building the message, so it is to be called only for failures
// that end the connection's use. After one, a late reply could otherwise be taken for the answer
// to the next command.
common::Error Connection::ioError(std::string_view what, std::string why) {
  broken_ = true;
  return common::Error(fmt::format("redis {}: {}: {}", where_, what, why), common::ErrorKind::kUnavailable);
}

common::Error Connection::ioErrno(std::string_view what, int err) {
  // On a blocking socket these codes mean that SO_RCVTIMEO ran out, so receiveTimeout_ has to be
  // kept in step with that option for the message to name the right time.
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return ioError(what, fmt::format("no answer within {}", seconds(receiveTimeout_)));
  }
  return ioError(what, std::strerror(err));
}

// send may take only part of the bytes, so it loops until none are left. MSG_NOSIGNAL makes a
// closed peer an EPIPE error instead of a signal that would by default end the process.
common::Status Connection::sendRaw(std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return common::Fail(ioError(what, "the server takes nothing more"));
      return common::Fail(ioErrno(what, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Result<size_t> Connection::receiveRaw(char* buf, size_t size, std::string_view what, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, flags);
    if (n > 0) return static_cast<size_t>(n);
    // Zero from recv is the end of the stream and thus a failure here; the 0 this method returns
    // is kept for a MSG_DONTWAIT call that found nothing.
    if (n == 0) return common::Fail(ioError(what, "the server closed the connection"));
    if (errno == EINTR) continue;
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return common::Fail(ioErrno(what, errno));
  }
}

common::Status Connection::send(std::string_view bytes) {
  if (tls_ == nullptr) return sendRaw(bytes, "send");
  ::ERR_clear_error();
  while (!bytes.empty()) {
    // Called again with the same bytes after a wait, as OpenSSL asks.
    const int n = ::SSL_write(tls_->ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (common::Status st = tls_->again(*this, n, "send"); !st) return st;
  }
  // SSL_write only puts encrypted records into the pair. Without this flush the command could stay
  // there while the caller waits for its reply.
  return tls_->flush(*this, "send");
}

// Adds one portion of bytes to the reader, which may be part of a reply or several of them.
// Callers therefore ask the reader again after each call instead of expecting one reply per call.
common::Status Connection::receive() {
  char buf[kChunk];
  if (tls_ == nullptr) {
    common::Result<size_t> n = receiveRaw(buf, sizeof buf, "read");
    if (!n) return common::Fail(std::move(n.error()));
    redisReaderFeed(reader_, buf, *n);
    return {};
  }
  ::ERR_clear_error();
  // One read from the socket may bring only part of a TLS record or one without application data,
  // so SSL_read is repeated until it yields some.
  for (;;) {
    const int n = ::SSL_read(tls_->ssl, buf, sizeof buf);
    if (n > 0) {
      redisReaderFeed(reader_, buf, static_cast<size_t>(n));
      return {};
    }
    if (common::Status st = tls_->again(*this, n, "read"); !st) return st;
  }
}

// Replies are matched to commands by order and count alone, so nothing else may be arriving on the
// connection, such as messages of a subscription. An empty list sends nothing and returns no
// replies.
common::Result<std::vector<Reply>> Connection::Pipeline(const std::vector<Command>& commands) {
  if (broken_) return common::Fail(fmt::format("redis {}: connection lost", where_), common::ErrorKind::kUnavailable);
  out_.clear();
  for (const Command& c : commands) appendCommand(out_, c);
  common::Status sent = send(out_);
  // clear() would keep the memory, so one very large pipeline would hold it for the connection's
  // lifetime; swapping with an empty string releases it. This comes before the check of `sent`, so
  // it happens after a failed send too.
  if (out_.capacity() > kKeptRoom) std::string().swap(out_);
  if (!sent) return common::Fail(std::move(sent.error()));
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  while (replies.size() < commands.size()) {
    void* raw = nullptr;
    // The reader cannot find the start of the next reply after a protocol error, so the connection
    // is given up like one that failed.
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      return common::Fail(ioError("read", fmt::format("not a reply: {}", reader_->errstr)));
    }
    // REDIS_OK with a null reply means that the reader needs more bytes. Asking it first uses up
    // replies that arrived together before waiting on the socket.
    if (raw == nullptr) {
      if (common::Status st = receive(); !st) return common::Fail(std::move(st.error()));
      continue;
    }
    std::unique_ptr<redisReply, ReplyDeleter> r(static_cast<redisReply*>(raw));
    replies.push_back(convert(r.get()));
  }
  return replies;
}

// `command` must not be empty, as its first word is used in the message. The arguments are left
// out of it, since they may hold data or secrets. An error reply does not break the connection.
common::Result<Reply> Connection::Run(const Command& command) {
  common::Result<std::vector<Reply>> replies = Pipeline({command});
  if (!replies) return common::Fail(std::move(replies.error()));
  Reply& r = replies->front();
  if (r.IsError()) return common::Fail(fmt::format("redis {}: {}", command.front(), r.str));
  return std::move(r);
}

// Sends nothing, and returns a reply already held by the reader without waiting. Unlike Run, it
// hands an error reply back as a reply.
common::Result<Reply> Connection::Read() {
  if (broken_) return common::Fail(fmt::format("redis {}: connection lost", where_), common::ErrorKind::kUnavailable);
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      return common::Fail(ioError("read", fmt::format("not a reply: {}", reader_->errstr)));
    }
    if (raw != nullptr) {
      std::unique_ptr<redisReply, ReplyDeleter> r(static_cast<redisReply*>(raw));
      return convert(r.get());
    }
    if (common::Status st = receive(); !st) return common::Fail(std::move(st.error()));
  }
}

bool Connection::Readable() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  // On a plain socket any input, the end of the stream included, is reason enough and is left
  // unread. With TLS the bytes must be decrypted first to tell session records from something for
  // the caller.
  if (tls_ == nullptr || broken_) return true;
  ::ERR_clear_error();
  for (;;) {
    common::Result<bool> pulled = tls_->pull(*this, "read", MSG_DONTWAIT);
    // The failed read has already marked the connection broken, and that is reported as something
    // to read.
    if (!pulled) return true;
    if (!*pulled) return false;  // all that came was read: records of the session only
    char buf[kChunk];
    const int n = ::SSL_read(tls_->ssl, buf, sizeof buf);
    if (n > 0) {
      // The data has left the session by now, so it goes to the reader, where the next Read or
      // Pipeline will find it.
      redisReaderFeed(reader_, buf, static_cast<size_t>(n));
      return true;
    }
    // WANT_READ means that the bytes held no application data, so the loop looks for more. Other
    // results are an end or an error of the session; the queue is cleared so that they do not
    // affect a later SSL call.
    if (::SSL_get_error(tls_->ssl, n) != SSL_ERROR_WANT_READ) {
      ::ERR_clear_error();
      return true;
    }
  }
}

void Connection::Interrupt() {
  // shutdown, not close: the descriptor stays ours until the owner frees it,
  // so no other file can take its number meanwhile.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace brimfetch::journal::redis
