// Hostile local clients against the real daemon: floods of idle or
// short-lived connections, slow and oversized requests, malformed bytes.
// Throughout, /health must still answer and the daemon's threads and memory
// must stay where they were. Figures (latencies) belong to bench/hostile.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::chrono::milliseconds kBound = 30s;
// Memory the daemon may add under an attack. Generous: an idle connection
// costs a few KiB, and 10,000 of them stay far below this.
constexpr int64_t kRssSlackKb = 128 * 1024;

// A literal with the NUL bytes inside it kept.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

class HostileE2E : public ::testing::Test {
 protected:
  HostileE2E() : tools(dir.path()), sock(dir / "d.sock") {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  void SetUp() override {
    WriteFile(dir / "config.yaml", "worker:\n    num: 1\ntools:\n    default: fake\nsocket:\n    path: " + sock + "\n");
    daemon = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    // The watcher starts last: count once the daemon has started everything.
    ASSERT_TRUE(daemon->WaitForErrLine("watching config directory", kBound)) << daemon->Err();
    ExpectHealthy();
    threads0 = ThreadsOf(daemon->pid());
    rss0 = StatusKbOf(daemon->pid(), "VmRSS");
    fds0 = DescriptorsOf(daemon->pid()).size();
    ASSERT_GT(rss0, 0);
  }

  void TearDown() override {
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    auto r = daemon->Wait(kBound);
    ASSERT_TRUE(r.has_value()) << "daemon did not stop";
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_THAT(r->err, HasSubstr("INFO daemon stopped"));
  }

  // /health answers, and the daemon has neither more threads nor much more
  // memory than before the attack.
  void ExpectHealthy() const {
    auto raw = Exchange(sock, Request("GET", "/health"), kBound);
    ASSERT_TRUE(raw.has_value()) << "/health did not answer";
    auto a = ParseAnswer(*raw);
    ASSERT_TRUE(a.has_value()) << *raw;
    EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->body, "ok");
    if (threads0 < 0) return;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes start threads of their own at any time.
    EXPECT_EQ(ThreadsOf(daemon->pid()), threads0);
#endif
    EXPECT_LT(StatusKbOf(daemon->pid(), "VmRSS"), rss0 + kRssSlackKb);
  }

  // Waits until the count of the daemon's descriptors satisfies `ok`.
  // Opening and closing are no events the test can wait on, so this looks
  // again every few milliseconds, up to a generous bound.
  bool WaitFds(const std::function<bool(size_t)>& ok) const {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!ok(DescriptorsOf(daemon->pid()).size())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool WaitFdsBackToStart() const {
    return WaitFds([&](size_t n) { return n <= fds0; });
  }

  TempDir dir;
  FakeTools tools;
  const std::string sock;
  RunOptions opts;
  std::unique_ptr<BackgroundRun> daemon;
  int threads0 = -1;
  int64_t rss0 = -1;
  size_t fds0 = 0;
};

TEST_F(HostileE2E, TenThousandIdleConnectionsCostNoThreadsAndAreShedAtTheHeadLimit) {
  constexpr size_t kConns = 10000;
  // This process holds one end of each connection, the daemon the other.
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kConns + 256) {
    GTEST_SKIP() << "the descriptor limit is " << lim.rlim_max << ", " << kConns + 256 << " are needed";
  }
  const rlim_t oldSoft = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kConns + 1024 : lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  std::vector<int> idle;
  idle.reserve(kConns);
  for (size_t i = 0; i < kConns; ++i) {
    int fd = ConnectUnix(sock);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  ExpectHealthy();
  // Without a head, each is closed by the daemon itself at the head limit:
  // nothing is left for the client to give back.
  EXPECT_TRUE(WaitFdsBackToStart()) << DescriptorsOf(daemon->pid()).size();
  for (int fd : {idle.front(), idle[kConns / 2], idle.back()}) {
    auto rest = ReadToEnd(fd, kBound);
    ASSERT_TRUE(rest.has_value()) << "connection not closed";
    EXPECT_EQ(*rest, "");
  }
  for (int fd : idle) ::close(fd);
  ExpectHealthy();
  lim.rlim_cur = oldSoft;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(HostileE2E, SlowlorisIsClosedAtTheHeadLimitWhileOthersAreServed) {
  // Each client sends one byte of a long head every second: the whole head
  // would take minutes, the limit for it is 10 seconds in all.
  const std::string head = "GET /health HTTP/1.1\r\nHost: unix\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  constexpr size_t kClients = 20;
  std::vector<pollfd> fds;
  std::vector<size_t> sent(kClients, 0);
  for (size_t i = 0; i < kClients; ++i) {
    int fd = ConnectUnix(sock);
    ASSERT_GE(fd, 0);
    fds.push_back({fd, POLLIN, 0});
  }
  size_t open = kClients;
  const auto deadline = std::chrono::steady_clock::now() + 3 * kBound;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < kClients; ++i) {
      if (fds[i].fd < 0) continue;
      ASSERT_LT(sent[i], head.size()) << "the whole head went out";
      if (::send(fds[i].fd, &head[sent[i]], 1, MSG_NOSIGNAL) == 1) ++sent[i];
    }
    // The drip's pace, and the wait for the daemon to close them.
    ASSERT_GE(::poll(fds.data(), fds.size(), 1000), 0);
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[256];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      EXPECT_LE(n, 0) << "a slow client was answered: " << std::string(buf, std::max<ssize_t>(n, 0));
      ::close(p.fd);
      p.fd = -1;
      --open;
    }
    // The drips hold no handler: everyone else is served meanwhile.
    ExpectHealthy();
  }
  EXPECT_EQ(open, 0u) << "slow clients still connected";
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  ExpectHealthy();
}

