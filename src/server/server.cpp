#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/asio.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/parse.h"
#include "server/door.h"

namespace brimfetch::server {
namespace {

using namespace net;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Descriptors kept free for the daemon's own files, pipes and children.
constexpr rlim_t kReservedFds = 128;
// Connections taken from the backlog per wake-up of the io thread.
constexpr int kAcceptBatch = 64;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Lets as many connections in as the descriptor limit allows.
size_t connectionCap(size_t wanted) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::min<size_t>(wanted, 512);
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, 1 << 16) : lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur <= 2 * kReservedFds) return std::min<size_t>(wanted, 16);
  return std::min<size_t>(wanted, lim.rlim_cur - kReservedFds);
}

class Connection;

// The answer to a request that could not be read to its end; nothing when
// the peer went away or its deadline passed.
std::optional<Reply> unreadReply(error_code ec, size_t bodyLimit) {
  if (ec == http::error::body_limit) {
    return TextReply(413, fmt::format("request body too large: the limit is {} bytes", bodyLimit));
  }
  if (ec == http::error::header_limit) return TextReply(431, "431 Request Header Fields Too Large");
  if (ec.category() == error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return TextReply(400, "400 Bad Request");
  }
  return std::nullopt;
}

// The answer of a route that needs no handler thread; nothing for a POST to
// "/submit", which may block. `peer` is asked only by the routes that need it.
template <typename PeerOfRequest>
std::optional<Reply> directReply(const Callbacks& cb, Route route, std::string_view method, PeerOfRequest peer) {
  switch (route) {
    case Route::kHealth:
      return HealthReply();
    case Route::kStatus:
      return HandleStatus(cb, peer(), method);
    case Route::kMetrics:
      return HandleMetrics(cb, peer(), method);
    case Route::kSubmit:
      if (method != "POST") return HandleSubmit({}, {}, method, {});
      return std::nullopt;
    case Route::kApi:
      // Reads and writes the journal: on a handler thread.
      return std::nullopt;
    case Route::kJobs:
      return HandleJobs(cb, peer(), method);
    case Route::kJobRun:
      return JobRunRefusal(cb, peer(), method);
    case Route::kEvents:
      return RefuseEvents(cb, method);
    default:
      return NotFoundReply();
  }
}

// True when something listens on the socket at `path`: a connection is
// accepted into its backlog at once, without waiting for the other side.
bool SocketAnswers(const std::string& path) {
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // EAGAIN: a full backlog, which is still a daemon that listens.
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

// A listening TCP socket on `a`, non-blocking and close-on-exec; the
// address as bound (the kernel's port for port 0) in `bound`.
common::Result<int> bindTcp(const config::ListenAddress& a, config::ListenAddress& bound) {
  auto failed = [&](const char* op, int err) {
    return common::Fail(common::Error(fmt::format("listen tcp {}: {}: {}", a.Text(), op, common::ErrnoText(err)), err));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(a.port);
    ::inet_pton(AF_INET6, a.ip.c_str(), &in6.sin6_addr);
    len = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(ss);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(a.port);
    ::inet_pton(AF_INET, a.ip.c_str(), &in4.sin_addr);
    len = sizeof in4;
  }
  const int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed("socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "[::]" and "0.0.0.0" may both be listed: each takes its own family.
  if (a.v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("bind", err);
  }
  bound = a;
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen) == 0) {
    bound.port = ntohs(a.v6 ? reinterpret_cast<const sockaddr_in6&>(got).sin6_port
                            : reinterpret_cast<const sockaddr_in&>(got).sin_port);
  }
  return fd;
}

}  // namespace

enum class Transport { kUnix, kTcp, kTls };

// A listening socket: the Unix socket or one network address.
struct Listener {
  Listener(asio::io_context& io, int fd, Transport k, std::string l)
      : sock(io, fd), kind(k), label(std::move(l)) {}
  asio::posix::stream_descriptor sock;
  Transport kind;
  std::string label;  // "unix /run/b.sock", "tcp 127.0.0.1:8484"
  bool accepting = false;
};

struct Server::Impl {
  Impl(Callbacks c, Limits l, AccessPolicy a, std::string p, dev_t d, ino_t i, std::string tokenPath)
      : cb(std::move(c)),
        limits(l),
        access(std::move(a)),
        path(std::move(p)),
        dev(d),
        ino(i),
        freeSlots(l.bodySlots),
        door(std::move(tokenPath)) {}

  void acceptAll();
  void accept(Listener& l);
  void adopt(Listener& l, int fd, const sockaddr_storage& from);
  void fail(const std::string& text);
  void onClosed(Connection* c);
  void beginRequest();
  void endRequest();
  void takeSlot(const std::shared_ptr<Connection>& c);
  void releaseSlot();
  void enqueue(std::shared_ptr<Connection> c, Route route, std::string method, std::string target, std::string body,
               Peer peer);
  void handlerLoop();
  void closeConnections(bool keepActive);
  void removeSocket() const;
  // Called by Events after each publish, on the publisher's thread: asks the
  // io thread to feed the open streams, once for a burst of events.
  void eventsPublished();
  void feedStreams();
  // Counts an answer to /submit and passes it on.
  Reply submitted(Reply r) const {
    if (cb.submitted) cb.submitted(r.status);
    return r;
  }

  const Callbacks cb;
  const Limits limits;
  const AccessPolicy access;  // fixed at the start, like the path
  const std::string path;
  const dev_t dev;  // identity of the socket file that was bound
  const ino_t ino;

