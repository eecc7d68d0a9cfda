// The daemon's event stream end to end: GET /v1/events read raw from the
// socket, and the watch command, against the real binary with fake tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr auto kBound = std::chrono::seconds(30);

struct Message {
  std::string id, type;
  Json data;
};

// The complete messages of the raw bytes of a stream (after the head).
std::vector<Message> MessagesOf(const std::string& raw) {
  std::vector<Message> out;
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  for (size_t end; (end = raw.find("\n\n", at)) != std::string::npos; at = end + 2) {
    Message m;
    const std::string block = raw.substr(at, end - at);
    for (size_t l = 0; l <= block.size();) {
      size_t nl = block.find('\n', l);
      if (nl == std::string::npos) nl = block.size();
      const std::string line = block.substr(l, nl - l);
      if (line.starts_with("id: ")) m.id = line.substr(4);
      if (line.starts_with("event: ")) m.type = line.substr(7);
      if (line.starts_with("data: ")) m.data = Json::parse(line.substr(6));
      l = nl + 1;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// One raw GET /v1/events on the daemon's socket.
class RawStream {
 public:
  RawStream(const std::string& sock, const std::string& lastEventId = "") : fd_(ConnectUnix(sock)) {
    std::string req = "GET /v1/events HTTP/1.1\r\nHost: unix\r\n";
    if (!lastEventId.empty()) req += "Last-Event-ID: " + lastEventId + "\r\n";
    req += "\r\n";
    if (fd_ >= 0 && ::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) Close();
  }
  ~RawStream() { Close(); }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Reads until `done(messages so far)` holds; false when the bound passed
  // or the stream ended first.
  bool ReadUntil(const std::function<bool(const std::vector<Message>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done(MessagesOf(raw_))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      raw_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool HeadRead() {
    return ReadUntil([this](const std::vector<Message>&) { return raw_.find("\r\n\r\n") != std::string::npos; });
  }
  // Until the "finished" event of the task with `url`.
  bool ReadUntilFinished(const std::string& url) {
    return ReadUntil([&](const std::vector<Message>& ms) {
      for (const Message& m : ms) {
        if (m.type == "finished" && m.data["task"]["url"] == url) return true;
      }
      return false;
    });
  }
  const std::string& raw() const { return raw_; }
  std::vector<Message> Messages() const { return MessagesOf(raw_); }

 private:
  int fd_;
  std::string raw_;
};

// The events printed by watch --json, one data line each.
std::vector<Message> MessagesOfJsonLines(const std::string& out) {
  std::vector<Message> ms;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    Json j = Json::parse(out.substr(at, nl - at), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    Message m;
    m.type = j.value("type", "");
    m.data = std::move(j);
    ms.push_back(std::move(m));
  }
  return ms;
}

// The messages about the task with `url`.
std::vector<Message> About(const std::vector<Message>& ms, const std::string& url) {
  std::vector<Message> out;
  for (const Message& m : ms) {
    if (m.data.contains("task") && m.data["task"]["url"] == url) out.push_back(m);
  }
  return out;
}

std::vector<std::string> TypesOf(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) out.push_back(m.type);
  return out;
}

class EventsE2E : public ::testing::Test {
 protected:
  EventsE2E() : tools(dir.path()) {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
    nobody = opts;
    nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& extra = "") {
    WriteFile(dir / "config.yaml", "worker:\n    num: 1\ntools:\n    default: fake\n    map:\n"
                                   "        - domain: missing.example\n          tool: not-installed\n"
                                   "socket:\n    path: " + sock + "\n" + extra);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  RunResult Submit(const RunOptions& as, std::vector<std::string> args) {
    args.insert(args.begin(), {"submit", "--config", dir / "config.yaml"});
    return RunBrimfetch(args, as);
  }

  std::unique_ptr<BackgroundRun> Watch(const RunOptions& as, std::vector<std::string> args) {
    args.insert(args.begin(), {"watch", "--config", dir / "config.yaml"});
    return std::make_unique<BackgroundRun>(args, as);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts, nobody;
  const std::string sock = dir / "d.sock";
};

// A submitted task's events come in order with one id; a watcher that
// drops off resumes after its last id without a gap, and the daemon stops
// at once with streams open, ending them.
TEST_F(EventsE2E, TaskEventsComeInOrderAndResumeAfterADisconnect) {
  auto daemon = Start();
  RawStream live(sock);
  ASSERT_TRUE(live.HeadRead());
  EXPECT_THAT(live.raw(), HasSubstr("Content-Type: text/event-stream\r\n"));

  const std::string a = "https://a.example/one";
  ASSERT_EQ(Submit(opts, {a}).status, 0);
  ASSERT_TRUE(live.ReadUntilFinished(a)) << live.raw() << daemon->Err();
  const std::vector<Message> ofA = About(live.Messages(), a);
  ASSERT_THAT(TypesOf(ofA), ElementsAre("queued", "started", "finished"));
  const std::vector<std::string> states = {"queued", "running", "done"};
  for (size_t i = 0; i < ofA.size(); ++i) {
    SCOPED_TRACE(ofA[i].type);
    const Json& t = ofA[i].data["task"];
    EXPECT_EQ(ofA[i].data["type"], ofA[i].type);
    EXPECT_TRUE(ofA[i].data["time"].is_string());
    EXPECT_EQ(t["id"], ofA[0].data["task"]["id"]);
    EXPECT_TRUE(t["id"].is_string());
    EXPECT_EQ(t["tool"], "fake");
    EXPECT_TRUE(t["folder"].is_string() && !t["folder"].get<std::string>().empty());
    EXPECT_EQ(t["folder"], ofA[0].data["task"]["folder"]);
    EXPECT_EQ(t["state"], states[i]);
    if (i > 0) {
      EXPECT_GT(std::stoull(ofA[i].id), std::stoull(ofA[i - 1].id));
    }
  }
  EXPECT_EQ(ofA[2].data["task"]["exit"], 0);

  // Off after A's start; B runs meanwhile; back with the last id seen.
  const std::string b = "https://b.example/two";
  const std::string c = "https://missing.example/three";
  live.Close();
  ASSERT_EQ(Submit(opts, {b}).status, 0);
  ASSERT_EQ(Submit(opts, {c}).status, 0);
  RawStream back(sock, ofA[1].id);
  ASSERT_TRUE(back.ReadUntilFinished(c)) << back.raw();
  const std::vector<Message> again = back.Messages();
  EXPECT_THAT(back.raw(), Not(HasSubstr("event: gap")));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front().id, ofA[2].id);  // the next one after the last seen
  EXPECT_THAT(TypesOf(About(again, b)), ElementsAre("queued", "started", "finished"));
  const std::vector<Message> ofC = About(again, c);
  ASSERT_THAT(TypesOf(ofC), ElementsAre("queued", "started", "finished"));
  const Json& failed = ofC[2].data["task"];
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["tool"], "not-installed");
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("executable file not found in $PATH"));
  for (size_t i = 1; i < again.size(); ++i) EXPECT_EQ(std::stoull(again[i].id), std::stoull(again[i - 1].id) + 1);

  // An id of no run of this daemon: told of the gap, then given what is held.
  RawStream stranger(sock, "5");
  ASSERT_TRUE(stranger.ReadUntilFinished(c)) << stranger.raw();
  ASSERT_FALSE(stranger.Messages().empty());
  EXPECT_EQ(stranger.Messages().front().type, "gap");
  EXPECT_EQ(stranger.Messages().front().id, "");

  // Streams open do not hold the stop up; they end.
  StopCleanly(*daemon, kBound);
  EXPECT_FALSE(back.ReadUntil([](const std::vector<Message>&) { return false; }));
}

// A reader that never reads is dropped once it is far behind; meanwhile
// submissions, /health and the tasks go on.
TEST_F(EventsE2E, AReaderThatNeverReadsHoldsNobodyUpAndIsDropped) {
  auto daemon = Start();
  RawStream stuck(sock);
  ASSERT_TRUE(stuck.HeadRead());
  // Tasks of a missing tool end at once; long URLs make each event large,
  // so a hundred tasks give far more than the socket and the bound hold.
  std::string list;
  for (int i = 0; i < 100; ++i) list += "https://missing.example/" + std::to_string(i) + "/" + std::string(4000, 'x') + "\n";
  WriteFile(dir / "long.txt", list);
  ASSERT_EQ(Submit(opts, {"-f", dir / "long.txt"}).status, 0);
  ASSERT_TRUE(daemon->WaitForErrLine("dropped an event stream whose reader fell behind", kBound));
  EXPECT_EQ(daemon->ErrCount("dropped an event stream"), 1u);
  auto health = Exchange(sock, Request("GET", "/health"), kBound);
  ASSERT_TRUE(health.has_value());
  EXPECT_THAT(*health, HasSubstr("\r\n\r\nok"));
  // Events go on for those who read them (once the flood has passed: a
  // reader that stops to submit would fall behind in it too).
  ASSERT_TRUE(daemon->WaitForErrLine("error processing https://missing.example/99/", kBound));
  RawStream live(sock);
  ASSERT_TRUE(live.HeadRead());
  const std::string last = "https://b.example/after";
  ASSERT_EQ(Submit(opts, {last}).status, 0);
  EXPECT_TRUE(live.ReadUntilFinished(last));
  // The stuck one was closed: reading it to its end ends.
  EXPECT_TRUE(ReadToEnd(stuck.fd(), kBound).has_value());
  StopCleanly(*daemon, kBound);
}

// watch prints each event as it comes: its JSON with --json, one line each
// without; it follows until the daemon closes and then fails with a message.
TEST_F(EventsE2E, WatchPrintsTheEventsUntilTheDaemonCloses) {
  auto daemon = Start();
  RawStream live(sock);
  ASSERT_TRUE(live.HeadRead());
  const std::string a = "https://a.example/w";
  ASSERT_EQ(Submit(opts, {a}).status, 0);
  ASSERT_TRUE(live.ReadUntilFinished(a)) << live.raw();
  const std::vector<Message> ofA = About(live.Messages(), a);
  ASSERT_EQ(ofA.size(), 3u);

  // From just before A's first event: its three from the buffer, then B's as they come.
  const std::string before = std::to_string(std::stoull(ofA[0].id) - 1);
  auto json = Watch(opts, {"--json", "--after", before});
  auto human = Watch(opts, {"--after", before});
  auto has = [](const std::string& url, const std::string& type) {
    return [=](const std::string& out) {
      return out.find(url) != std::string::npos &&
             out.find("\"type\":\"" + type + "\"") != std::string::npos;
    };
  };
  ASSERT_TRUE(json->WaitOut(has(a, "finished"), kBound)) << json->Err();
  ASSERT_TRUE(human->WaitOut([&](const std::string& out) { return out.find(" finished task=") != std::string::npos; },
                             kBound))
      << human->Err();
  const std::string b = "https://b.example/w";
  ASSERT_EQ(Submit(opts, {b}).status, 0);
  ASSERT_TRUE(json->WaitOut([&](const std::string& out) { return About(MessagesOfJsonLines(out), b).size() == 3; },
                            kBound))
      << json->Err();
  ASSERT_TRUE(human->WaitOut([&](const std::string& out) { return LinesWith(out, b).size() == 3; }, kBound));

  StopCleanly(*daemon, kBound);
  auto jsonDone = json->Wait(kBound);
  auto humanDone = human->Wait(kBound);
  ASSERT_TRUE(jsonDone.has_value());
  ASSERT_TRUE(humanDone.has_value());
  EXPECT_EQ(jsonDone->status, 1);
  EXPECT_THAT(jsonDone->err, HasSubstr("the daemon closed the event stream"));

  // --json: each line is an event's data as the stream carried it.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = jsonDone->out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(jsonDone->out.substr(at, nl - at));
  }
  ASSERT_GE(lines.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Json::parse(lines[i]), ofA[i].data) << lines[i];
  std::vector<std::string> types;
  for (const std::string& l : lines) types.push_back(Json::parse(l)["type"]);
  EXPECT_THAT(types, ElementsAre("queued", "started", "finished", "queued", "started", "finished"));

  // Without it: one line per event, with the task's id, URL and tool.
  const std::string id = ofA[0].data["task"]["id"];
  const std::vector<std::string> ofAHuman = LinesWith(humanDone->out, a);
  ASSERT_EQ(ofAHuman.size(), 3u) << humanDone->out;
  EXPECT_THAT(ofAHuman[0], ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2} queued task=" + id + " " + a +
                                                   " tool=fake"));
  EXPECT_THAT(ofAHuman[2], HasSubstr(" finished task=" + id + " " + a + " tool=fake state=done exit=0"));
  EXPECT_EQ(humanDone->status, 1);
}

