// What a daemon lets an account other than its own do, asked as the account
// "nobody" (through setpriv, or a child that takes its uid; these need
// root): how much it may submit and have waiting, what its choice of tool
// keeps, and what /metrics tells it. Also how the owner's long lists go in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kBound = std::chrono::seconds(30);
constexpr uid_t kNobody = 65534;

// One raw exchange on `sock` made by a child running as `uid`, so the
// daemon sees that account as its peer. nullopt when it failed.
std::optional<std::string> ExchangeAs(uid_t uid, const std::string& sock, const std::string& request) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    std::optional<std::string> raw = Exchange(sock, request, kBound);
    if (!raw) _exit(3);
    size_t done = 0;
    while (done < raw->size()) {
      const ssize_t n = ::write(fds[1], raw->data() + done, raw->size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::optional<std::string> out = ReadToEnd(fds[0], kBound);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string Lines(const std::string& prefix, int from, int n) {
  std::string text;
  for (int i = from; i < from + n; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

class OtherAccounts : public ::testing::Test {
 protected:
  OtherAccounts() : tools(dir.path()) {
    tools.Add("fake");
    tools.Add("other");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    MakeDirs(dir / "started");
    // Holds until the test releases it.
    WriteFile(tools.bin() + "/gate",
              "#!/bin/sh\n: > '" + (dir / "started") + "/'$$\n"
              "while [ ! -e '" + (dir / "release") + "' ]; do sleep 0.02; done\n",
              0755);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
    nobody = opts;
    nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another account";
    // nobody must reach the socket, the binary and the lists.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  // `body`: the configuration without its socket section; `socketExtra`:
  // lines under socket: besides the path and an allow list naming nobody.
  std::unique_ptr<BackgroundRun> Start(const std::string& body, const std::string& socketExtra = "") {
    WriteFile(dir / "config.yaml", body + "socket:\n    path: " + sock + "\n    allow:\n        users: [nobody]\n" +
                                       socketExtra);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  RunResult Submit(const RunOptions& as, std::vector<std::string> args) {
    args.insert(args.begin(), {"submit", "--config", dir / "config.yaml"});
    return RunBrimfetch(args, as);
  }

  // A list readable by nobody.
  std::string List(const std::string& name, const std::string& text) {
    WriteFile(dir / name, text, 0644);
    return dir / name;
  }

  bool WaitStarted(size_t n) {
    return WaitInDir(dir / "started", [&] {
      auto it = std::filesystem::directory_iterator(dir / "started");
      return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator())) >= n;
    }, kBound);
  }

  // The recorded calls with an argument (the URL) that starts with `prefix`.
  std::vector<Call> CallsFor(const std::string& prefix) const {
    std::vector<Call> out;
    for (const Call& c : tools.Calls()) {
      if (std::any_of(c.args.begin(), c.args.end(), [&](const std::string& a) { return a.starts_with(prefix); })) {
        out.push_back(c);
      }
    }
    return out;
  }

  bool WaitCalls(const std::string& prefix, size_t n) {
    return WaitInDir(tools.calls_dir(), [&] { return CallsFor(prefix).size() >= n; }, kBound);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts, nobody;
  const std::string sock = dir / "d.sock";
};

// A request over socket.max_urls is refused whole; an account's waiting
// tasks are bounded by socket.max_queued and count down as they start; and
// while the pool's queue is full another account is answered at once with
// 503 instead of holding a handler thread. The owner is bounded by none.
TEST_F(OtherAccounts, RequestsAreBoundedAndAFullQueueIsAnsweredAtOnce) {
  auto daemon = Start("worker:\n    num: 1\n"
                      "tools:\n    default: fake\n    map:\n"
                      "        - domain: gate.example\n          tool: gate\n"
                      "        - domain: fill.example\n          tool: not-installed\n",
                      "    max_urls: 3\n    max_queued: 4\n");
  const std::string fourURLs = List("four.txt", Lines("https://n.example/big-", 0, 4));

  struct Step {
    std::string name;
    std::vector<std::string> args;
    std::string out;  // empty: refused with `err`
    std::string err;
  };
  const std::string tooMany = "daemon returned 429 Too Many Requests: too many urls: uid 65534 may submit at most 3 "
                              "per request (socket.max_urls)";
  const std::string overShare = "daemon returned 429 Too Many Requests: too many tasks waiting for uid 65534: ";
  // The owner's gate holds the only worker, so nobody's tasks wait.
  ASSERT_EQ(Submit(opts, {"https://gate.example/hold"}).status, 0);
  ASSERT_TRUE(WaitStarted(1)) << daemon->Err();
  const Step steps[] = {
      {"a file over the bound", {"-f", fourURLs}, "", tooMany},
      {"the url counts with the file", {"-f", List("three.txt", Lines("https://n.example/big-", 0, 3)), "https://n.example/x"}, "", tooMany},
      {"three waiting", {"-f", List("w.txt", Lines("https://n.example/w-", 0, 3))}, "queued 3 url(s)\n", ""},
      {"two more would be five", {"-f", List("two.txt", Lines("https://n.example/two-", 0, 2))}, "", overShare + "3 are waiting and at most 4 may be"},
      {"one more is four", {"https://n.example/w-3"}, "queued 1 url(s)\n", ""},
      {"none left", {"https://n.example/w-4"}, "", overShare + "4 are waiting"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = Submit(nobody, s.args);
    if (s.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, s.out);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_THAT(r.err, HasSubstr(s.err));
    }
  }
  // The owner's own file is not bounded.
  auto own = Submit(opts, {"-f", fourURLs});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "queued 4 url(s)\n");

  // Once they have run, nobody has nothing waiting again.
  WriteFile(dir / "release", "");
  ASSERT_TRUE(WaitCalls("https://n.example/w-", 4)) << daemon->Err();
  ASSERT_TRUE(WaitCalls("https://n.example/big-", 4)) << daemon->Err();
  auto again = Submit(nobody, {"-f", List("again.txt", Lines("https://n.example/again-", 0, 3))});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "queued 3 url(s)\n");
  ASSERT_TRUE(WaitCalls("https://n.example/again-", 3)) << daemon->Err();

  // The worker held again and the pool's queue filled by the owner: nobody
  // is told so at once, the owner's next request would wait.
  ASSERT_EQ(::unlink((dir / "release").c_str()), 0);
  ASSERT_EQ(Submit(opts, {"https://gate.example/hold-2"}).status, 0);
  ASSERT_TRUE(WaitStarted(2)) << daemon->Err();
  auto fill = Submit(opts, {"-f", List("fill.txt", Lines("https://fill.example/", 0, 1000))});
  ASSERT_EQ(fill.status, 0) << fill.err;
  ASSERT_EQ(fill.out, "queued 1000 url(s)\n");
  auto full = Submit(nobody, {"https://n.example/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_THAT(full.err, HasSubstr("daemon returned 503 Service Unavailable: the queue is full; try again later"));
  WriteFile(dir / "release", "");
  StopCleanly(*daemon, kBound);

  EXPECT_THAT(daemon->Err(), HasSubstr("WARN refused submission uid=65534 reason=\"too many urls\""));
  EXPECT_THAT(daemon->Err(), HasSubstr("WARN refused submission uid=65534 reason=\"too many tasks waiting"));
  // Nothing of a refused request ran.
  EXPECT_TRUE(CallsFor("https://n.example/two-").empty());
  EXPECT_TRUE(CallsFor("https://n.example/x").empty());
  EXPECT_TRUE(CallsFor("https://n.example/full").empty());
  EXPECT_EQ(CallsFor("https://n.example/big-").size(), 4u);  // the owner's four only
}

// Naming the tool the domain map gives a URL keeps the mapping's arguments
// and proxy for another account; the owner's named tool still takes none,
// and another named tool takes nothing of the mapping.
TEST_F(OtherAccounts, ANamedToolKeepsTheMappingForAnotherAccount) {
  auto daemon = Start("tools:\n    default: other\n    map:\n"
                      "        - domain: m.example\n          tool: fake\n"
                      "          args: --owner-choice\n          proxy: http://127.0.0.1:9/\n");
  struct Row {
    std::string url;
    bool asNobody;
    std::string tool;  // named; empty: none
    std::string ran;
    bool mapping;  // the mapping's arguments and proxy
  } rows[] = {
      {"https://m.example/nobody-named", true, "fake", "fake", true},
      {"https://m.example/nobody-unnamed", true, "", "fake", true},
      {"https://m.example/nobody-other", true, "other", "other", false},
      {"https://m.example/owner-named", false, "fake", "fake", false},
  };
  for (const Row& r : rows) {
    std::vector<std::string> args = {r.url};
    if (!r.tool.empty()) args = {"--tool", r.tool, r.url};
    auto res = Submit(r.asNobody ? nobody : opts, args);
    EXPECT_EQ(res.status, 0) << r.url << ": " << res.err;
  }
  ASSERT_TRUE(WaitCalls("https://m.example/", std::size(rows))) << daemon->Err();
  StopCleanly(*daemon, kBound);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    std::vector<Call> calls = CallsFor(r.url);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, r.ran);
    if (r.mapping) {
      EXPECT_THAT(calls[0].args, Contains("--owner-choice"));
      EXPECT_THAT(calls[0].args, Contains("http://127.0.0.1:9/"));
    } else {
      EXPECT_THAT(calls[0].args, Not(Contains("--owner-choice")));
      EXPECT_THAT(calls[0].args, Not(Contains("http://127.0.0.1:9/")));
    }
  }
}

// /metrics tells another account the counts the restricted /status shows
// and no more; /status no longer gives it the configuration's digest.
TEST_F(OtherAccounts, MetricsAndStatusTellAnotherAccountCountsOnly) {
  auto daemon = Start("tools:\n    default: fake\n");
  ASSERT_EQ(Submit(opts, {"https://o.example/1"}).status, 0);
  ASSERT_TRUE(WaitCalls("https://o.example/1", 1)) << daemon->Err();
  ASSERT_TRUE(daemon->WaitForErrLine("Finished https://o.example/1", kBound)) << daemon->Err();

  const std::string request = Request("GET", "/metrics");
  auto own = Exchange(sock, request, kBound);
  auto theirs = ExchangeAs(kNobody, sock, request);
  ASSERT_TRUE(own && theirs);
  auto ownAnswer = ParseAnswer(*own);
  auto theirAnswer = ParseAnswer(*theirs);
  ASSERT_TRUE(ownAnswer && theirAnswer);
  EXPECT_EQ(theirAnswer->statusLine, "HTTP/1.1 200 OK");
  for (const std::string shared : {"\nbrimfetch_tasks_running 0\n", "\nbrimfetch_tasks_queued 0\n",
                                   "\nbrimfetch_start_time_seconds "}) {
    EXPECT_THAT("\n" + ownAnswer->body, HasSubstr(shared));
    EXPECT_THAT("\n" + theirAnswer->body, HasSubstr(shared));
  }
  for (const std::string ownersOnly : {"brimfetch_tasks_finished_total{", "brimfetch_tasks_started_total{",
                                       "brimfetch_submissions_total{", "brimfetch_task_duration_seconds"}) {
    EXPECT_THAT(ownAnswer->body, HasSubstr(ownersOnly));
    EXPECT_THAT(theirAnswer->body, Not(HasSubstr(ownersOnly)));
  }

  auto status = RunBrimfetch({"status", "--json", "--config", dir / "config.yaml"}, nobody);
  ASSERT_EQ(status.status, 0) << status.err;
  const auto doc = nlohmann::json::parse(status.out);
  EXPECT_EQ(doc["restricted"], true);
  EXPECT_TRUE(doc["config"].contains("loaded"));
  EXPECT_THAT(status.out, Not(HasSubstr("digest")));
  auto ownStatus = RunBrimfetch({"status", "--json", "--config", dir / "config.yaml"}, opts);
  ASSERT_EQ(ownStatus.status, 0) << ownStatus.err;
  EXPECT_EQ(nlohmann::json::parse(ownStatus.out)["config"]["digest"].get<std::string>().size(), 64u);
  StopCleanly(*daemon, kBound);
}

// The owner's file goes to the queue in pieces: every line of a list longer
// than one piece is queued, the URL beside it first; a list over the reading
// bounds is still refused whole, with nothing of it queued.
TEST_F(OtherAccounts, TheOwnersLongListsAreQueuedWholeOrNotAtAll) {
  // A tool that is not installed ends each task at once, without a child;
  // one worker runs the tasks, and logs them, in the order they were queued.
  auto daemon = Start("worker:\n    num: 1\ntools:\n    default: not-installed\n");
  const int n = 10000;
  // Straight to the socket: the owner's request is answered once all but a
  // pool's queue of it has run, which a sanitizer build may take longer
  // than the submit command waits for.
  const std::string body = "{\"file\":\"" + List("long.txt", Lines("https://l.example/", 0, n)) +
                           "\",\"url\":\"https://l.example/first\"}";
  auto raw = Exchange(sock, Request("POST", "/submit", body), std::chrono::minutes(5));
  ASSERT_TRUE(raw.has_value()) << daemon->Err().substr(0, 2000);
  auto answer = ParseAnswer(*raw);
  ASSERT_TRUE(answer.has_value()) << *raw;
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->body, "{\"queued\":" + std::to_string(n + 1) + "}\n");
  ASSERT_TRUE(daemon->WaitErr("error processing https://l.example/", n + 1, kBound)) << daemon->Err().substr(0, 2000);
  EXPECT_LT(daemon->Err().find("https://l.example/first"), daemon->Err().find("https://l.example/0"));

  std::string huge;
  huge.reserve(22 * 1000001);
  for (int i = 0; i <= 1000000; ++i) huge += "https://h.example/" + std::to_string(i % 10) + "\n";
  auto over = Submit(opts, {"-f", List("huge.txt", huge)});
  EXPECT_EQ(over.status, 1);
  EXPECT_THAT(over.err, HasSubstr("daemon returned 400 Bad Request: cannot read file: read " + (dir / "huge.txt") +
                                  ": line 1000001: more than 1000000 URLs; stopped reading"));
  StopCleanly(*daemon, kBound);
  EXPECT_THAT(daemon->Err(), Not(HasSubstr("https://h.example/")));
}

}  // namespace
}  // namespace brimfetch::testing
