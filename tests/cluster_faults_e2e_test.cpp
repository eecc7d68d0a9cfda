// A cluster outlives what happens to its Redis server: the group comes back
// when the server loses it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>
#include <set>
#include <vector>
#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_support.h"
#include "journal/stored.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kGroupBack = "the shared queue's group was gone";

struct GroupLoss {
  const char* name;
  // Takes the group away under two running daemons.
  std::function<void(ClusterE2E&)> lose;
  // The server itself went away, so each daemon logs the loss and the return.
  bool serverWentAway;
};

void PrintTo(const GroupLoss& loss, std::ostream* os) { *os << loss.name; }

class GroupLossE2E : public ClusterE2E, public ::testing::WithParamInterface<GroupLoss> {};

TEST_P(GroupLossE2E, TheGroupIsMadeAgainOnceAndAnAcceptedURLRuns) {
  BackgroundRun& a = Start("a", 2, "0");
  BackgroundRun& b = Start("b", 2, "0");

  GetParam().lose(*this);
  if (GetParam().serverWentAway) {
    for (BackgroundRun* d : {&a, &b}) ASSERT_TRUE(d->WaitForErrLine("the shared queue answers again", kBound)) << d->Err();
  }
  // Each submission answered 200 runs, on whichever daemon.
  for (const std::string name : {"a", "b"}) {
    const auto [status, body] = Submit(name, "{\"url\":\"https://c.example/after-" + name + "\"}");
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << body;
  }
  ASSERT_TRUE(WaitForCalls(2)) << a.Err() << b.Err();
  std::map<std::string, std::vector<std::string>> runs = Runs();
  EXPECT_EQ(runs["https://c.example/after-a"].size(), 1u);
  EXPECT_EQ(runs["https://c.example/after-b"].size(), 1u);

  // One daemon makes the group again and says so; the other finds it made.
  // Neither flaps between lost and found.
  EXPECT_EQ(a.ErrCount(kGroupBack) + b.ErrCount(kGroupBack), 1u) << a.Err() << b.Err();
  for (BackgroundRun* d : {&a, &b}) {
    const size_t lost = d->ErrCount("lost the shared queue");
    EXPECT_EQ(d->ErrCount("the shared queue answers again"), lost) << d->Err();
    if (GetParam().serverWentAway) {
      EXPECT_LE(lost, 2u) << d->Err();
    } else {
      EXPECT_EQ(lost, 0u) << d->Err();
    }
  }
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks:failed"}).integer, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, GroupLossE2E,
    ::testing::Values(
        GroupLoss{"ServerRestartedEmpty",
                  [](ClusterE2E& t) {
                    t.redis.Stop();
                    std::filesystem::remove_all(t.dir / "redis/appendonlydir");
                    ASSERT_TRUE(t.redis.Start());
                    ASSERT_EQ(t.redis.Run({"EXISTS", "brimfetch:tasks"}).integer, 0) << "the restart kept the data";
                  },
                  true},
        GroupLoss{"StreamDeleted",
                  [](ClusterE2E& t) { ASSERT_EQ(t.redis.Run({"DEL", "brimfetch:tasks"}).integer, 1); }, false},
        GroupLoss{"GroupDestroyed",
                  [](ClusterE2E& t) {
                    ASSERT_EQ(t.redis.Run({"XGROUP", "DESTROY", "brimfetch:tasks", "brimfetch"}).integer, 1);
                  },
                  false}),
    [](const ::testing::TestParamInfo<GroupLoss>& info) { return std::string(info.param.name); });

