// Task control across daemons sharing one queue: a cancel, a pause, a
// listing, a retry and the event stream asked of one daemon reach the tasks
// that another one holds or ran.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster_support.h"
#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using Json = nlohmann::json;

// Maps the URLs of other.example to the tool "other".
constexpr const char* kOtherTool = "    map:\n        - domain: other.example\n          tool: other\n";

class ClusterControlE2E : public ClusterE2E {
 public:
  void SetUp() override {
    ClusterE2E::SetUp();
    tools.Add("other");
  }

  // One request to daemon `name`'s API: the status and the decoded body.
  std::pair<int, Json> Api(const std::string& name, const std::string& method, const std::string& target,
                           const std::string& body = "") {
    auto raw = Exchange(sock(name), Request(method, target, body), kBound);
    if (!raw) return {0, Json()};
    auto a = ParseAnswer(*raw);
    if (!a || a->statusLine.size() < 12) return {0, Json()};
    return {std::stoi(a->statusLine.substr(9, 3)), Json::parse(a->body, nullptr, false)};
  }

  // The task of `url` in daemon `name`'s listing; null when it lists none.
  Json Listed(const std::string& name, const std::string& url) {
    auto [status, body] = Api(name, "GET", "/v1/tasks?limit=100");
    EXPECT_EQ(status, 200) << body.dump();
    for (const Json& t : body["tasks"]) {
      if (t["url"] == url) return t;
    }
    return Json();
  }

  // The URLs whose tools started, running or ended, with their tool names.
  std::vector<std::string> Started() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tools.calls_dir())) {
      std::string tool, url;
      for (const std::string& line : Lines(ReadFile(e.path()))) {
        if (line.starts_with("tool ")) tool = line.substr(5);
        if (line.starts_with("arg ")) url = line.substr(4);
      }
      out.push_back(tool + " " + url);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
};

