// Several daemons sharing one queue through a real redis-server: work
// spreads, a killed daemon's tasks are taken over, a long task is not, a job
// fires once per scheduled time, and a Redis restart loses nothing accepted.
// And one daemon whose Redis hangs still answers at once.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_support.h"
#include "redis_support.h"
#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST_F(ClusterE2E, WorkSpreadsOverBothDaemonsAndEveryURLRunsOnce) {
  Start("a", 4, "0.05");
  Start("b", 4, "0.05");
  EXPECT_EQ(SubmitList("a", 0, 200), "{\"queued\":200}\n");
  ASSERT_TRUE(WaitForCalls(200));

  // Both daemons show the shared queue beside their own figures.
  auto status = Exchange(sock("b"), Request("GET", "/status"), kBound);
  ASSERT_TRUE(status);
  auto doc = nlohmann::json::parse(ParseAnswer(*status)->body);
  ASSERT_TRUE(doc.contains("cluster")) << doc.dump();
  EXPECT_EQ(doc["cluster"]["reachable"], true);
  EXPECT_EQ(doc["cluster"]["consumer"], "b");
  EXPECT_EQ(doc["cluster"]["consumers"], nlohmann::json::array({"a", "b"}));
  EXPECT_TRUE(doc["cluster"]["pending_by_consumer"].is_object());
  auto metrics = Exchange(sock("a"), Request("GET", "/metrics"), kBound);
  ASSERT_TRUE(metrics);
  EXPECT_THAT(*metrics, HasSubstr("\nbrimfetch_queue_up 1\n"));
  EXPECT_THAT(*metrics, HasSubstr("\nbrimfetch_queue_consumers 2\n"));
  EXPECT_THAT(*metrics, HasSubstr("\nbrimfetch_queue_pending{consumer=\"b\"} "));
  EXPECT_THAT(*metrics, HasSubstr("\nbrimfetch_queue_stream_length "));
  Stop("a");
  Stop("b");
  std::map<std::string, std::vector<std::string>> runs = Runs();
  EXPECT_EQ(runs.size(), 200u);
  std::map<std::string, int> perDaemon;
  for (const auto& [url, who] : runs) {
    EXPECT_EQ(who.size(), 1u) << url;
    for (const std::string& d : who) ++perDaemon[d];
  }
  EXPECT_GT(perDaemon["a"], 0);
  EXPECT_GT(perDaemon["b"], 0) << "the daemon that was not submitted to ran nothing";
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks"}).integer, 0);
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks:failed"}).integer, 0);
}

TEST_F(ClusterE2E, AKilledDaemonsTasksAreTakenOverAfterReclaimAfter) {
  BackgroundRun& a = Start("a", 2, "5");
  EXPECT_EQ(SubmitList("a", 0, 4), "{\"queued\":4}\n");
  // Two run on a; the other two wait in the stream for a free worker.
  ASSERT_TRUE(WaitForStart(2));
  a.Signal(SIGKILL);
  ASSERT_TRUE(a.Wait(kBound).has_value());
  daemons.erase("a");

  BackgroundRun& b = Start("b", 2, "0");
  ASSERT_TRUE(WaitInDir(
      tools.calls_dir(),
      [&] {
        size_t byB = 0;
        for (const auto& [url, who] : Runs()) byB += std::count(who.begin(), who.end(), "b") > 0;
        return byB >= 4;
      },
      kBound))
      << b.Err();
  b.Signal(SIGTERM);
  std::optional<RunResult> r = b.Wait(kBound);
  ASSERT_TRUE(r.has_value());
  daemons.erase("b");
  // b takes over only as many as it has free workers at each look, so the
  // two may come in one take-over or in two.
  int tookOver = 0;
  const std::regex line(R"(took over (\d+) task\(s\) left idle by another daemon)");
  for (std::sregex_iterator m(r->err.begin(), r->err.end(), line), end; m != end; ++m) tookOver += std::stoi((*m)[1]);
  EXPECT_EQ(tookOver, 2) << r->err;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> who = Runs()["https://c.example/" + std::to_string(i)];
    EXPECT_EQ(std::count(who.begin(), who.end(), "b"), 1) << i;
  }
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks"}).integer, 0);
}