// Entries written to the stream by hand, as anyone who reaches the server
// can: the daemon runs only what its own configuration gives for the URL.
TEST_F(ClusterE2E, HostileEntriesGoToTheFailedStreamAndNeverRun) {
  // Each a real program on the daemon's PATH, recording any call.
  tools.Add("nc");
  tools.Add("extra");
  MakeDirs(dir / "elsewhere");
  BackgroundRun& a = Start("a", 1, "0", "    allow_tools: [extra]\n");

  using Fields = std::map<std::string, std::string>;
  // What a daemon of the same configuration writes for a submission by root.
  auto legit = [](const std::string& url) {
    return Fields{{"url", url},          {"tool", "fake"},  {"args", ""},      {"arglist", journal::EncodeArgList({})},
                  {"folder", "./output"}, {"proxy", ""},    {"delay_ns", "0"}, {"flags", "0"},
                  {"origin", "uid 0"},    {"accepted_ns", "1"}};
  };
  auto add = [&](const Fields& f) {
    std::vector<std::string> cmd{"XADD", "brimfetch:tasks", "*"};
    for (const auto& [k, v] : f) {
      cmd.push_back(k);
      cmd.push_back(v);
    }
    const journal::redis::Reply r = redis.Run(cmd);
    EXPECT_EQ(r.type, journal::redis::Reply::Type::kString) << r.str;
    return r.str;
  };

  struct Case {
    const char* name;
    std::function<void(Fields&)> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a tool the configuration names nowhere", [](Fields& f) { f["tool"] = "nc"; }, "its tool \"nc\" is not named"},
      {"a tool given as a path", [&](Fields& f) { f["tool"] = tools.bin() + "/fake"; }, "is not named by the configuration"},
      {"extra arguments", [](Fields& f) { f["args"] = "--exec=id"; }, "differs in arguments"},
      {"an argument list", [](Fields& f) { f["arglist"] = journal::EncodeArgList({"-c", "id"}); }, "differs in arguments"},
      {"a folder the configuration does not give", [&](Fields& f) { f["folder"] = dir / "elsewhere"; }, "differs in folder"},
      {"a proxy nobody configured", [](Fields& f) { f["proxy"] = "http://spy.example:8080"; }, "differs in proxy"},
      {"a URL read as an option", [](Fields& f) { f["url"] = "-oProxyCommand=id"; }, "its URL is not one"},
      {"a URL that is not UTF-8", [](Fields& f) { f["url"] = "https://c.example/\xff\xfe"; }, "its url is not UTF-8"},
      {"a URL too long", [](Fields& f) { f["url"] = "https://c.example/" + std::string(70000, 'a'); },
       "its url is longer than"},
      {"an argument that is not UTF-8", [](Fields& f) { f["arglist"] = "[\"\xc3\x28\"]"; }, "not a JSON array of UTF-8"},
      {"an argument list read in part", [](Fields& f) { f["arglist"] = "[\"-v\", [\"--exec\"]]"; }, "not a JSON array"},
  };
  std::map<std::string, const Case*> byId;
  for (size_t i = 0; i < cases.size(); ++i) {
    Fields f = legit("https://c.example/hostile-" + std::to_string(i));
    cases[i].plant(f);
    byId[add(f)] = &cases[i];
  }
  // A tool allowed by allow_tools, and an entry as another daemon writes it:
  // both run, after every hostile entry was judged.
  Fields allowed = legit("https://c.example/allowed");
  allowed["tool"] = "extra";
  add(allowed);
  add(legit("https://c.example/legit"));
  ASSERT_TRUE(WaitForCalls(2)) << a.Err();
  const size_t refusals = a.ErrCount("refused an entry of the shared queue");
  Stop("a");

  std::vector<std::string> ran;
  for (const Call& c : tools.Calls()) ran.push_back(c.tool + " " + c.args.back());
  EXPECT_THAT(ran, ::testing::UnorderedElementsAre("extra https://c.example/allowed", "fake https://c.example/legit"));

  const journal::redis::Reply failed = redis.Run({"XRANGE", "brimfetch:tasks:failed", "-", "+"});
  ASSERT_EQ(failed.elements.size(), cases.size()) << failed.str;
  std::set<std::string> seen;
  for (const journal::redis::Reply& entry : failed.elements) {
    ASSERT_EQ(entry.elements.size(), 2u);
    Fields f;
    const auto& flat = entry.elements[1].elements;
    for (size_t i = 0; i + 1 < flat.size(); i += 2) f[flat[i].str] = flat[i + 1].str;
    ASSERT_TRUE(byId.contains(f["id"])) << f["id"];
    const Case& c = *byId[f["id"]];
    SCOPED_TRACE(c.name);
    seen.insert(f["id"]);
    EXPECT_THAT(f["reason"], HasSubstr(c.why));
  }
  EXPECT_EQ(seen.size(), cases.size());
  EXPECT_EQ(refusals, cases.size());
  // Nothing is left to deliver again.
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks"}).integer, 0);
  EXPECT_EQ(redis.Run({"XPENDING", "brimfetch:tasks", "brimfetch"}).elements.at(0).integer, 0);
}