// Another account is told of the tasks it submitted and of the daemon's
// own news (a reload), never of the owner's tasks.
TEST_F(EventsE2E, AnotherAccountSeesOnlyItsOwnTasksAndTheDaemonsNews) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch as another account";
  // nobody must reach the socket, the binary and the configuration.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto daemon = Start("    allow:\n        users: [nobody]\n");
  RawStream owner(sock);
  ASSERT_TRUE(owner.HeadRead());
  const std::string mine = "https://owner.example/x";
  const std::string theirs = "https://nobody.example/y";
  ASSERT_EQ(Submit(opts, {mine}).status, 0);
  auto r = Submit(nobody, {theirs});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(owner.ReadUntilFinished(mine)) << owner.raw();
  ASSERT_TRUE(owner.ReadUntilFinished(theirs)) << owner.raw();
  // The owner sees both.
  EXPECT_EQ(About(owner.Messages(), mine).size(), 3u);
  EXPECT_EQ(About(owner.Messages(), theirs).size(), 3u);

  // nobody, from before the first of them all.
  const std::string before = std::to_string(std::stoull(owner.Messages().front().id) - 1);
  auto watch = Watch(nobody, {"--json", "--after", before});
  ASSERT_TRUE(watch->WaitOut([&](const std::string& out) { return About(MessagesOfJsonLines(out), theirs).size() == 3; },
                             kBound))
      << watch->Err();
  WriteFile(dir / "config.yaml", ReadFile(dir / "config.yaml") + "# changed\n");
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(watch->WaitOut([](const std::string& out) { return out.find("\"type\":\"reload\"") != std::string::npos; },
                             kBound))
      << watch->Err() << daemon->Err();
  StopCleanly(*daemon, kBound);
  auto done = watch->Wait(kBound);
  ASSERT_TRUE(done.has_value());
  const std::vector<Message> seen = MessagesOfJsonLines(done->out);
  EXPECT_THAT(TypesOf(About(seen, theirs)), ElementsAre("queued", "started", "finished"));
  EXPECT_THAT(About(seen, mine), ::testing::IsEmpty()) << done->out;
  EXPECT_THAT(done->out, Not(HasSubstr("owner.example")));
  // The watcher and the signal may both reload; the file's last state loads.
  const std::vector<std::string> reloads = LinesWith(done->out, "\"type\":\"reload\"");
  ASSERT_FALSE(reloads.empty());
  EXPECT_EQ(Json::parse(reloads.back())["ok"], true);
}

}  // namespace
}  // namespace brimfetch::testing