  // Only the io thread touches these.
  std::unordered_set<Connection*> conns;
  bool stopping = false;
  size_t freeSlots;
  std::deque<std::shared_ptr<Connection>> slotWaiters;
  std::unordered_set<Connection*> streams;  // open event streams
  // Their number and whether a feed is posted, for the publishers' threads.
  std::atomic<size_t> streamCount{0};
  std::atomic<bool> feedPosted{false};
  // The network listener's locks and the addresses it is bound to.
  Door door;
  std::vector<Door::Bound> bound;
  std::shared_ptr<asio::ssl::context> tls;

  struct Job {
    std::shared_ptr<Connection> conn;
    Route route = Route::kSubmit;
    std::string method;
    std::string target;
    std::string body;
    Peer peer;
  };
  common::Mutex jobsMu;
  std::condition_variable_any jobsCv;
  std::deque<Job> jobs GUARDED_BY(jobsMu);
  bool jobsClosed GUARDED_BY(jobsMu) = false;

  common::Mutex activeMu;
  std::condition_variable_any activeCv;
  size_t active GUARDED_BY(activeMu) = 0;  // requests from their complete head to their written answer
  bool stopped GUARDED_BY(activeMu) = false;

  // Declared after the state above: the connections that the io_context
  // still holds refer to it while they are destroyed.
  asio::io_context io{1};
  std::vector<std::unique_ptr<Listener>> listeners;
  asio::steady_timer retry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::vector<std::thread> handlers;
};

namespace {

using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

constexpr std::string_view kPagePolicy =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
// What stands in for the page's login form when the program carries no page.
constexpr std::string_view kPlainLogin =
    "<!doctype html><meta charset=utf-8><title>brimfetch</title><!--error-->"
    "<form method=post action=/login><input type=hidden name=next value=\"{{next}}\">"
    "<label>Token <input type=password name=token autofocus></label> <button>Log in</button></form>\n";

// A text as a JSON string, quotes included.
std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}


std::string_view headerOf(const http::request<http::string_body>& req, std::string_view name) {
  auto v = req[beast::string_view(name.data(), name.size())];
  return {v.data(), v.size()};
}

std::string htmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Where a login may send the browser back to: a path of this site only.
std::string safeNext(std::string_view next) {
  if (!next.starts_with('/') || next.starts_with("//") || next.starts_with("/\\") ||
      next.find_first_of("\r\n\t") != std::string_view::npos) {
    return "/";
  }
  return std::string(next);
}

// The decoded pairs of a form body or a query ("a=1&b=%2F"), "+" as a blank.
std::vector<std::pair<std::string, std::string>> formPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const size_t amp = std::min(text.find('&'), text.size());
    std::string item(text.substr(0, amp));
    text.remove_prefix(std::min(amp + 1, text.size()));
    std::replace(item.begin(), item.end(), '+', ' ');
    const size_t eq = item.find('=');
    bool malformed = false;
    std::string key = common::PercentDecode(std::string_view(item).substr(0, eq), &malformed);
    std::string value =
        eq == std::string::npos ? std::string() : common::PercentDecode(std::string_view(item).substr(eq + 1), &malformed);
    if (!malformed) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string formValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

Reply jsonError(unsigned status, std::string_view text) {
  return {status, "application/json", fmt::format("{{\"error\":{}}}\n", jsonString(text)), true};
}

Reply redirect(std::string location) {
  Reply r{303, "text/plain; charset=utf-8", "See " + location + "\n", true};
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The peer of a network connection that showed the token or a session:
// acts as the daemon's own account, within what the network may ask.
Peer networkPeer(const std::string& address) {
  Peer p;
  p.uid = ::geteuid();
  p.gid = ::getegid();
  p.trusted = true;
  p.remote = true;
  p.address = address;
  return p;
}

// One accepted connection; all of it runs on the io thread. A deadline is
// armed only while the connection waits on its peer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kIdle, kHead, kSlot, kBody, kHandling, kWriting, kDraining, kStreaming, kClosed };
  virtual ~Connection() = default;

  virtual void start() = 0;
  virtual void close() = 0;
  // Reads the body once a body slot has been granted.
  virtual void readBody() = 0;
  virtual void write(Reply r) = 0;
  // Takes the events published since the last feed that the peer may see
  // and writes them; drops a reader that has fallen too far behind.
  virtual void feed() = 0;

  bool inRequest() const { return counted_; }
  State state() const { return state_; }

 protected:
  State state_ = State::kHead;
  bool counted_ = false;
};

template <typename Stream>
class ConnectionOf final : public Connection {
  // The Unix socket serves every route to the accounts it admits; the
  // network listener the API and the page, behind the token.
  static constexpr bool kNetwork = !std::is_same_v<Stream, Local::socket>;
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  ConnectionOf(Server::Impl& s, Stream sock, std::string address = {})
    requires(!kTls)
      : s_(s), sock_(std::move(sock)), timer_(s.io), address_(std::move(address)) {}
  ConnectionOf(Server::Impl& s, Tcp::socket sock, std::shared_ptr<asio::ssl::context> tls, std::string address)
    requires(kTls)
      : s_(s), tls_(std::move(tls)), sock_(std::move(sock), *tls_), timer_(s.io), address_(std::move(address)) {}
  ~ConnectionOf() override {
    close();
    s_.onClosed(this);
  }

  void start() override {
    if constexpr (kTls) {
      state_ = State::kHead;
      arm(s_.limits.headTimeout);
      sock_.async_handshake(asio::ssl::stream_base::server, [self = self()](error_code ec) {
        if (self->state_ == State::kClosed) return;
        self->disarm();
        if (ec) return self->close();
        self->readHead(false);
      });
    } else {
      readHead(false);
    }
  }