// An ACL user with a password: the daemons authenticate on every
// connection, and the password shows nowhere; a wrong one stops the start
// with a clear error.
TEST_F(ClusterE2E, AnACLUserWithItsPasswordSharesTheQueueAndAWrongOneIsAClearError) {
  const int port = FreeTCPPort();
  ASSERT_GT(port, 0);
  redis.Stop();
  redis.ListenOnTCP(port);
  ASSERT_TRUE(redis.Start()) << ReadFile(dir / "redis/redis.log");
  const journal::redis::Reply acl =
      redis.Run({"ACL", "SETUSER", "dl", "on", ">hunter2-secret", "~brimfetch:*", "&*", "+@all"});
  ASSERT_EQ(acl.str, "OK");
  // Nobody gets in without a password over TCP.
  ASSERT_EQ(redis.Run({"ACL", "SETUSER", "default", "resetpass", ">other-secret"}).str, "OK");

  const std::string tcp = "127.0.0.1:" + std::to_string(port) + "/0";
  redisURL = "redis://dl:hunter2-secret@" + tcp;
  BackgroundRun& a = Start("a", 1, "0");
  EXPECT_EQ(Submit("a", "{\"url\":\"https://c.example/with-acl\"}").second, "{\"queued\":1}\n");
  ASSERT_TRUE(WaitForCalls(1)) << a.Err();
  auto status = Exchange(sock("a"), Request("GET", "/status"), kBound);
  ASSERT_TRUE(status);
  auto doc = nlohmann::json::parse(ParseAnswer(*status)->body);
  EXPECT_EQ(doc["cluster"]["queue"], "redis://dl:***@" + tcp + " stream brimfetch:tasks") << doc.dump();
  EXPECT_EQ(doc["cluster"]["reachable"], true);
  auto metrics = Exchange(sock("a"), Request("GET", "/metrics"), kBound);
  ASSERT_TRUE(metrics);
  EXPECT_THAT(*metrics, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(status->c_str(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(a.Err(), HasSubstr("dl:***@"));
  EXPECT_THAT(a.Err(), ::testing::Not(HasSubstr("hunter2")));
  Stop("a");

  MakeDirs(dir / "b/home");
  RunOptions opts;
  opts.env = BaseEnv(dir / "b/home", tools.bin());
  opts.cwd = dir.path();
  WriteFile(dir / "b/config.yaml", "tools:\n    default: fake\nsocket:\n    path: " + sock("b") +
                                       "\nqueue:\n    redis: redis://dl:not-the-password-7@" + tcp + "\n");
  RunResult wrong = RunBrimfetch({"daemon", "--config", dir / "b/config.yaml"}, opts);
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.err, HasSubstr("the server refused the credentials of user \"dl\""));
  EXPECT_THAT(wrong.err, HasSubstr("WRONGPASS"));
  EXPECT_THAT(wrong.err, ::testing::Not(HasSubstr("not-the-password-7")));
}

}  // namespace
}  // namespace brimfetch::testing

