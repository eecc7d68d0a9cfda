#include "notify/notifier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace brimfetch::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitInDir;

// A TCP port that takes connections (the kernel's backlog does) and never
// answers: a delivery to it stays in flight until it is stopped.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Event taskEvent(const std::string& name, const std::string& url, const std::string& reason = "") {
  TaskInfo t;
  t.url = url;
  t.tool = "yt-dlp";
  t.state = name;
  t.reason = reason;
  return {.name = name, .task = t};
}

double metric(const Notifier& n, const std::string& target, const std::string& outcome) {
  std::string out;
  n.WriteMetrics(out);
  const std::string key = "brimfetch_notify_total{target=\"" + target + "\",outcome=\"" + outcome + "\"} ";
  const size_t at = out.find(key);
  return at == std::string::npos ? 0 : std::stod(out.substr(at + key.size()));
}

size_t queuedOf(const Notifier& n, const std::string& name) {
  for (const TargetStatus& s : n.Status()) {
    if (s.name == name) return s.queued;
  }
  ADD_FAILURE() << "no target " << name;
  return 0;
}

// A batched target sends its period's events as one run of its command once
// the period has passed, without anyone flushing it.
TEST(Notifier, BatchPeriodSendsOneSummary) {
  TempDir dir;
  const std::string out = dir / "summary";
  config::NotifyTarget t;
  t.On = {"done", "failed"};
  t.Command = {"/bin/sh", "-c", "{ echo \"$BRIMFETCH_EVENT|$BRIMFETCH_COUNTS\"; echo \"$BRIMFETCH_SUMMARY\"; } > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", out};
  t.Batch = "50ms";
  Notifier n({t}, {.host = "box"});
  n.Emit(taskEvent("done", "https://a/1"));
  n.Emit(taskEvent("failed", "https://a/2", "boom"));
  n.Emit(taskEvent("done", "https://a/3"));
  n.Emit({.name = "started"});  // not asked for
  ASSERT_TRUE(WaitInDir(dir.path(), [&] { return FileExists(out); }, 30s));
  EXPECT_EQ(ReadFile(out), "batch|done=2 failed=1\nfailed: https://a/2: boom\n");
  EXPECT_TRUE(n.Flush(30s));
  EXPECT_EQ(metric(n, "notify[0]", "delivered"), 1);
}

// A reload keeps the queue of a target that stays, hands the queue of a
// changed target to its successor of the same name, and counts what a
// removed target still held.
TEST(Notifier, ReplaceKeepsTheQueuesOfTargetsThatStay) {
  SilentPort silent;
  config::NotifyTarget a;
  a.Name = "a";
  a.On = {"done"};
  a.Webhook = silent.URL();
  Notifier n({a}, {.host = "box", .attemptLimit = 600s, .attempts = 1});
  for (int i = 0; i < 3; ++i) n.Emit(taskEvent("done", "https://a/" + std::to_string(i)));
  EXPECT_EQ(queuedOf(n, "a"), 3u);  // one of them in flight, held by the silent port

  config::NotifyTarget b = a;
  b.Name = "b";
  n.Replace({a, b});
  EXPECT_EQ(n.Size(), 2u);
  EXPECT_EQ(queuedOf(n, "a"), 3u);
  EXPECT_EQ(queuedOf(n, "b"), 0u);

  config::NotifyTarget changed = a;
  changed.Headers = {{"X-Token", "t"}};
  n.Replace({changed});
  // A delivery in flight was abandoned (counted failed) with the old
  // settings; the successor holds every other one.
  EXPECT_EQ(static_cast<double>(queuedOf(n, "a")) + metric(n, "a", "failed"), 3);

  n.Replace({});
  EXPECT_EQ(n.Size(), 0u);
  EXPECT_EQ(metric(n, "a", "delivered"), 0);
  EXPECT_EQ(metric(n, "a", "failed") + metric(n, "a", "dropped"), 3) << "every event counted once";
}

// A full queue drops its oldest event and counts it.
TEST(Notifier, FullQueueDropsTheOldest) {
  SilentPort silent;
  config::NotifyTarget a;
  a.Name = "a";
  a.On = {"done"};
  a.Webhook = silent.URL();
  Notifier n({a}, {.host = "box", .attemptLimit = 600s, .attempts = 1, .queueCapacity = 2});
  for (int i = 0; i < 5; ++i) n.Emit(taskEvent("done", "https://a/" + std::to_string(i)));
  // Two wait, one may be in flight; the rest were dropped.
  const double dropped = metric(n, "a", "dropped");
  EXPECT_GE(dropped, 2);
  EXPECT_LE(dropped, 3);
  EXPECT_EQ(dropped + static_cast<double>(queuedOf(n, "a")), 5);
}

}  // namespace
}  // namespace brimfetch::notify