  void close() override {
    if (state_ == State::kClosed) return;
    if (state_ == State::kStreaming) {
      s_.streams.erase(this);
      s_.streamCount.fetch_sub(1);
    }
    state_ = State::kClosed;
    disarm();
    if (delay_) delay_->cancel();
    error_code ec;
    lowest().close(ec);
    finish();
  }

  void readBody() override {
    if (state_ == State::kClosed) {
      s_.releaseSlot();
      return;
    }
    slot_ = true;
    state_ = State::kBody;
    arm(s_.limits.headTimeout);
    auto self = this->self();
    if (expectContinue_) {
      expectContinue_ = false;
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self](error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    http::async_read(sock_, buf_, *parser_, [self](error_code ec, size_t) { self->onBody(ec); });
  }

  void write(Reply r) override {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    const bool head = parser_ && parser_->get().method() == http::verb::head;
    const bool keep = !closeAfter_ && parser_ && parser_->get().keep_alive() && !s_.stopping;
    res_.emplace();
    res_->version(11);
    res_->result(r.status);
    res_->set(http::field::date, httpDate());
    if (!r.contentType.empty()) res_->set(http::field::content_type, r.contentType);
    if (r.nosniff) res_->set("X-Content-Type-Options", "nosniff");
    if constexpr (kNetwork) {
      // No page of another site may frame, or be told of, this one.
      res_->set("Content-Security-Policy", beast::string_view(kPagePolicy.data(), kPagePolicy.size()));
      res_->set("X-Frame-Options", "DENY");
      res_->set("Referrer-Policy", "no-referrer");
      if (!r.contentType.starts_with("text/css") && !r.contentType.starts_with("text/javascript") &&
          !r.contentType.starts_with("image/")) {
        res_->set(http::field::cache_control, "no-store");
      }
    }
    for (auto& [name, value] : r.headers) res_->insert(name, value);
    res_->body() = std::move(r.body);
    res_->keep_alive(keep);
    res_->prepare_payload();
    // A HEAD answer tells the length of the body it leaves out.
    if (head) res_->body().clear();
    arm(s_.limits.writeTimeout);
    auto self = this->self();
    http::async_write(sock_, *res_, [self, keep](error_code ec, size_t) { self->onWritten(ec, keep); });
  }

  void feed() override {
    if (state_ != State::kStreaming) return;
    Events::Backlog b = s_.cb.events->After(cursor_);
    if (b.gap) pending_ += GapFrame(cursor_, b.events.empty() ? b.last + 1 : b.events.front()->id);
    // Stops at the bound: a reader about to be dropped never costs a copy of the whole ring.
    for (const auto& e : b.events) {
      if (pending_.size() + sending_.size() > s_.limits.streamBytes) break;
      if (Visible(*e, peer_)) pending_ += EventFrame(*e);
    }
    cursor_ = b.last;
    if (pending_.size() + sending_.size() > s_.limits.streamBytes) {
      common::log::Warn("dropped an event stream whose reader fell behind",
                        {{"uid", std::to_string(peer_.uid)}, {"unsent_bytes", std::to_string(pending_.size() + sending_.size())}});
      return close();
    }
    send();
  }

 private:
  std::shared_ptr<ConnectionOf> self() { return std::static_pointer_cast<ConnectionOf>(shared_from_this()); }

  auto& lowest() { return beast::get_lowest_layer(sock_); }

  void arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = self(), gen](error_code ec) {
      if (!ec && gen == self->gen_) self->close();
    });
  }

  void disarm() {
    ++gen_;
    timer_.cancel();
  }

  void readHead(bool kept) {
    parser_.emplace();
    parser_->body_limit(s_.limits.bodyLimit);
    auto self = this->self();
    if (kept && buf_.size() == 0) {
      // Between requests: the longer idle deadline until the next one begins.
      state_ = State::kIdle;
      arm(s_.limits.idleTimeout);
      if constexpr (kTls) {
        // Bytes may wait inside the TLS layer already: read rather than
        // wait for the socket, under the idle deadline.
        http::async_read_header(sock_, buf_, *parser_, [self](error_code ec, size_t) { self->onHead(ec); });
      } else {
        lowest().async_wait(asio::socket_base::wait_read, [self](error_code ec) {
          if (ec) return self->close();
          self->readHead(false);
        });
      }
      return;
    }
    state_ = State::kHead;
    arm(s_.limits.headTimeout);
    http::async_read_header(sock_, buf_, *parser_, [self](error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(error_code ec) {
    if (state_ == State::kClosed) return;
    disarm();
    // Known once the request line is, so that a head refused for its
    // declared length counts as an answer to its route, not the last one's.
    const auto& req = parser_->get();
    route_ = RouteOf(std::string_view(req.target().data(), req.target().size()));
    if (ec) return readFailed(ec);
    start_request();
    if (route_ == Route::kBadTarget) return replyAndClose(TextReply(400, "400 Bad Request"));
    if (!parser_->is_done()) {
      auto expect = req[http::field::expect];
      expectContinue_ = common::EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
      state_ = State::kSlot;
      s_.takeSlot(shared_from_this());
      return;
    }
    dispatch();
  }

  void onBody(error_code ec) {
    if (state_ == State::kClosed) return;
    disarm();
    if (ec) return readFailed(ec);
    dispatch();
  }

  void readFailed(error_code ec) {
    std::optional<Reply> r = unreadReply(ec, s_.limits.bodyLimit);
    if (!r) return close();  // the peer went away, or its deadline passed
    const bool counted = !kNetwork && route_ == Route::kSubmit && r->status == 413;
    replyAndClose(counted ? s_.submitted(std::move(*r)) : std::move(*r));
  }

  void dispatch() {
    if constexpr (kNetwork) {
      return dispatchNetwork();
    } else {
      auto& req = parser_->get();
      const std::string_view method(req.method_string().data(), req.method_string().size());
      Peer peer = PeerOf(sock_.native_handle());
      std::optional<Reply> r;
      if (!Admitted(s_.access, peer)) {
        r = NotAllowedReply(peer);
      } else {
        r = directReply(s_.cb, route_, method, [&peer] { return peer; });
      }
      if (r) return write(route_ == Route::kSubmit ? s_.submitted(std::move(*r)) : std::move(*r));
      route(std::move(peer), method);
    }
  }

  // Hands a request that needs more than the io thread to its place.
  void route(Peer peer, std::string_view method) {
    auto& req = parser_->get();
    if (route_ == Route::kEvents) return startStream(std::move(peer));
    state_ = State::kHandling;
    s_.enqueue(shared_from_this(), route_, std::string(method), std::string(req.target().data(), req.target().size()),
               std::move(req.body()), std::move(peer));
  }

  // Asks again once the address may try again: one guess per wait, however
  // many connections it opens.
  void deferFor(Door::Clock::duration wait) {
    state_ = State::kHandling;
    if (!delay_) delay_ = std::make_unique<asio::steady_timer>(s_.io);
    delay_->expires_after(wait);
    delay_->async_wait([self = self()](error_code ec) {
      if (!ec && self->state_ == State::kHandling) self->dispatch();
    });
  }

  // A wrong token from this connection's address: logged, and the address
  // waits longer for its next try.
  void wrongToken(std::string_view how) {
    const int failures = s_.door.Failed(address_, Door::Clock::now());
    common::log::Warn("refused a wrong network token",
                      {{"peer", address_}, {"via", std::string(how)}, {"failures", std::to_string(failures)}});
  }

  Reply loginPage(unsigned status, std::string_view next, std::string_view error) {
    std::string page;
    if (s_.cb.pageFile) {
      if (std::optional<PageFile> f = s_.cb.pageFile("login.html")) page = std::string(f->body);
    }
    if (page.empty()) page = std::string(kPlainLogin);
    auto replace = [&page](std::string_view what, const std::string& with) {
      if (size_t at = page.find(what); at != std::string::npos) page.replace(at, what.size(), with);
    };
    replace("{{next}}", htmlEscaped(safeNext(next)));
    replace("<!--error-->",
            error.empty() ? std::string() : "<p class=\"error\" role=\"alert\">" + htmlEscaped(error) + "</p>");
    return {status, "text/html; charset=utf-8", std::move(page), true};
  }

  Reply pageFile(std::string_view name, std::string_view method) {
    if (method != "GET" && method != "HEAD") return TextReply(405, "405 Method Not Allowed");
    if (s_.cb.pageFile) {
      if (std::optional<PageFile> f = s_.cb.pageFile(name)) {
        return {200, std::string(f->contentType), std::string(f->body), true};
      }
    }
    return NotFoundReply();
  }

  std::string cookie(std::string_view value, int64_t maxAge) const {
    return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie, value, maxAge,
                       kTls ? "; Secure" : "");
  }

  void dispatchNetwork() {
    auto& req = parser_->get();
    const std::string_view method(req.method_string().data(), req.method_string().size());
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view host = headerOf(req, "Host");
    std::shared_ptr<const config::Config> cfg = s_.cb.currentConfig();
    if (!Door::HostAllowed(host, s_.bound, cfg->Http.Hosts)) {
      common::log::Warn("refused a request for another host", {{"peer", address_}, {"host", std::string(host)}});
      return write(TextReply(421, "421 Misdirected Request: this server does not answer for that host"));
    }
    const size_t q = target.find('?');
    bool malformed = false;
    const std::string path = common::PercentDecode(target.substr(0, q), &malformed);
    if (malformed || !path.starts_with('/')) return write(TextReply(400, "400 Bad Request"));
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const auto now = Door::Clock::now();

    // What anybody may fetch: the login form and the page's files.
    if (path == "/login" && method != "POST") {
      if (method != "GET" && method != "HEAD") return write(TextReply(405, "405 Method Not Allowed"));
      return write(loginPage(200, formValue(formPairs(query), "next"), ""));
    }
    if (path == "/manifest.webmanifest") return write(pageFile("manifest.webmanifest", method));
    if (path.starts_with("/assets/")) {
      const std::string name = path.substr(8);
      if (name.empty() || name.find('/') != std::string::npos || name == "index.html" || name == "login.html") {
        return write(NotFoundReply());
      }
      return write(pageFile(name, method));
    }
    if (path == "/share") {
      // A phone's share target: the shared link goes into the page's box.
      const auto pairs = formPairs(query);
      std::string shared = formValue(pairs, "url");
      if (shared.empty()) shared = formValue(pairs, "text");
      if (size_t at = shared.find("http"); at != std::string::npos) shared = shared.substr(at);
      shared = shared.substr(0, shared.find_first_of(" \t\r\n"));
      return write(redirect(shared.empty() ? "/" : "/?url=" + common::PercentEncode(shared)));
    }

    // The token, once per address per wait.
    if (path == "/login") {
      if (Door::Clock::duration wait = s_.door.Wait(address_, now); wait > Door::Clock::duration::zero()) {
        return deferFor(wait);
      }
      const auto form = formPairs(req.body());
      const std::string next = safeNext(formValue(form, "next"));
      if (!s_.door.TokenMatches(formValue(form, "token"))) {
        wrongToken("login");
        return write(loginPage(401, next, "That is not the token. brimfetch token prints it."));
      }
      s_.door.Succeeded(address_);
      const std::string id = s_.door.OpenSession(now);
      if (id.empty()) return write(TextReply(503, "503 Service Unavailable: no session could be opened"));
      common::log::Info("opened a web session", {{"peer", address_}});
      Reply r = redirect(next);
      r.headers.emplace_back("Set-Cookie", cookie(id, 7 * 24 * 3600));
      return write(std::move(r));
    }

    const Door::Session* session = nullptr;
    const std::string_view authorization = headerOf(req, "Authorization");
    if (!authorization.empty()) {
      if (Door::Clock::duration wait = s_.door.Wait(address_, now); wait > Door::Clock::duration::zero()) {
        return deferFor(wait);
      }
      const bool bearer = authorization.size() > 7 && common::EqualFold(authorization.substr(0, 7), "Bearer ");
      if (!bearer || !s_.door.TokenMatches(authorization.substr(7))) {
        wrongToken("bearer");
        Reply r = jsonError(401, "unauthorized: wrong token");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return write(std::move(r));
      }
      s_.door.Succeeded(address_);
    } else {
      const std::optional<std::string_view> id = CookieValue(headerOf(req, "Cookie"), kSessionCookie);
      if (id) session = s_.door.FindSession(*id, now);
      if (session == nullptr) {
        if (path == "/" && (method == "GET" || method == "HEAD")) {
          return write(redirect("/login?next=" + common::PercentEncode(std::string(target))));
        }
        Reply r = jsonError(401, "unauthorized: log in, or send the token as Authorization: Bearer");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return write(std::move(r));
      }
    }

    // A change of state comes from the page itself: its Origin, and for a
    // browser's session the session's CSRF token too.
    if (method != "GET" && method != "HEAD") {
      const std::string_view origin = headerOf(req, "Origin");
      // https too on a plain listener: a proxy in front may carry the TLS.
      const bool ownOrigin = common::EqualFold(origin, fmt::format("https://{}", host)) ||
                             (!kTls && common::EqualFold(origin, fmt::format("http://{}", host)));
      if ((session != nullptr && origin.empty()) || (!origin.empty() && !ownOrigin)) {
        common::log::Warn("refused a request from another origin", {{"peer", address_}, {"origin", std::string(origin)}});
        return write(jsonError(403, "forbidden: the request does not come from this page"));
      }
      if (session != nullptr && !common::ConstantTimeEqual(headerOf(req, "X-CSRF-Token"), session->csrf)) {
        return write(jsonError(403, "forbidden: missing or wrong X-CSRF-Token"));
      }
    }

    if (path == "/") return write(pageFile("index.html", method));
    if (path == "/logout") {
      if (method != "POST") return write(jsonError(405, "use POST"));
      if (const std::optional<std::string_view> id = CookieValue(headerOf(req, "Cookie"), kSessionCookie)) {
        s_.door.CloseSession(*id);
      }
      Reply r = redirect("/login");
      r.headers.emplace_back("Set-Cookie", cookie("", 0));
      return write(std::move(r));
    }
    if (path == "/v1/session") {
      if (method != "GET" && method != "HEAD") return write(jsonError(405, "use GET"));
      const std::string csrf = session != nullptr ? jsonString(session->csrf) : "null";
      return write({200, "application/json", fmt::format("{{\"csrf\":{}}}\n", csrf), true});
    }
    Peer peer = networkPeer(address_);
    if (path == "/v1/status") return write(HandleStatus(s_.cb, peer, method));
    // The API under /v1/; "/submit", "/status", "/metrics" and "/health"
    // stay on the Unix socket.
    if (route_ != Route::kApi && route_ != Route::kJobs && route_ != Route::kJobRun && route_ != Route::kEvents) {
      return write(NotFoundReply());
    }
    if (std::optional<Reply> r = directReply(s_.cb, route_, method, [&peer] { return peer; })) {
      return write(std::move(*r));
    }
    route(std::move(peer), method);
  }

  // GET /v1/events: the answer's head, the events after Last-Event-ID when
  // it names one, then every event the peer may see as it is published,
  // until either side closes. The body ends with the connection.
  void startStream(Peer peer) {
    const auto& req = parser_->get();
    const auto header = req["Last-Event-ID"];
    std::optional<uint64_t> after = LastEventId(std::string_view(header.data(), header.size()));
    // No longer a request in progress: a stop closes the stream at once.
    finish();
    state_ = State::kStreaming;
    peer_ = std::move(peer);
    cursor_ = after ? *after : s_.cb.events->Last();
    // Counted before the first look at the events, so that an event
    // published meanwhile is either seen by it or followed by a feed.
    s_.streams.insert(this);
    s_.streamCount.fetch_add(1);
    pending_ = fmt::format(
        "HTTP/1.1 200 OK\r\nDate: {}\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
        httpDate());
    feed();
    // The peer has nothing more to say: whatever it sends, or its end, closes the stream.
    lowest().async_wait(asio::socket_base::wait_read, [self = self()](error_code) { self->close(); });
  }

  void send() {
    if (sendingNow_ || pending_.empty()) return;
    sending_.swap(pending_);
    pending_.clear();
    sendingNow_ = true;
    arm(s_.limits.writeTimeout);
    asio::async_write(sock_, asio::buffer(sending_), [self = self()](error_code ec, size_t) {
      self->sendingNow_ = false;
      if (self->state_ != State::kStreaming) return;
      self->disarm();
      if (ec) return self->close();
      // A burst's buffer is not kept for a quiet stream.
      if (self->sending_.capacity() > 65536) {
        std::string().swap(self->sending_);
      } else {
        self->sending_.clear();
      }
      self->send();
    });
  }

  void replyAndClose(Reply r) {
    if (!counted_) start_request();
    closeAfter_ = true;
    write(std::move(r));
  }

  void onWritten(error_code ec, bool keep) {
    if (state_ == State::kClosed) return;
    disarm();
    res_.reset();
    finish();
    if (ec || s_.stopping) return close();
    if (!keep) return drain();
    parser_.reset();
    // A large request leaves a large buffer behind; an idle connection keeps little.
    if (buf_.size() == 0 && buf_.capacity() > 8192) buf_ = beast::flat_buffer();
    readHead(true);
  }

  // Before closing after an answer, reads what the peer may still be
  // sending (a refused body), so that it sees the answer and not a reset.
  void drain() {
    if constexpr (kTls) {
      // Half a TLS connection cannot be closed; its peer has its answer.
      return close();
    } else {
      error_code ignored;
      lowest().shutdown(asio::socket_base::shutdown_send, ignored);
      if (state_ != State::kDraining) {
        state_ = State::kDraining;
        arm(s_.limits.headTimeout);
      }
      buf_.consume(buf_.size());
      auto self = this->self();
      sock_.async_read_some(buf_.prepare(4096), [self](error_code ec, size_t) {
        if (ec || self->state_ != State::kDraining) return self->close();
        self->drain();
      });
    }
  }

  void start_request() {
    counted_ = true;
    s_.beginRequest();
  }

  void finish() {
    if (slot_) {
      slot_ = false;
      s_.releaseSlot();
    }
    if (counted_) {
      counted_ = false;
      s_.endRequest();
    }
  }

  Server::Impl& s_;
  std::shared_ptr<asio::ssl::context> tls_;  // before the stream, which uses it
  Stream sock_;
  asio::steady_timer timer_;
  // A throttled try waits on it; made only then, as idle connections are many.
  std::unique_ptr<asio::steady_timer> delay_;
  uint64_t gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  Route route_ = Route::kNotFound;
  bool expectContinue_ = false;
  bool closeAfter_ = false;
  bool slot_ = false;
  const std::string address_;  // a network peer's IP address
  // An event stream's peer, the id of the last event it was given, what
  // waits to be written and what is being written.
  Peer peer_;
  uint64_t cursor_ = 0;
  std::string pending_;
  std::string sending_;
  bool sendingNow_ = false;
};

}  // namespace