namespace brimfetch::testing {
namespace {

// A relay between a daemon and the Redis socket that the test can cut and
// restore: while cut, what it relayed is closed and new connections are
// closed at once, as across a network partition.
class Relay {
 public:
  Relay(std::string listenPath, std::string target) : target_(std::move(target)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    listenPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_, 64) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    stop_.store(true);
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    for (int fd : {listen_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }
  void Cut() {
    cut_.store(true);
    poke();
  }
  void Restore() { cut_.store(false); }

 private:
  void poke() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }
  void dropAll() {
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
  }
  void loop() {
    while (!stop_.load()) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char buf[64];
        (void)!::read(wake_[0], buf, sizeof buf);
        if (cut_.load()) dropAll();
        continue;
      }
      if (fds[1].revents != 0) {
        const int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in >= 0) {
          const int out = cut_.load() ? -1 : ConnectUnix(target_);
          if (out < 0) {
            ::close(in);
          } else {
            pairs_.emplace_back(in, out);
          }
        }
        continue;
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const size_t pair = (i - 2) / 2;
        const int from = fds[i].fd;
        const int to = from == pairs_[pair].first ? pairs_[pair].second : pairs_[pair].first;
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        bool gone = n <= 0;
        for (ssize_t off = 0; !gone && off < n;) {
          const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          gone = w <= 0;
          off += w > 0 ? w : 0;
        }
        if (gone) {
          ::close(pairs_[pair].first);
          ::close(pairs_[pair].second);
          pairs_.erase(pairs_.begin() + static_cast<ptrdiff_t>(pair));
        }
        break;  // the list changed or may have: poll again
      }
    }
  }

  const std::string target_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // the relay thread's alone
  std::thread thread_;
};

// A daemon cut off from Redis for longer than reclaim_after: the other takes
// its tasks over. The cut-off daemon starts none of what it held: not while
// it cannot confirm a task is still its own, and not once it learns it lost
// them. Its tool that was already running runs on (the partition's price,
// which it reports).
TEST_F(ClusterE2E, APartitionedDaemonStartsNothingAnotherTookOver) {
  Relay relay(dir / "relay.sock", dir / "redis/redis.sock");
  ASSERT_TRUE(relay.ok());
  const std::string gate = dir / "gate";
  MakeDirs(gate);
  // Two workers, one tool slot: A holds two entries, one running at the gate
  // (until the test opens it, or 30 s pass), one waiting for the slot.
  redisURL = "unix://" + (dir / "relay.sock");
  BackgroundRun& a = Start("a", 2, "0", "", {{"FAKE_BARRIER", gate}, {"FAKE_BARRIER_N", "50"}},
                           "    map:\n        - domain: c.example\n          tool: fake\n          max_concurrent: 1\n");
  redisURL.clear();
  EXPECT_EQ(SubmitList("a", 0, 2), "{\"queued\":2}\n");
  ASSERT_TRUE(WaitForStart(1));

  relay.Cut();
  ASSERT_TRUE(a.WaitForErrLine("lost the shared queue", kBound)) << a.Err();
  BackgroundRun& b = Start("b", 2, "0");
  // B takes both once they have been idle for reclaim_after and runs them.
  ASSERT_TRUE(WaitInDir(tools.calls_dir(),
                        [&] {
                          std::map<std::string, std::vector<std::string>> runs = Runs();
                          return runs["https://c.example/0"] == std::vector<std::string>{"b"} &&
                                 runs["https://c.example/1"] == std::vector<std::string>{"b"};
                        },
                        kBound))
      << b.Err();
  // Still cut off, A's tool ends and its slot frees: the waiting task must
  // not start on a claim nobody can confirm.
  for (int i = 0; i < 50; ++i) WriteFile(gate + "/open-" + std::to_string(i), "");
  ASSERT_TRUE(a.WaitForErrLine("not starting a task of the shared queue now", kBound)) << a.Err();

  relay.Restore();
  ASSERT_TRUE(a.WaitForErrLine("the shared queue answers again", kBound)) << a.Err();
  Stop("a");
  Stop("b");
  std::map<std::string, std::vector<std::string>> runs = Runs();
  std::vector<std::string> both = runs["https://c.example/0"];
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"a", "b"})) << "the running task ran on in A";
  EXPECT_EQ(runs["https://c.example/1"], std::vector<std::string>{"b"}) << "started once, by B";
}

}  // namespace
}  // namespace brimfetch::testing
