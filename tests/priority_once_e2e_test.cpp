// Priorities and `once` end to end through the real daemon and its socket:
// with one worker, waiting tasks start by priority and in arrival order
// within one; `once` skips a URL already downloaded with the same tool and
// folder and joins a copy that waits or runs, while a plain submission of
// the same URL runs as ever.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "redis_support.h"
#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kBound = 60s;

struct Reply {
  int status = 0;
  Json body;
};

// The events of one GET /v1/events on the daemon's socket.
class RawEvents {
 public:
  explicit RawEvents(const std::string& sock) : fd_(ConnectUnix(sock)) {
    const std::string req = "GET /v1/events HTTP/1.1\r\nHost: unix\r\n\r\n";
    EXPECT_GE(fd_, 0);
    if (fd_ >= 0) {
      EXPECT_EQ(::write(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    }
  }
  ~RawEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawEvents(const RawEvents&) = delete;
  RawEvents& operator=(const RawEvents&) = delete;

  // The data of the first event of `type` that the stream gives within
  // `bound`; null when none came.
  Json Next(const std::string& type, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string head = "event: " + type + "\n";
    for (;;) {
      if (const size_t at = raw_.find(head); at != std::string::npos) {
        const size_t data = raw_.find("data: ", at);
        const size_t end = data == std::string::npos ? data : raw_.find('\n', data);
        if (end != std::string::npos) return Json::parse(raw_.substr(data + 6, end - data - 6), nullptr, false);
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

class PriorityOnceE2E : public ::testing::Test {
 protected:
  PriorityOnceE2E() : tools(dir.path()), sock(dir / "d.sock"), cfgFile(dir / "config.yaml") {
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    MakeDirs(dir / "held");
    // Notes each URL it is started for; fails for URLs holding "fail";
    // for URLs holding "hold" says so in held/ and waits for a line on
    // the FIFO `release`.
    const std::string gate = "#!/bin/sh\nfor a in \"$@\"; do url=$a; done\n"
                             "echo \"$(basename \"$0\") $url\" >> '" + (dir / "runs") + "'\n"
                             "case \"$url\" in *fail*) exit 1;; esac\n"
                             "case \"$url\" in *hold*)\n"
                             "  : > '" + (dir / "held") + "/'$(echo \"$url\" | tr -c 'a-z0-9\\n' '_')\n"
                             "  read line < '" + (dir / "release") + "';;\n"
                             "esac\nexit 0\n";
    WriteFile(tools.bin() + "/gate", gate, 0755);
    WriteFile(tools.bin() + "/other", gate, 0755);
    ::mkfifo((dir / "release").c_str(), 0666);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& extra = "") {
    WriteFile(cfgFile, "worker:\n    num: 1\ntools:\n    default: gate\nstate:\n    dir: " + (dir / "state") +
                           "\nsocket:\n    path: " + sock + "\n" + extra);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", cfgFile}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket ", kBound)) << d->Err();
    return d;
  }

  Reply Post(const std::string& body) {
    auto raw = Exchange(sock, Request("POST", "/v1/tasks", body), kBound);
    EXPECT_TRUE(raw.has_value()) << body;
    if (!raw) return {};
    auto a = ParseAnswer(*raw);
    EXPECT_TRUE(a.has_value()) << *raw;
    if (!a) return {};
    Reply r;
    r.status = std::stoi(a->statusLine.substr(9, 3));
    r.body = Json::parse(a->body, nullptr, false);
    EXPECT_FALSE(r.body.is_discarded()) << a->body;
    return r;
  }

  // The one task a POST of `url` (with `more` keys) created or joined.
  Json PostOne(const std::string& url, const std::string& more = "") {
    Reply r = Post(R"({"urls":[")" + url + "\"]" + (more.empty() ? "" : "," + more) + "}");
    EXPECT_EQ(r.status, 201) << r.body.dump();
    EXPECT_EQ(r.body["tasks"].size(), 1u) << r.body.dump();
    return r.body["tasks"].size() == 1 ? r.body["tasks"][0] : Json();
  }

  Json Get(const std::string& target) {
    auto raw = Exchange(sock, Request("GET", target), kBound);
    EXPECT_TRUE(raw.has_value()) << target;
    if (!raw) return {};
    auto a = ParseAnswer(*raw);
    EXPECT_TRUE(a.has_value()) << *raw;
    return a ? Json::parse(a->body, nullptr, false) : Json();
  }

  // Waits until the tool holds on `name`'s URL (its held/ mark).
  bool Holding(const std::string& name) {
    const std::string mark = dir / ("held/" + name);
    return WaitInDir(dir / "held", [&] { return FileExists(mark); }, kBound);
  }

  // Lets one holding run go on.
  void Release() { WriteFile(dir / "release", "go\n"); }

  // "tool url" of every run so far, in the order they started.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    if (!FileExists(dir / "runs")) return out;
    std::istringstream in(ReadFile(dir / "runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock;
  const std::string cfgFile;
};

// One worker busy with a held task; tasks of priorities 0, 5, 1, 5 queue
// behind it and start highest first, the two of priority 5 in their order.
TEST_F(PriorityOnceE2E, WaitingTasksStartByPriorityThenInArrivalOrder) {
  auto d = Start();
  PostOne("https://p.example/hold");
  ASSERT_TRUE(Holding("https___p_example_hold")) << d->Err();
  struct Posted {
    std::string url;
    int priority;
  };
  const std::vector<Posted> posted = {{"https://p.example/p0", 0},
                                      {"https://p.example/p5-first", 5},
                                      {"https://p.example/p1", 1},
                                      {"https://p.example/p5-second", 5}};
  for (const Posted& p : posted) {
    Json t = PostOne(p.url, p.priority == 0 ? "" : "\"priority\":" + std::to_string(p.priority));
    EXPECT_EQ(t["priority"], p.priority) << p.url;
    EXPECT_EQ(t["state"], "queued") << p.url;
  }
  Release();
  ASSERT_TRUE(d->WaitErr("tool=gate took=", 5, kBound)) << d->Err();
  EXPECT_THAT(Runs(), ElementsAre("gate https://p.example/hold", "gate https://p.example/p5-first",
                                  "gate https://p.example/p5-second", "gate https://p.example/p1",
                                  "gate https://p.example/p0"));
  // The history shows each task's priority.
  Json list = Get("/v1/tasks?state=done");
  ASSERT_EQ(list["tasks"].size(), 5u) << list.dump();
  for (const Json& t : list["tasks"]) {
    for (const Posted& p : posted) {
      if (t["url"] == p.url) {
        EXPECT_EQ(t["priority"], p.priority) << p.url;
      }
    }
  }
  StopCleanly(*d, kBound);
}

// A job's `priority` and `once` keys reach its tasks: a second run of the
// job skips the URL the first one downloaded.
TEST_F(PriorityOnceE2E, AJobsPriorityAndOnceReachItsTasks) {
  WriteFile(dir / "urls.txt", "https://j.example/one\n");
  auto d = Start("jobs:\n    - name: first\n      interval: 1h\n      priority: 3\n      once: true\n"
                 "      input:\n          file: " + (dir / "urls.txt") + "\n");
  for (int i = 0; i < 2; ++i) {
    auto ran = RunBrimfetch({"jobs", "run", "first", "--config", cfgFile}, opts);
    ASSERT_EQ(ran.status, 0) << ran.err;
    if (i == 0) {
      ASSERT_TRUE(d->WaitErr("tool=gate took=", 1, kBound)) << d->Err();
    }
  }
  ASSERT_TRUE(d->WaitForErrLine("INFO skipped https://j.example/one: already downloaded task=", kBound)) << d->Err();
  Json list = Get("/v1/tasks");
  ASSERT_GE(list["tasks"].size(), 2u) << list.dump();
  for (const Json& t : list["tasks"]) EXPECT_EQ(t["priority"], 3) << t.dump();
  EXPECT_EQ(list["tasks"][0]["state"], "skipped");
  StopCleanly(*d, kBound);
  EXPECT_THAT(Runs(), ElementsAre("gate https://j.example/one"));
}

// A URL done with the same tool and folder is skipped (a history row, a log
// line, an event); a plain submission, another tool or a failed last run
// runs. The memory journal keeps the same rules over what it holds.
TEST_F(PriorityOnceE2E, OnceSkipsWhatIsDoneAndRunsEverythingElse) {
  for (const std::string mode : {"journal", "memory"}) {
    SCOPED_TRACE(mode);
    auto d = Start(mode == "memory" ? "journal: false\n" : "");
    const std::string url = "https://o.example/" + mode;
    const std::string failing = "https://o.example/fail-" + mode;
    const size_t before = Runs().size();
    size_t runs = 0;
    auto ran = [&](const Json& t) {
      EXPECT_NE(t["state"], "skipped") << t.dump();
      ASSERT_TRUE(d->WaitErr("took=", ++runs, kBound)) << d->Err();
    };

    ran(PostOne(url, R"("once":true)"));
    RawEvents events(sock);
    const Json skipped = PostOne(url, R"("once":true)");
    EXPECT_EQ(skipped["state"], "skipped");
    EXPECT_EQ(skipped["reason"], "already downloaded");
    const std::string id = skipped["id"];
    EXPECT_TRUE(d->WaitForErrLine("INFO skipped " + url + ": already downloaded task=" + id, kBound))
        << d->Err();
    EXPECT_EQ(Get("/v1/tasks/" + id)["state"], "skipped");
    Json event = events.Next("skipped", kBound);
    EXPECT_EQ(event["task"]["url"], url) << event.dump();
    EXPECT_EQ(event["task"]["id"], id) << event.dump();

    ran(PostOne(url));                                           // without once: runs
    ran(PostOne(url, R"("once":true,"tool":"other")"));          // another tool: its own history
    ran(PostOne(failing, R"("once":true)"));                     // fails
    ran(PostOne(failing, R"("once":true)"));                     // the last run failed: runs again
    EXPECT_EQ(PostOne(url, R"("once":true)")["state"], "skipped");  // the plain run succeeded too

    Json list = Get("/v1/tasks?state=skipped");
    EXPECT_EQ(list["tasks"].size(), 2u) << list.dump();
    StopCleanly(*d, kBound);
    const std::vector<std::string> all = Runs();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{"gate " + url, "gate " + url, "other " + url, "gate " + failing,
                                        "gate " + failing}));
  }
}

// With `once`, a URL queued again while the same URL, tool and folder waits
// or runs joins that task: the answer is the existing task, and the tool
// runs once. In one submission a repeated URL joins its first copy.
TEST_F(PriorityOnceE2E, OnceJoinsATaskThatWaitsOrRuns) {
  auto d = Start();
  const Json running = PostOne("https://j.example/hold", R"("once":true)");
  ASSERT_TRUE(Holding("https___j_example_hold")) << d->Err();
  const Json waiting = PostOne("https://j.example/queued", R"("once":true)");
  EXPECT_EQ(waiting["state"], "queued");

  const Json joinedRunning = PostOne("https://j.example/hold", R"("once":true)");
  EXPECT_EQ(joinedRunning["id"], running["id"]);
  EXPECT_EQ(joinedRunning["state"], "running");
  const Json joinedWaiting = PostOne("https://j.example/queued", R"("once":true)");
  EXPECT_EQ(joinedWaiting["id"], waiting["id"]);
  EXPECT_EQ(joinedWaiting["state"], "queued");
  Reply twice = Post(R"({"urls":["https://j.example/twice","https://j.example/twice"],"once":true})");
  ASSERT_EQ(twice.status, 201) << twice.body.dump();
  ASSERT_EQ(twice.body["tasks"].size(), 2u);
  EXPECT_EQ(twice.body["tasks"][0]["id"], twice.body["tasks"][1]["id"]);
  // Without once the same URL is queued again.
  const Json plain = PostOne("https://j.example/queued");
  EXPECT_NE(plain["id"], waiting["id"]);

  Release();
  ASSERT_TRUE(d->WaitErr("tool=gate took=", 4, kBound)) << d->Err();
  StopCleanly(*d, kBound);
  EXPECT_THAT(Runs(), ElementsAre("gate https://j.example/hold", "gate https://j.example/queued",
                                  "gate https://j.example/twice", "gate https://j.example/queued"));
}

// Another account's submission joins a task of the daemon's own account
// (no second run), but is not told whose task it is nor its id.
TEST_F(PriorityOnceE2E, AnotherAccountJoinsWithoutLearningWhoseTaskItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another account";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  RunOptions nobody = opts;
  nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto d = Start("    allow:\n        users: [nobody]\n");
  const Json own = PostOne("https://a.example/hold", R"("once":true)");
  ASSERT_TRUE(Holding("https___a_example_hold")) << d->Err();

  auto r = RunBrimfetch({"submit", "--config", cfgFile, "--once", "--json", "https://a.example/hold"}, nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json answer = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.out;
  ASSERT_EQ(answer["tasks"].size(), 1u) << r.out;
  const Json& joined = answer["tasks"][0];
  EXPECT_EQ(joined["state"], "running") << r.out;
  EXPECT_TRUE(joined["id"].is_null()) << r.out;
  EXPECT_TRUE(joined["origin"].is_null()) << r.out;
  EXPECT_NE(r.out.find("https://a.example/hold"), std::string::npos);
  EXPECT_EQ(r.out.find(own["id"].get<std::string>() + "\""), std::string::npos) << r.out;

  Release();
  ASSERT_TRUE(d->WaitErr("tool=gate took=", 1, kBound)) << d->Err();
  StopCleanly(*d, kBound);
  EXPECT_THAT(Runs(), ElementsAre("gate https://a.example/hold"));
}

// The shared queue keeps no priority and retries nothing yet: a submission
// asking for a priority is refused as not available, `once` and one without
// a priority are taken, and a job's priority and a retry block are warned
// of at the start.
TEST_F(PriorityOnceE2E, SharedQueueRefusesPriorityForNow) {
  if (!HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh installs it)";
  MakeDirs(dir / "redis");
  RedisServer redis(dir / "redis");
  ASSERT_TRUE(redis.Start()) << ReadFile(dir / "redis/redis.log");
  auto d = Start("queue:\n    redis: " + redis.url() + "\n    consumer: a\n"
                 "jobs:\n    - interval: 1h\n      priority: 2\n      once: true\n"
                 "      input:\n          url: https://r.example/job\n"
                 "retry:\n    attempts: 3\n");
  EXPECT_THAT(d->Err(), HasSubstr("jobs[0].priority is not available with queue.redis yet; it is ignored"));
  EXPECT_THAT(d->Err(), HasSubstr("retry is not available with queue.redis yet: a failed task ends failed"));
  EXPECT_THAT(d->Err(), Not(HasSubstr("jobs[0].once")));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"urls":["https://r.example/a"],"priority":4})", 501,
            "\"priority\" is not available with queue.redis yet"},
           {R"({"urls":["https://r.example/a"],"once":true})", 201, ""},
           {R"({"urls":["https://r.example/a"],"priority":0,"once":false})", 201, ""},
       }) {
    Reply r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error) << c.body;
    }
  }
  d->Signal(SIGKILL);
  d->Wait(kBound);
}

}  // namespace
}  // namespace brimfetch::testing