void Server::Impl::acceptAll() {
  for (auto& l : listeners) accept(*l);
}

void Server::Impl::accept(Listener& l) {
  if (stopping || l.accepting || !l.sock.is_open() || conns.size() >= limits.maxConnections) return;
  l.accepting = true;
  // Readiness first, then accept4 with close-on-exec: a tool started at the
  // same moment on another thread must never inherit a client's connection.
  l.sock.async_wait(asio::posix::descriptor_base::wait_read, [this, &l](error_code ec) {
    l.accepting = false;
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) return fail(fmt::format("accept {}: {}", l.label, common::AsioErrorText(ec)));
    // Takes what the backlog holds in one go, so a flood of connections
    // costs one wait per batch rather than one per connection.
    for (int taken = 0; taken < kAcceptBatch && conns.size() < limits.maxConnections; ++taken) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const int fd = ::accept4(l.sock.native_handle(), reinterpret_cast<sockaddr*>(&from), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Resumed when a connection closes; with none open, after a pause.
          if (conns.empty()) {
            retry.expires_after(std::chrono::seconds(1));
            retry.async_wait([this](error_code e) {
              if (!e) acceptAll();
            });
          }
          return;
        }
        if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
        return fail(fmt::format("accept {}: {}", l.label, common::ErrnoText(err)));
      }
      adopt(l, fd, from);
    }
    accept(l);
  });
}