// Sends `head` and then `piece` over and over until the daemon answers or
// closes; returns the answer and how many body bytes went out.
std::pair<std::string, size_t> StreamUntilAnswered(const std::string& path, const std::string& head,
                                                   const std::string& piece) {
  int fd = ConnectUnix(path);
  if (fd < 0) return {"", 0};
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return {"", 0};
  }
  size_t sent = 0;
  size_t offset = 0;  // into `piece`
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLOUT), 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    if ((p.revents & POLLIN) != 0) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if ((p.revents & POLLOUT) == 0) {
      if ((p.revents & (POLLHUP | POLLERR)) != 0) break;
      continue;
    }
    ssize_t n = ::send(fd, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      offset = (offset + static_cast<size_t>(n)) % piece.size();
    }
  }
  // What is left to read after a reset or hang-up.
  if (auto rest = ReadToEnd(fd, 1s)) answer += *rest;
  ::close(fd);
  return {answer, sent};
}

TEST_F(HostileE2E, AGibibyteBodyIsRefusedEarlyWithoutBeingHeld) {
  const std::string piece(64 * 1024, 'a');
  std::string chunk = "10000\r\n" + piece + "\r\n";
  struct Row {
    std::string name;
    std::string head;
    std::string piece;
  } rows[] = {
      {"announced length",
       "POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Length: 1073741824\r\n\r\n", piece},
      {"announced length, expecting 100-continue",
       "POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n", piece},
      {"chunked stream", "POST /submit HTTP/1.1\r\nHost: unix\r\nTransfer-Encoding: chunked\r\n\r\n", chunk},
  };
  const int64_t hwm0 = StatusKbOf(daemon->pid(), "VmHWM");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [answer, sent] = StreamUntilAnswered(sock, row.head, row.piece);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
    EXPECT_THAT(answer, HasSubstr("request body too large: the limit is 1048576 bytes"));
    // Refused long before the end: far less than the gibibyte went out.
    EXPECT_LT(sent, size_t{256} << 20);
    ExpectHealthy();
  }
  // The daemon never held a body beyond its limit.
  EXPECT_LT(StatusKbOf(daemon->pid(), "VmHWM"), std::max(hwm0, rss0) + 64 * 1024);
  EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(HostileE2E, MalformedRequestsGetAClientErrorOrAClose) {
  const std::string json = "{\"url\":\"https://m.example/x\"}";
  const std::string len = std::to_string(json.size());
  auto submit = [&](const std::string& fields, const std::string& body) {
    return "POST /submit HTTP/1.1\r\nHost: unix\r\n" + fields + "\r\n" + body;
  };
  struct Row {
    std::string name;
    std::string bytes;
  } rows[] = {
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"text garbage", "hello there\r\n\r\n"},
      {"HTTP/0.9", "GET /health\r\n\r\n"},
      {"another protocol's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: unix\n\n"},
      {"huge request line", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: unix\r\n\r\n"},
      {"huge header", "GET /health HTTP/1.1\r\nHost: unix\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n"},
      {"field without a colon", "GET /health HTTP/1.1\r\nHost unix\r\n\r\n"},
      {"NUL in the method", Bytes("PO\0ST /submit HTTP/1.1\r\nHost: unix\r\n\r\n")},
      {"NUL in the target", Bytes("GET /hea\0lth HTTP/1.1\r\nHost: unix\r\n\r\n")},
      {"NUL in a field value", submit(Bytes("Content-Length: 2\0" "9\r\n"), json)},
      {"Content-Length letters", submit("Content-Length: abc\r\n", json)},
      {"Content-Length negative", submit("Content-Length: -1\r\n", json)},
      {"Content-Length fraction", submit("Content-Length: 1.5\r\n", json)},
      {"Content-Length hex", submit("Content-Length: 0x1d\r\n", json)},
      {"Content-Length beyond 64 bits", submit("Content-Length: 99999999999999999999999\r\n", json)},
      {"Content-Length empty", submit("Content-Length: \r\n", json)},
      {"Content-Length list", submit("Content-Length: " + len + ", 5\r\n", json)},
      {"Content-Length twice, different", submit("Content-Length: " + len + "\r\nContent-Length: 5\r\n", json)},
      {"chunk size letters", submit("Transfer-Encoding: chunked\r\n", "zz\r\n" + json + "\r\n0\r\n\r\n")},
      {"chunk size negative", submit("Transfer-Encoding: chunked\r\n", "-1d\r\n" + json + "\r\n0\r\n\r\n")},
      {"chunk size beyond 64 bits",
       submit("Transfer-Encoding: chunked\r\n", "fffffffffffffffffffff\r\n" + json + "\r\n0\r\n\r\n")},
      {"chunk shorter than its size", submit("Transfer-Encoding: chunked\r\n", "40\r\n" + json + "\r\n0\r\n\r\n")},
      {"chunk size without its line end", submit("Transfer-Encoding: chunked\r\n", "1d" + json)},
      {"unknown transfer coding", submit("Transfer-Encoding: gzip\r\n", json)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto raw = Exchange(sock, row.bytes, kBound, /*halfClose=*/true);
    ASSERT_TRUE(raw.has_value()) << "neither answered nor closed";
    if (!raw->empty()) {
      EXPECT_THAT(*raw, StartsWith("HTTP/1.1 4"));
    }
    ExpectHealthy();
  }
  // None of the framed submissions was taken for a good one.
  EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(HostileE2E, ConnectionsOpenedAndDroppedInALoopLeaveNothingBehind) {
  const std::string health = Request("GET", "/health");
  const std::string body(8192, 'x');
  const std::string halfSubmit = "POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Length: 100000\r\n\r\n" + body;
  for (int i = 0; i < 5000; ++i) {
    int fd = ConnectUnix(sock);
    ASSERT_GE(fd, 0) << "connection " << i;
    // Nothing at all; half a head; a whole request whose answer nobody
    // reads; half a body.
    switch (i % 4) {
      case 1:
        (void)!::send(fd, health.data(), health.size() / 2, MSG_NOSIGNAL);
        break;
      case 2:
        (void)!::send(fd, health.data(), health.size(), MSG_NOSIGNAL);
        break;
      case 3:
        (void)!::send(fd, halfSubmit.data(), halfSubmit.size(), MSG_NOSIGNAL);
        break;
      default:
        break;
    }
    ::close(fd);
    if (i % 1000 == 999) ExpectHealthy();
  }
  EXPECT_TRUE(WaitFdsBackToStart()) << DescriptorsOf(daemon->pid()).size();
  ExpectHealthy();
  EXPECT_TRUE(tools.Calls().empty());
}

}  // namespace
}  // namespace brimfetch::testing