// The events of one GET /v1/events on a daemon's socket.
class EventStream {
 public:
  explicit EventStream(const std::string& sock) : fd_(ConnectUnix(sock)) {
    const std::string req = "GET /v1/events HTTP/1.1\r\nHost: unix\r\n\r\n";
    EXPECT_GE(fd_, 0);
    if (fd_ >= 0) {
      EXPECT_EQ(::write(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    }
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The data of the first event of `type` that `match` accepts, within
  // `bound`; null when none came.
  Json Find(const std::string& type, const std::function<bool(const Json&)>& match, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string head = "event: " + type + "\ndata: ";
    for (;;) {
      for (size_t at = raw_.find(head); at != std::string::npos; at = raw_.find(head, at + 1)) {
        const size_t end = raw_.find('\n', at + head.size());
        if (end == std::string::npos) break;
        Json data = Json::parse(raw_.substr(at + head.size(), end - at - head.size()), nullptr, false);
        if (match(data)) return data;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return Json();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return Json();
      raw_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string raw_;
};

TEST_F(ClusterControlE2E, CancelsThroughAnotherDaemonEndAWaitingAndARunningTask) {
  BackgroundRun& a = Start("a", 1, "30");
  BackgroundRun& b = Start("b", 1, "30");
  EXPECT_EQ(SubmitList("a", 0, 3), "{\"queued\":3}\n");
  // One runs on each daemon; the third waits in the stream.
  ASSERT_TRUE(WaitForStart(2));
  auto [status, list] = Api("b", "GET", "/v1/tasks");
  ASSERT_EQ(status, 200) << list.dump();
  ASSERT_EQ(list["tasks"].size(), 3u) << list.dump();
  Json waiting, onA;
  for (const Json& t : list["tasks"]) {
    if (t["state"] == "queued") waiting = t;
    if (t["state"] == "running" && t.value("daemon", "") == "a") onA = t;
  }
  ASSERT_TRUE(waiting.is_object() && onA.is_object()) << list.dump();

  auto [cancelled, w] = Api("b", "DELETE", "/v1/tasks/" + waiting["id"].get<std::string>());
  EXPECT_EQ(cancelled, 200) << w.dump();
  EXPECT_EQ(w["state"], "cancelled");
  auto [asked, r] = Api("b", "DELETE", "/v1/tasks/" + onA["id"].get<std::string>());
  EXPECT_EQ(asked, 200) << r.dump();
  // a's tool ends long before its 30 seconds.
  ASSERT_TRUE(a.WaitForErrLine("cancelled " + onA["url"].get<std::string>(), kBound)) << a.Err();

  for (const std::string d : {"a", "b"}) {
    Json t = Listed(d, onA["url"]);
    EXPECT_EQ(t["state"], "cancelled") << d << t.dump();
    EXPECT_EQ(t["daemon"], "a") << d << t.dump();
    EXPECT_EQ(Listed(d, waiting["url"])["state"], "cancelled") << d;
  }
  // And the other way round: b's task, cancelled through a.
  Json onB;
  for (const Json& t : list["tasks"]) {
    if (t["state"] == "running" && t.value("daemon", "") == "b") onB = t;
  }
  ASSERT_TRUE(onB.is_object()) << list.dump();
  EXPECT_EQ(Api("a", "DELETE", "/v1/tasks/" + onB["id"].get<std::string>()).first, 200);
  ASSERT_TRUE(b.WaitForErrLine("cancelled " + onB["url"].get<std::string>(), kBound)) << b.Err();

  auto [again, body] = Api("a", "DELETE", "/v1/tasks/" + waiting["id"].get<std::string>());
  EXPECT_EQ(again, 409) << body.dump();
  EXPECT_EQ(Api("a", "DELETE", "/v1/tasks/1").first, 404);
  // The waiting task never started, on either daemon.
  for (const std::string& s : Started()) EXPECT_NE(s, "fake " + waiting["url"].get<std::string>());
  EXPECT_EQ(Started().size(), 2u);
}

TEST_F(ClusterControlE2E, APauseThroughOneDaemonHoldsEveryDaemonAndOutlivesARestart) {
  BackgroundRun& a = Start("a", 1, "0", "", {}, kOtherTool);
  BackgroundRun& b = Start("b", 2, "0", "", {}, kOtherTool);

  // One tool paused: the other's tasks run, its own wait.
  auto [status, body] = Api("a", "POST", "/v1/pause?tool=other");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["paused_tools"], Json::array({"other"}));
  ASSERT_TRUE(b.WaitForErrLine("paused the queue paused=other", kBound)) << b.Err();
  EXPECT_EQ(Api("b", "GET", "/status").second["paused_tools"], Json::array({"other"}));
  const std::string urls = dir / "urls.txt";
  WriteFile(urls, "https://other.example/1\nhttps://c.example/1\nhttps://other.example/2\nhttps://c.example/2\n");
  EXPECT_EQ(Submit("b", "{\"file\":\"" + urls + "\"}").second, "{\"queued\":4}\n");
  ASSERT_TRUE(WaitForCalls(2));
  EXPECT_THAT(Started(), ::testing::ElementsAre("fake https://c.example/1", "fake https://c.example/2"));
  EXPECT_EQ(Api("b", "POST", "/v1/resume?tool=other").first, 200);
  ASSERT_TRUE(WaitForCalls(4));
  EXPECT_EQ(Started().size(), 4u);

  // Everything paused through a; b, restarted alone, still holds back.
  EXPECT_EQ(Api("a", "POST", "/v1/pause").first, 200);
  ASSERT_TRUE(b.WaitForErrLine("paused the queue paused=all", kBound)) << b.Err();
  (void)a;
  Stop("a");
  Stop("b");
  BackgroundRun& b2 = Start("b", 2, "0", "", {}, kOtherTool);
  EXPECT_TRUE(b2.WaitForErrLine("the queue is paused", kBound)) << b2.Err();
  EXPECT_EQ(Api("b", "GET", "/status").second["paused"], true);
  EXPECT_EQ(SubmitList("b", 10, 13), "{\"queued\":3}\n");
  EXPECT_EQ(Started().size(), 4u);
  auto [resumed, now] = Api("b", "POST", "/v1/resume");
  EXPECT_EQ(resumed, 200);
  EXPECT_EQ(now["paused"], false);
  ASSERT_TRUE(WaitForCalls(7));
  EXPECT_EQ(redis.Run({"EXISTS", "brimfetch:tasks:paused"}).integer, 0);
}

TEST_F(ClusterControlE2E, ListingRetryAndEventsOfAnotherDaemonsTasks) {
  // a's tool fails; b's succeeds.
  BackgroundRun& a = Start("a", 1, "0.2", "", {{"FAKE_EXIT", "1"}});
  EXPECT_EQ(SubmitList("a", 0, 1), "{\"queued\":1}\n");
  const std::string url = "https://c.example/0";
  ASSERT_TRUE(a.WaitForErrLine("error processing " + url, kBound)) << a.Err();
  Start("b", 1, "0.2");
  EventStream events(sock("b"));

  Json failed = Listed("b", url);
  EXPECT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_EQ(failed["daemon"], "a");
  EXPECT_EQ(failed["exit"], 1);
  EXPECT_TRUE(failed["ended"].is_string());
  auto [status, one] = Api("b", "GET", "/v1/tasks/" + failed["id"].get<std::string>());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(one["state"], "failed");

  auto [retried, again] = Api("b", "POST", "/v1/tasks/" + failed["id"].get<std::string>() + "/retry");
  ASSERT_EQ(retried, 201) << again.dump();
  EXPECT_NE(again["id"], failed["id"]);
  EXPECT_EQ(again["url"], url);
  // A task still waiting or running is no retry's.
  ASSERT_TRUE(WaitForCalls(2));
  size_t runs = 0;
  for (const Call& c : tools.Calls()) runs += c.args.back() == url;
  EXPECT_EQ(runs, 2u);
  // The history keeps the earlier run beside the new one.
  auto [listed, list] = Api("a", "GET", "/v1/tasks?q=c.example/0");
  ASSERT_EQ(listed, 200);
  ASSERT_EQ(list["tasks"].size(), 2u) << list.dump();
  EXPECT_EQ(list["tasks"][1]["id"], failed["id"]);
  EXPECT_EQ(list["tasks"][1]["state"], "failed");

  // Enough tasks that a runs some: b's stream shows their start and end.
  EXPECT_EQ(SubmitList("a", 10, 16), "{\"queued\":6}\n");
  auto fromA = [](const Json& e) { return e.value("daemon", "") == "a"; };
  Json started = events.Find("started", fromA, kBound);
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["task"]["state"], "running");
  Json finished = events.Find("finished", fromA, kBound);
  ASSERT_TRUE(finished.is_object());
  EXPECT_EQ(finished["task"]["state"], "failed");
  EXPECT_EQ(finished["task"]["exit"], 1);
}

}  // namespace
}  // namespace brimfetch::testing