void Server::Impl::adopt(Listener& l, int fd, const sockaddr_storage& from) {
  error_code ec;
  std::shared_ptr<Connection> c;
  if (l.kind == Transport::kUnix) {
    Local::socket sock(io);
    sock.assign(Local(), fd, ec);
    if (!ec) c = std::make_shared<ConnectionOf<Local::socket>>(*this, std::move(sock));
  } else {
    char text[INET6_ADDRSTRLEN] = "?";
    const bool v6 = from.ss_family == AF_INET6;
    if (v6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text, sizeof text);
    }
    Tcp::socket sock(io);
    sock.assign(v6 ? Tcp::v6() : Tcp::v4(), fd, ec);
    if (!ec) {
      // Small answers go out at once rather than waiting on Nagle.
      sock.set_option(Tcp::no_delay(true), ec);
      ec = {};
      if (l.kind == Transport::kTls && tls) {
        c = std::make_shared<ConnectionOf<TlsStream>>(*this, std::move(sock), tls, text);
      } else {
        c = std::make_shared<ConnectionOf<Tcp::socket>>(*this, std::move(sock), text);
      }
    }
  }
  if (ec || !c) {
    ::close(fd);
    return;
  }
  conns.insert(c.get());
  c->start();
}

void Server::Impl::fail(const std::string& text) {
  common::log::Errorf("socket server error: {}", text);
  if (cb.failed) cb.failed();
}

