// A small HTTP/1.1 load generator over a Unix-domain socket, the same for
// every server it is pointed at: N keep-alive connections each send one
// request, wait for the whole answer, and send the next.
//
//   http_load SOCKET CONNECTIONS REQUESTS [METHOD PATH [BODY]]
//     prints: requests=R seconds=S rps=X p50_us=A p99_us=B errors=E
//   http_load SOCKET CONNECTIONS --idle
//     opens CONNECTIONS connections, each answers one GET /health and then
//     stays idle; prints "idle N" and holds them until standard input closes.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One keep-alive connection. Bytes stay in `in` until they form a whole answer, and `sent` is the
// start time of the outstanding request, meaningful only while `busy` is set.
struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent;
  bool busy = false;
};

// Connects or ends the process with status 1, so callers use the descriptor unchecked. The copy
// stops one byte short of sun_path's size, and the zeroed addr supplies the terminator.
int connectTo(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Length of the complete answer at the start of `in`, or 0 while incomplete.
size_t answerLength(const std::string& in) {
  // For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" the blank line is found at 34, so the
  // answer is 34 + 4 + 2 = 40 bytes long; with only "o" received the result is still 0.
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t len = 0;
  // Starts after the status line and steps from one header to the next. The line end that closes
  // the last header sits at `end`, so the step past it ends the loop, as it does at once when
  // there are no headers.
  for (size_t i = in.find("\r\n") + 2; i < end; i = in.find("\r\n", i) + 2) {
    // strtoul skips the blank after the colon and stops at the carriage return. Without this
    // header len stays 0 and the answer ends at the blank line.
    if (strncasecmp(in.c_str() + i, "content-length:", 15) == 0) len = std::strtoul(in.c_str() + i + 15, nullptr, 10);
  }
  return in.size() >= end + 4 + len ? end + 4 + len : 0;
}

// A write may take only part of the bytes, so `off` tracks what has gone out and the rest is
// retried. Any error but an interrupted call ends the process.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    off += static_cast<size_t>(n);
  }
}

void raiseFdLimit() {
  rlimit lim{};
  // Every connection needs a descriptor, and an unprivileged process may raise its soft limit as
  // far as the hard one. If that fails the run goes on under the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int idle(const char* path, int n) {
  const std::string req = "GET /health HTTP/1.1\r\nHost: unix\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(path);
    writeAll(fd, req);
    std::string in;
    char buf[4096];
    // Waiting for the whole answer before the next connection is opened means that each one
    // counted has been served once and has nothing outstanding.
    while (answerLength(in) == 0) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        std::fprintf(stderr, "connection %d closed\n", i);
        return 1;
      }
      in.append(buf, static_cast<size_t>(r));
    }
    fds.push_back(fd);
  }
  std::printf("idle %d\n", n);
  // Standard output is block-buffered when it is a pipe; without the flush a waiting script would
  // not see the line while the process blocks below.
  std::fflush(stdout);
  char c;
  // Input bytes are discarded; only end of file or a read error releases the connections.
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOCKET CONNECTIONS REQUESTS [METHOD PATH [BODY]] | SOCKET N --idle\n", argv[0]);
    return 2;
  }
  raiseFdLimit();
  const char* path = argv[1];
  const int nconn = std::atoi(argv[2]);
  if (std::strcmp(argv[3], "--idle") == 0) return idle(path, nconn);
  const long total = std::atol(argv[3]);
  const std::string method = argc > 4 ? argv[4] : "GET";
  const std::string target = argc > 5 ? argv[5] : "/health";
  const std::string body = argc > 6 ? argv[6] : "";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: unix\r\n";
  // The length header goes out only with a body; a request without one ends at the blank line.
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(nconn));
  std::vector<long> lat;
  lat.reserve(static_cast<size_t>(total));
  long sent = 0, errors = 0;
  // The clock starts before the connections are opened, so the reported seconds and rps include
  // connecting.
  const auto start = Clock::now();
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connectTo(path);
    // The event carries the index into conns, which leads straight back to the connection's buffer
    // and timer.
    epoll_event ev{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    // With fewer requests than connections, say 3 for 5, the last two connect but stay idle.
    if (sent < total) {
      conns[i].sent = Clock::now();
      conns[i].busy = true;
      writeAll(conns[i].fd, req);
      ++sent;
    }
  }
  std::vector<epoll_event> events(conns.size());
  char buf[65536];
  while (static_cast<long>(lat.size()) + errors < total) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 30000);
    if (n <= 0) {
      std::fprintf(stderr, "no answer within 30 s\n");
      return 1;
    }
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[k].data.u64];
      // One read per event is enough: epoll is level-triggered here, so bytes beyond the buffer
      // are reported again by the next wait.
      ssize_t r = ::read(c.fd, buf, sizeof buf);
      if (r <= 0) {
        std::fprintf(stderr, "connection closed by the server\n");
        return 1;
      }
      c.in.append(buf, static_cast<size_t>(r));
      // An incomplete answer gives length 0 and its bytes wait in c.in for the next read. After a
      // whole one, busy is set again only if another request went out.
      for (size_t len; c.busy && (len = answerLength(c.in)) > 0;) {
        lat.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sent).count());
        if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++errors;
        c.in.erase(0, len);
        c.busy = false;
        // The next request leaves only once the previous answer is complete, so a connection has
        // at most one outstanding and `sent` never passes `total`.
        if (sent < total) {
          c.sent = Clock::now();
          c.busy = true;
          writeAll(c.fd, req);
          ++sent;
        }
      }
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  // Needs lat sorted. With 200 samples p50 reads index 100; the clamp keeps the index inside the
  // list, and an empty list gives 0.
  auto pct = [&](double p) { return lat.empty() ? 0L : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; };
  std::printf("requests=%zu seconds=%.3f rps=%.0f p50_us=%ld p99_us=%ld errors=%ld\n", lat.size(), secs,
              static_cast<double>(lat.size()) / secs, pct(0.50), pct(0.99), errors);
  return errors == 0 ? 0 : 1;
}
