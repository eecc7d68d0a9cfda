#include "server/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

#include <fmt/format.h>

#include "common/asio.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/mutex.h"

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

}  // namespace

struct Server::Impl {
  Impl(Callbacks c, Limits l, AccessPolicy a, std::string p, dev_t d, ino_t i)
      : cb(std::move(c)), limits(l), access(std::move(a)), path(std::move(p)), dev(d), ino(i), freeSlots(l.bodySlots) {}

  void accept();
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
  bool accepting = false;
  bool stopping = false;
  size_t freeSlots;
  std::deque<std::shared_ptr<Connection>> slotWaiters;
  std::unordered_set<Connection*> streams;  // open event streams
  // Their number and whether a feed is posted, for the publishers' threads.
  std::atomic<size_t> streamCount{0};
  std::atomic<bool> feedPosted{false};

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
  Local::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::vector<std::thread> handlers;
};

namespace {

// One accepted connection; all of it runs on the io thread. A deadline is
// armed only while the connection waits on its peer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kIdle, kHead, kSlot, kBody, kHandling, kWriting, kDraining, kStreaming, kClosed };

  Connection(Server::Impl& s, Local::socket sock) : s_(s), sock_(std::move(sock)), timer_(s.io) {}
  ~Connection() {
    close();
    s_.onClosed(this);
  }

  void start() { readHead(false); }
  bool inRequest() const { return counted_; }
  State state() const { return state_; }

  void close() {
    if (state_ == State::kClosed) return;
    if (state_ == State::kStreaming) {
      s_.streams.erase(this);
      s_.streamCount.fetch_sub(1);
    }
    state_ = State::kClosed;
    disarm();
    error_code ec;
    sock_.close(ec);
    finish();
  }

  // Reads the body once a body slot has been granted.
  void readBody() {
    if (state_ == State::kClosed) {
      s_.releaseSlot();
      return;
    }
    slot_ = true;
    state_ = State::kBody;
    arm(s_.limits.headTimeout);
    auto self = shared_from_this();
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

  void write(Reply r) {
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
    res_->body() = std::move(r.body);
    res_->keep_alive(keep);
    res_->prepare_payload();
    // A HEAD answer tells the length of the body it leaves out.
    if (head) res_->body().clear();
    arm(s_.limits.writeTimeout);
    auto self = shared_from_this();
    http::async_write(sock_, *res_, [self, keep](error_code ec, size_t) { self->onWritten(ec, keep); });
  }

 private:
  void arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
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
    auto self = shared_from_this();
    if (kept && buf_.size() == 0) {
      // Between requests: the longer idle deadline until the next one begins.
      state_ = State::kIdle;
      arm(s_.limits.idleTimeout);
      sock_.async_wait(Local::socket::wait_read, [self](error_code ec) {
        if (ec) return self->close();
        self->readHead(false);
      });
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
    const bool counted = route_ == Route::kSubmit && r->status == 413;
    replyAndClose(counted ? s_.submitted(std::move(*r)) : std::move(*r));
  }

  void dispatch() {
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
    if (route_ == Route::kEvents) return startStream(std::move(peer));
    state_ = State::kHandling;
    s_.enqueue(shared_from_this(), route_, std::string(method), std::string(req.target().data(), req.target().size()),
               std::move(req.body()), std::move(peer));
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
    sock_.async_wait(Local::socket::wait_read, [self = shared_from_this()](error_code) { self->close(); });
  }

 public:
  // Takes the events published since the last feed that the peer may see
  // and writes them; drops a reader that has fallen too far behind.
  void feed() {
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
  void send() {
    if (sendingNow_ || pending_.empty()) return;
    sending_.swap(pending_);
    pending_.clear();
    sendingNow_ = true;
    arm(s_.limits.writeTimeout);
    asio::async_write(sock_, asio::buffer(sending_), [self = shared_from_this()](error_code ec, size_t) {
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
    error_code ignored;
    sock_.shutdown(Local::socket::shutdown_send, ignored);
    if (state_ != State::kDraining) {
      state_ = State::kDraining;
      arm(s_.limits.headTimeout);
    }
    buf_.consume(buf_.size());
    auto self = shared_from_this();
    sock_.async_read_some(buf_.prepare(4096), [self](error_code ec, size_t) {
      if (ec || self->state_ != State::kDraining) return self->close();
      self->drain();
    });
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
  Local::socket sock_;
  asio::steady_timer timer_;
  uint64_t gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  State state_ = State::kHead;
  Route route_ = Route::kNotFound;
  bool expectContinue_ = false;
  bool closeAfter_ = false;
  bool slot_ = false;
  bool counted_ = false;
  // An event stream's peer, the id of the last event it was given, what
  // waits to be written and what is being written.
  Peer peer_;
  uint64_t cursor_ = 0;
  std::string pending_;
  std::string sending_;
  bool sendingNow_ = false;
};

}  // namespace

void Server::Impl::accept() {
  if (stopping || accepting || !acceptor.is_open() || conns.size() >= limits.maxConnections) return;
  accepting = true;
  // Readiness first, then accept4 with close-on-exec: a tool started at the
  // same moment on another thread must never inherit a client's connection.
  acceptor.async_wait(Local::acceptor::wait_read, [this](error_code ec) {
    accepting = false;
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) return fail(fmt::format("accept unix {}: {}", path, common::AsioErrorText(ec)));
    // Takes what the backlog holds in one go, so a flood of connections
    // costs one wait per batch rather than one per connection.
    for (int taken = 0; taken < kAcceptBatch && conns.size() < limits.maxConnections; ++taken) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Resumed when a connection closes; with none open, after a pause.
          if (conns.empty()) {
            retry.expires_after(std::chrono::seconds(1));
            retry.async_wait([this](error_code e) {
              if (!e) accept();
            });
          }
          return;
        }
        if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
        return fail(fmt::format("accept unix {}: {}", path, common::ErrnoText(err)));
      }
      Local::socket sock(io);
      sock.assign(Local(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Connection>(*this, std::move(sock));
      conns.insert(c.get());
      c->start();
    }
    accept();
  });
}

void Server::Impl::fail(const std::string& text) {
  common::log::Errorf("socket server error: {}", text);
  if (cb.failed) cb.failed();
}

void Server::Impl::onClosed(Connection* c) {
  conns.erase(c);
  accept();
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
  acceptor.close(ignored);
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

common::Result<std::unique_ptr<Server>> Server::Start(Callbacks cb, Limits limits) {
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
  auto impl = std::make_unique<Impl>(std::move(cb), limits, std::move(*access), path, st.st_dev, st.st_ino);
  error_code ec;
  impl->acceptor.assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    impl->removeSocket();
    return common::Fail(common::Error(fmt::format("listen unix {}: {}", path, common::AsioErrorText(ec))));
  }
  impl->work.emplace(impl->io.get_executor());
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  Impl& s = *server->impl_;
  try {
    for (size_t i = 0; i < s.limits.handlerThreads; ++i) s.handlers.emplace_back([&s] { s.handlerLoop(); });
    s.ioThread = std::thread([&s] {
      asio::post(s.io, [&s] { s.accept(); });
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

}  // namespace brimfetch::server