void Server::Impl::onClosed(Connection* c) {
  conns.erase(c);
  acceptAll();
}

void Server::Impl::eventsPublished() {
  if (streamCount.load() == 0 || feedPosted.exchange(true)) return;
  asio::post(io, [this] { feedStreams(); });
}

void Server::Impl::feedStreams() {
  // Cleared first: an event published during the feed posts another.
  feedPosted.store(false);
  std::vector<std::shared_ptr<Connection>> open;
  open.reserve(streams.size());
  for (Connection* c : streams) open.push_back(c->shared_from_this());
  for (auto& c : open) c->feed();
}

void Server::Impl::beginRequest() {
  common::MutexLock lock(activeMu);
  ++active;
}

void Server::Impl::endRequest() {
  {
    common::MutexLock lock(activeMu);
    --active;
  }
  activeCv.notify_all();
}

void Server::Impl::takeSlot(const std::shared_ptr<Connection>& c) {
  if (freeSlots == 0) {
    slotWaiters.push_back(c);
    return;
  }
  --freeSlots;
  c->readBody();
}

void Server::Impl::releaseSlot() {
  while (!slotWaiters.empty()) {
    std::shared_ptr<Connection> next = std::move(slotWaiters.front());
    slotWaiters.pop_front();
    if (next->state() == Connection::State::kClosed) continue;
    // Posted, so a closing connection never starts another one's read from
    // inside its own teardown.
    asio::post(io, [next] { next->readBody(); });
    return;
  }
  ++freeSlots;
}