TEST_F(ClusterE2E, ALongTaskIsNotTakenOverWhileItRuns) {
  // Five seconds: more than twice reclaim_after.
  Start("a", 1, "5");
  EXPECT_EQ(SubmitList("a", 0, 1), "{\"queued\":1}\n");
  ASSERT_TRUE(WaitForStart(1));
  BackgroundRun& b = Start("b", 1, "0");
  ASSERT_TRUE(WaitForCalls(1));
  const std::string bLog = b.Err();
  Stop("a");
  Stop("b");
  std::map<std::string, std::vector<std::string>> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.begin()->second, std::vector<std::string>{"a"});
  EXPECT_THAT(bLog, ::testing::Not(HasSubstr("took over")));
}

TEST_F(ClusterE2E, AJobInBothDaemonsFiresOncePerScheduledTime) {
  const std::string job = "jobs:\n    - interval: 1s\n      input:\n          url: https://c.example/job\n";
  Start("a", 2, "0", job);
  Start("b", 2, "0", job);
  ASSERT_TRUE(WaitForCalls(4));
  Stop("a");
  Stop("b");
  // One claim per scheduled time that either daemon fired; one run per claim.
  const journal::redis::Reply keys = redis.Run({"KEYS", "brimfetch:tasks:firing:*"});
  ASSERT_GE(keys.elements.size(), 4u);
  EXPECT_EQ(tools.Calls().size(), keys.elements.size());
}

TEST_F(ClusterE2E, SubmissionsWhileRedisIsDownAreRefusedAndNothingAcceptedIsLost) {
  BackgroundRun& a = Start("a", 4, "0");
  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0, refused = 0;
  std::set<std::string> acceptedURLs;
  std::string refusal;
  std::atomic<bool> done{false};
  std::thread submitter([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string url = "https://c.example/s" + std::to_string(i);
      auto [status, body] = Submit("a", "{\"url\":\"" + url + "\"}");
      std::lock_guard<std::mutex> lock(mu);
      if (status == "HTTP/1.1 200 OK" && body == "{\"queued\":1}\n") {
        ++accepted;
        acceptedURLs.insert(url);
      } else if (status == "HTTP/1.1 503 Service Unavailable") {
        ++refused;
        refusal = body;
      }
      cv.notify_all();
    }
  });
  auto waitFor = [&](auto pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kBound, pred);
  };
  EXPECT_TRUE(waitFor([&] { return accepted >= 20; }));
  redis.Stop();
  EXPECT_TRUE(waitFor([&] { return refused >= 5; }));
  ASSERT_TRUE(redis.Start());
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    before = accepted;
  }
  EXPECT_TRUE(waitFor([&] { return accepted >= before + 20; })) << a.Err();
  done.store(true);
  submitter.join();
  EXPECT_THAT(refusal, HasSubstr("the shared queue cannot take tasks now"));
  ASSERT_TRUE(WaitForCalls(static_cast<size_t>(accepted)));
  // Logged when lost and when back, not once per refusal or retry. A server
  // shutting down may still answer a request between closing its clients
  // and its socket, so the state may flap once.
  const size_t lost = a.ErrCount("lost the shared queue");
  EXPECT_GE(lost, 1u);
  EXPECT_LE(lost, 2u) << a.Err();
  EXPECT_EQ(a.ErrCount("the shared queue answers again"), lost) << a.Err();
  EXPECT_GT(static_cast<size_t>(refused), lost);
  Stop("a");
  std::map<std::string, std::vector<std::string>> runs = Runs();
  for (const std::string& url : acceptedURLs) {
    EXPECT_EQ(runs[url].size(), 1u) << url;
  }
  // Beyond those, at most the one submission whose entry the server wrote
  // just before it stopped, without its answer reaching the daemon: that
  // client was told 503.
  EXPECT_LE(runs.size(), acceptedURLs.size() + 1);
}