void Server::Impl::enqueue(std::shared_ptr<Connection> c, Route route, std::string method, std::string target,
                           std::string body, Peer peer) {
  {
    common::MutexLock lock(jobsMu);
    if (!jobsClosed) {
      jobs.push_back({std::move(c), route, std::move(method), std::move(target), std::move(body), std::move(peer)});
      c = nullptr;
    }
  }
  // No handler is left to answer it.
  if (c != nullptr) return c->close();
  jobsCv.notify_one();
}

void Server::Impl::handlerLoop() {
  for (;;) {
    Job job;
    {
      common::MutexLock lock(jobsMu);
      jobsCv.wait(lock, [&]() REQUIRES(jobsMu) { return jobsClosed || !jobs.empty(); });
      if (jobsClosed) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    Reply r = HandleOnThread(cb, job.peer, job.route, job.method, job.target, job.body);
    if (job.route == Route::kSubmit) r = submitted(std::move(r));
    // The connection moves to the io thread, which alone may let it go.
    asio::post(io, [c = std::move(job.conn), r = std::move(r)]() mutable { c->write(std::move(r)); });
  }
}

void Server::Impl::closeConnections(bool keepActive) {
  stopping = true;
  error_code ignored;
  for (auto& l : listeners) l->sock.close(ignored);
  retry.cancel();
  removeSocket();
  std::vector<std::shared_ptr<Connection>> doomed;
  for (Connection* c : conns) {
    if (keepActive ? c->inRequest() : c->state() == Connection::State::kWriting) continue;
    doomed.push_back(c->shared_from_this());
  }
  for (auto& c : doomed) c->close();
  if (!keepActive) slotWaiters.clear();
}

void Server::Impl::removeSocket() const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
    ::unlink(path.c_str());
  }
}

common::Result<std::unique_ptr<Server>> Server::Start(Callbacks cb, Limits limits, Network network) {
  const std::string path = cb.currentConfig()->Socket.Path;
  common::Result<AccessPolicy> access = AccessPolicyOf(cb.currentConfig()->Socket);
  if (!access) return common::Fail(std::move(access.error()));
  // A socket for its own account alone sits in a folder nobody else enters.
  const bool alone = !access->everyone && access->users.empty() && access->groups.empty();

  // A socket left by an earlier run is replaced; anything else is the
  // user's and stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return common::Fail(common::Error(fmt::format("listen unix {}: the path exists and is not a socket", path)));
    }
    if (SocketAnswers(path)) common::log::Warnf("taking over socket {} from a running daemon", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::Fail(common::Error::FromErrno(errno, "remove", path));
    }
  } else if (errno != ENOENT) {
    return common::Fail(common::Error::FromErrno(errno, "remove", path));
  }

  const std::string dir = common::DirPath(path);
  if (!dir.empty() && dir != ".") {
    if (auto made = common::MkdirAll(dir, alone ? 0700 : 0777); !made) return common::Fail(made.error());
  }

  auto listenError = [&](const char* op, int err) {
    return common::Fail(common::Error(fmt::format("listen unix {}: {}: {}", path, op, common::ErrnoText(err)), err));
  };
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return listenError("bind", ENAMETOOLONG);
  path.copy(addr.sun_path, path.size());
  // Non-blocking: a client gone between readiness and accept4 must not stall the io thread.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listenError("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return listenError("bind", err);
  }
  if (::lstat(path.c_str(), &st) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return listenError("listen", err);
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return common::Fail(common::Error::FromErrno(err, "chmod", path));
  }

  limits.maxConnections = connectionCap(limits.maxConnections);
  limits.handlerThreads = std::max<size_t>(limits.handlerThreads, 1);
  auto impl = std::make_unique<Impl>(std::move(cb), limits, std::move(*access), path, st.st_dev, st.st_ino,
                                     network.tokenPath);
  impl->listeners.push_back(std::make_unique<Listener>(impl->io, fd, Transport::kUnix, "unix " + path));
  impl->tls = network.tls;
  std::vector<std::string> announced;
  for (const config::ListenAddress& a : network.listen) {
    config::ListenAddress bound;
    common::Result<int> tcp = bindTcp(a, bound);
    if (!tcp) {
      impl->removeSocket();
      return common::Fail(std::move(tcp.error()));
    }
    const Transport kind = network.tls ? Transport::kTls : Transport::kTcp;
    impl->listeners.push_back(std::make_unique<Listener>(impl->io, *tcp, kind, "tcp " + bound.Text()));
    impl->bound.push_back({bound.ip, bound.port, bound.v6, bound.loopback, bound.ip == "0.0.0.0" || bound.ip == "::"});
    announced.push_back(fmt::format("{}://{}", network.tls ? "https" : "http", bound.Text()));
    if (!bound.loopback && !network.tls) {
      common::log::Warn("serving plain HTTP to other machines: the token and every answer cross the network unencrypted",
                        {{"address", bound.Text()}, {"key", "http.insecure"}});
    }
  }
  impl->work.emplace(impl->io.get_executor());
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  Impl& s = *server->impl_;
  try {
    for (size_t i = 0; i < s.limits.handlerThreads; ++i) s.handlers.emplace_back([&s] { s.handlerLoop(); });
    s.ioThread = std::thread([&s] {
      asio::post(s.io, [&s] { s.acceptAll(); });
      try {
        s.io.run();
      } catch (const std::exception& e) {
        s.fail(e.what());
      }
    });
  } catch (const std::system_error& e) {
    // The destructor joins what did start.
    return common::Fail(common::Error(fmt::format("start socket server: {}", e.what())));
  }
  if (s.cb.events) s.cb.events->Listen([&s] { s.eventsPublished(); });
  common::log::Infof("listening on unix socket {}", path);
  for (const std::string& url : announced) common::log::Infof("listening on {}", url);
  return server;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Impl& s = *impl_;
  // After this no publisher reaches the io thread.
  if (s.cb.events) s.cb.events->Unlisten();
  {
    common::MutexLock lock(s.jobsMu);
    s.jobsClosed = true;
  }
  s.jobsCv.notify_all();
  for (auto& t : s.handlers) t.join();
  // Requests that no handler took are given up; their connections, like
  // every other, are let go on the io thread.
  auto left = std::make_shared<std::deque<Impl::Job>>();
  {
    common::MutexLock lock(s.jobsMu);
    left->swap(s.jobs);
  }
  asio::post(s.io, [&s, left] {
    s.closeConnections(false);
    left->clear();
  });
  s.work.reset();
  if (s.ioThread.joinable()) s.ioThread.join();
  s.removeSocket();
}

void Server::Stop(std::chrono::nanoseconds limit) {
  Impl& s = *impl_;
  asio::post(s.io, [&s] {
    s.closeConnections(true);
    {
      common::MutexLock lock(s.activeMu);
      s.stopped = true;
    }
    s.activeCv.notify_all();
  });
  common::MutexLock lock(s.activeMu);
  s.activeCv.wait_for(lock, limit, [&]() REQUIRES(s.activeMu) { return s.stopped && s.active == 0; });
}

void Server::RemoveSocket() const { impl_->removeSocket(); }

std::optional<Reply> AnswerRequest(const Callbacks& cb, const Peer& peer, std::string_view bytes,
                                   const Limits& limits) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(limits.bodyLimit);
  error_code ec;
  const auto& req = parser.get();
  auto targetRoute = [&] { return RouteOf(std::string_view(req.target().data(), req.target().size())); };
  auto refused = [&]() -> std::optional<Reply> {
    std::optional<Reply> r = unreadReply(ec, limits.bodyLimit);
    if (r && r->status == 413 && targetRoute() == Route::kSubmit && cb.submitted) cb.submitted(r->status);
    return r;
  };
  ec = FeedParser(parser, bytes, [&] { return parser.is_header_done(); });
  if (ec) return refused();
  const Route route = targetRoute();
  if (route == Route::kBadTarget) return TextReply(400, "400 Bad Request");
  auto counted = [&](Reply r) {
    if (route == Route::kSubmit && cb.submitted) cb.submitted(r.status);
    return r;
  };
  parser.eager(true);
  ec = FeedParser(parser, bytes, [&] { return parser.is_done(); });
  if (ec) return refused();
  const std::string_view method(req.method_string().data(), req.method_string().size());
  if (std::optional<Reply> r = directReply(cb, route, method, [&] { return peer; })) return counted(std::move(*r));
  // Without a socket a stream has no events to wait for: its head alone.
  if (route == Route::kEvents) return Reply{200, "text/event-stream", "", true};
  return counted(HandleOnThread(cb, peer, route, method, std::string_view(req.target().data(), req.target().size()),
                                req.body()));
}

const std::string& Server::path() const { return impl_->path; }

std::vector<std::string> Server::NetworkAddresses() const {
  std::vector<std::string> out;
  for (const Door::Bound& b : impl_->bound) {
    out.push_back(config::ListenAddress{b.ip, static_cast<uint16_t>(b.port), b.v6, b.loopback}.Text());
  }
  return out;
}

void Server::SetTls(std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) return;
  Impl& s = *impl_;
  asio::post(s.io, [&s, tls = std::move(tls)]() mutable {
    if (s.tls) s.tls = std::move(tls);
  });
}

}  // namespace brimfetch::server