// A Unix socket in the place of a Redis server that takes every connection
// and reads every command, but never answers: a server that hangs. It tells
// how many of the reads sent after a mark the daemon gave up waiting for (it
// closes such a connection), which a request that waited on the server
// cannot have missed.
class SilentRedis {
 public:
  explicit SilentRedis(std::string path) : path_(std::move(path)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    EXPECT_EQ(::listen(listen_, 64), 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~SilentRedis() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
    for (const auto& [fd, gen] : conns_) ::close(fd);
    ::close(listen_);
    ::close(stop_);
  }
  SilentRedis(const SilentRedis&) = delete;
  SilentRedis& operator=(const SilentRedis&) = delete;

  std::string url() const { return "unix://" + path_; }

  // Reads sent from here on are the ones GaveUpSinceMark counts.
  void Mark() {
    std::lock_guard lock(mu_);
    serve();
    ++gen_;
  }
  // Connections that carried a command sent after the last Mark and that the
  // daemon has closed since. Takes in everything already waiting first, so a
  // close made before this call is counted.
  int GaveUpSinceMark() {
    std::lock_guard lock(mu_);
    serve();
    return gaveUp_;
  }

 private:
  void loop() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (const auto& [fd, gen] : conns_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      std::lock_guard lock(mu_);
      serve();
    }
  }

  // Accepts and reads whatever is ready, without waiting.
  void serve() {
    for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) conns_[fd] = -1;
    for (auto it = conns_.begin(); it != conns_.end();) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(it->first, buf, sizeof buf)) > 0) it->second = gen_;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        if (it->second == gen_ && gen_ > 0) ++gaveUp_;
        ::close(it->first);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::string path_;
  int listen_ = -1;
  int stop_ = -1;
  std::mutex mu_;
  std::map<int, int> conns_;  // descriptor -> the mark when it last carried a command (-1: none yet)
  int gen_ = 0;
  int gaveUp_ = 0;
  std::thread thread_;  // owned; ended by the destructor
};

// The event thread never waits on Redis: with a server that hangs, /health
// answers while a /status is in flight, and /status and /metrics answer with
// the cluster as the daemon's queue threads last saw it.
TEST(SilentRedisE2E, StatusAndHealthAnswerWithoutWaitingForAHungServer) {
  TempDir dir;
  FakeTools tools(dir.path());
  tools.Add("fake");
  SilentRedis redis(dir / "redis.sock");
  MakeDirs(dir / "home");
  RunOptions opts;
  opts.env = BaseEnv(dir / "home", tools.bin());
  opts.cwd = dir.path();
  const std::string sock = dir / "d.sock";
  WriteFile(dir / "config.yaml", "tools:\n    default: fake\nsocket:\n    path: " + sock + "\nqueue:\n    redis: " +
                                     redis.url() + "\n    consumer: a\n");
  BackgroundRun d({"daemon", "--config", dir / "config.yaml"}, opts);
  // The start itself waits for the server's first answers, then goes on without.
  ASSERT_TRUE(d.WaitForErrLine("listening on unix socket " + sock, kBound)) << d.Err();
  EXPECT_THAT(d.Err(), HasSubstr("lost the shared queue; retrying"));

  redis.Mark();
  const int statusFd = ConnectUnix(sock);
  ASSERT_GE(statusFd, 0);
  const std::string statusRequest = Request("GET", "/status");
  ASSERT_EQ(::write(statusFd, statusRequest.data(), statusRequest.size()), static_cast<ssize_t>(statusRequest.size()));
  auto health = Exchange(sock, Request("GET", "/health"), kBound);
  ASSERT_TRUE(health);
  EXPECT_EQ(ParseAnswer(*health)->body, "ok");
  auto status = ReadToEnd(statusFd, kBound);
  ::close(statusFd);
  auto metrics = Exchange(sock, Request("GET", "/metrics"), kBound);
  // Had any answer waited for the server, the daemon would have given up a
  // read sent after the mark before answering.
  EXPECT_EQ(redis.GaveUpSinceMark(), 0);

  ASSERT_TRUE(status);
  auto answer = ParseAnswer(*status);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  auto doc = nlohmann::json::parse(answer->body);
  ASSERT_TRUE(doc.contains("cluster")) << doc.dump();
  EXPECT_EQ(doc["cluster"]["reachable"], false);
  EXPECT_EQ(doc["cluster"]["consumer"], "a");
  EXPECT_EQ(doc["cluster"]["queue"].get<std::string>().find(redis.url()), 0u) << doc.dump();
  EXPECT_TRUE(doc["cluster"]["error"].is_string()) << doc.dump();
  EXPECT_EQ(doc["cluster"]["stream_length"], 0);
  ASSERT_TRUE(metrics);
  EXPECT_THAT(*metrics, HasSubstr("\nbrimfetch_queue_up 0\n"));

  d.Signal(SIGTERM);
  EXPECT_TRUE(d.Wait(kBound).has_value());
}

}  // namespace
}  // namespace brimfetch::testing
