// The submission server end to end: the real daemon in the background with
// fake tools, spoken to over its socket with exact request bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::chrono::milliseconds kBound = 30s;

// Leaves a socket file behind, as a killed daemon does.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

class ServerE2E : public ::testing::Test {
 protected:
  ServerE2E() : tools(dir.path()), sock(dir / "run/d.sock") {
    tools.Add("fake");
    tools.Add("other");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  std::string Config(const std::string& tool = "fake") const {
    return "worker:\n    num: 1\ntools:\n    default: " + tool + "\nsocket:\n    path: " + sock + "\n";
  }

  // A daemon that has started listening.
  std::unique_ptr<BackgroundRun> Start(const std::string& yaml, const std::string& name = "config.yaml") {
    WriteFile(dir / name, yaml);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / name}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  std::optional<Answer> Ask(const std::string& request) const {
    auto raw = Exchange(sock, request, kBound);
    return raw ? ParseAnswer(*raw) : std::nullopt;
  }

  std::optional<Answer> Submit(const std::string& json) const { return Ask(Request("POST", "/submit", json)); }

  static void Stop(BackgroundRun& d) { StopCleanly(d, kBound); }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock;
};

TEST_F(ServerE2E, AnswersEachRouteWithItsStatusBodyAndHeaders) {
  WriteFile(dir / "long.txt", "https://a.example/1\n" + std::string(70000, 'x') + "\n");
  auto daemon = Start(Config());
  const std::string kText = "text/plain; charset=utf-8";
  struct Row {
    std::string request;
    std::string status;
    std::string body;  // a prefix when `prefix` is set
    std::string type;  // empty: no Content-Type
    bool prefix = false;
  } rows[] = {
      {Request("GET", "/health"), "200 OK", "ok", kText},
      {Request("POST", "/health", "{\"url\":1}"), "200 OK", "ok", kText},
      {Request("HEAD", "/health"), "200 OK", "", kText},
      {Request("GET", "/health?probe=1"), "200 OK", "ok", kText},
      {Request("GET", "/submit"), "405 Method Not Allowed", "", ""},
      {Request("post", "/submit", "{\"url\":\"https://a.example/x\"}"), "405 Method Not Allowed", "", ""},
      {Request("POST", "/submit/", "{}"), "404 Not Found", "404 page not found\n", kText},
      {Request("GET", "/"), "404 Not Found", "404 page not found\n", kText},
      {Request("POST", "/submit"), "400 Bad Request", "invalid request body: EOF\n", kText},
      {Request("POST", "/submit", "{\"url\":7}"), "400 Bad Request", "invalid request body: ", kText, true},
      {Request("POST", "/submit", "{\"url\":"), "400 Bad Request", "invalid request body: ", kText, true},
      {Request("POST", "/submit", "[\"https://a.example/x\"]"), "400 Bad Request", "invalid request body: ", kText,
       true},
      {Request("POST", "/submit", "{}"), "400 Bad Request", "no urls provided\n", kText},
      {Request("POST", "/submit", "null"), "400 Bad Request", "no urls provided\n", kText},
      {Request("POST", "/submit", "{\"link\":\"https://a.example/x\",\"url\":null}"), "400 Bad Request",
       "no urls provided\n", kText},
      {Request("POST", "/submit", "{\"file\":\"" + (dir / "missing.txt") + "\"}"), "400 Bad Request",
       "cannot open file: open " + (dir / "missing.txt") + ": no such file or directory\n", kText},
      {Request("POST", "/submit", "{\"file\":\"" + (dir / "long.txt") + "\"}"), "400 Bad Request",
       "cannot read file: token too long\n", kText},
      {Request("POST", "/submit", "{\"file\":\"/dev/zero\"}"), "400 Bad Request",
       "cannot open file: open /dev/zero: not a regular file\n", kText},
      {Request("POST", "/submit", "{\"url\":\"" + std::string(1 << 20, 'a') + "\"}"), "413 Payload Too Large",
       "request body too large: the limit is 1048576 bytes\n", kText},
      {Request("POST", "/submit", "{\"URL\":\"https://a.example/caps\"}"), "200 OK", "{\"queued\":1}\n",
       "application/json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 120));
    auto a = Ask(row.request);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->statusLine, "HTTP/1.1 " + row.status);
    if (row.prefix) {
      EXPECT_THAT(a->body, StartsWith(row.body));
    } else {
      EXPECT_EQ(a->body, row.body);
    }
    EXPECT_EQ(a->headers.count("content-type") ? a->headers["content-type"] : "", row.type);
    const bool textError = row.type == kText && row.status.rfind("200", 0) != 0;
    EXPECT_EQ(a->headers.count("x-content-type-options") ? a->headers["x-content-type-options"] : "",
              textError ? "nosniff" : "");
    if (row.request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(a->headers["content-length"], "2");
    }
  }
  // Only the one good submission reached the tool.
  Stop(*daemon);
  ASSERT_EQ(tools.Calls().size(), 1u);
  EXPECT_EQ(tools.Calls()[0].args.back(), "https://a.example/caps");
}

TEST_F(ServerE2E, QueuesTheUrlThenTheFileLinesWithTheRequestedTool) {
  // Relative to the daemon's working folder; CRLF ends, blank lines, an invalid URL.
  WriteFile(dir / "list.txt", "https://f.example/1\r\n\r\n   \r\nnot a url\r\nhttps://f.example/2");
  auto daemon = Start(Config());
  auto a = Submit("{\"url\":\"https://u.example/first\",\"file\":\"list.txt\"}");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "{\"queued\":3}\n");
  a = Submit("{\"Tool\":\"other\",\"url\":\" https://u.example/blank\",\"FILE\":null,\"url\":\"https://u.example/t\"}");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "{\"queued\":1}\n");
  a = Submit("{\"url\":\" https://u.example/untrimmed\"}");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "{\"queued\":0}\n");
  Stop(*daemon);

  std::vector<std::string> urls, toolsUsed;
  for (const Call& c : tools.Calls()) {
    urls.push_back(c.args.back());
    toolsUsed.push_back(c.tool);
    EXPECT_EQ(c.cwd, dir / "output");
  }
  EXPECT_THAT(urls, ::testing::ElementsAre("https://u.example/first", "https://f.example/1", "https://f.example/2",
                                           "https://u.example/t"));
  EXPECT_THAT(toolsUsed, ::testing::ElementsAre("fake", "fake", "fake", "other"));
  EXPECT_THAT(daemon->Err(), HasSubstr("ERRO invalid URL provided: not a url"));
  EXPECT_THAT(daemon->Err(), HasSubstr("ERRO invalid URL provided:  https://u.example/untrimmed"));
}

TEST_F(ServerE2E, SocketIsCreatedOpenToAllReplacedWhenStaleAndRemovedAtStop) {
  // The folder does not exist yet: it is created.
  auto first = Start(Config());
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(kBound).has_value());

  // A killed daemon's socket is stale: the next one replaces it.
  ASSERT_TRUE(FileExists(sock));
  auto second = Start(Config());
  auto a = Ask(Request("GET", "/health"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "ok");
  Stop(*second);
  EXPECT_FALSE(FileExists(sock));
  EXPECT_THAT(second->Err(), HasSubstr("INFO daemon stopped"));
}

TEST_F(ServerE2E, LeavesAFileThatIsNotASocketAndRefusesToStart) {
  MakeDirs(dir / "run");
  WriteFile(sock, "the user's notes\n");
  WriteFile(dir / "config.yaml", Config());
  auto r = RunBrimfetch({"daemon", "--config", dir / "config.yaml"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("FATA listen unix " + sock + ": the path exists and is not a socket"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("daemon stopped")));
  EXPECT_EQ(ReadFile(sock), "the user's notes\n");
}

TEST_F(ServerE2E, SecondDaemonTakesThePathOverAndTheFirstLeavesItsSocket) {
  MakeDirs(dir / "run");
  LeaveStaleSocket(dir / "run/other.sock");
  auto first = Start(Config());
  // Each daemon keeps its own journal: a shared one is refused.
  auto second = Start(Config() + "state:\n    dir: " + (dir / "state2") + "\n", "second.yaml");
  Stop(*first);
  // The path now holds the second daemon's socket, which must survive.
  auto a = Ask(Request("GET", "/health"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "ok");
  Stop(*second);
  EXPECT_FALSE(FileExists(sock));
  EXPECT_TRUE(FileExists(dir / "run/other.sock"));
}

// Taking over a live daemon's socket is said; replacing a dead one's is not.
TEST_F(ServerE2E, TakingOverALiveDaemonsSocketIsLogged) {
  MakeDirs(dir / "run");
  const std::string warning = "WARN taking over socket " + sock + " from a running daemon";
  LeaveStaleSocket(sock);
  auto first = Start(Config());
  EXPECT_THAT(first->Err(), ::testing::Not(HasSubstr("taking over socket")));
  auto second = Start(Config() + "state:\n    dir: " + (dir / "state2") + "\n", "second.yaml");
  EXPECT_THAT(second->Err(), HasSubstr(warning));
  EXPECT_THAT(first->Err(), ::testing::Not(HasSubstr("taking over socket")));
  Stop(*second);
  Stop(*first);
}

TEST_F(ServerE2E, RefusesForeignToolsAndFilesButServesForeignUrls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  // The account "nobody" must reach the socket, the binary and the lists.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  WriteFile(dir / "public.txt", "https://p.example/1\n", 0644);
  WriteFile(dir / "secret.txt", "https://s.example/1\n", 0600);
  // A user's daemon serves another account only when its allow list names it.
  auto daemon = Start(Config() + "    allow:\n        users: [nobody]\n");
  RunOptions nobody = opts;
  nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {{"https://n.example/1"}, 0, "queued 1 url(s)\n", ""},
      {{"-t", "fake", "https://n.example/2"}, 0, "queued 1 url(s)\n", ""},
      {{"-f", dir / "public.txt"}, 0, "queued 1 url(s)\n", ""},
      {{"-t", "/bin/sh", "https://n.example/3"}, 1, "",
       "FATA daemon returned 403 Forbidden: forbidden: tool \"/bin/sh\" is not named by the daemon's configuration"},
      {{"-f", dir / "secret.txt"}, 1, "",
       "FATA daemon returned 403 Forbidden: forbidden: file \"" + (dir / "secret.txt") +
           "\" is not readable by uid 65534"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"submit", "--config", dir / "config.yaml", "--socket", sock};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = RunBrimfetch(args, nobody);
    SCOPED_TRACE(row.args.back());
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    if (!row.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(row.err));
    }
  }
  Stop(*daemon);
  std::vector<std::string> urls;
  for (const Call& c : tools.Calls()) urls.push_back(c.args.back());
  EXPECT_THAT(urls, ::testing::UnorderedElementsAre("https://n.example/1", "https://n.example/2", "https://p.example/1"));
  EXPECT_THAT(daemon->Err(), HasSubstr("WARN refused submission uid=65534"));
}

TEST_F(ServerE2E, IdleConnectionsCostNoThreadsAndAreClosedWithoutAHead) {
  auto daemon = Start(Config());
  // The watcher starts last: count once the daemon has started everything.
  ASSERT_TRUE(daemon->WaitForErrLine("watching config directory", kBound)) << daemon->Err();
  const int threadsBefore = ThreadsOf(daemon->pid());
  std::vector<int> idle;
  for (int i = 0; i < 3000; ++i) {
    int fd = ConnectUnix(sock);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // A client that sends half a head is no better.
  (void)!::write(idle[0], "GET /health HTTP/1.1\r\n", 22);
  auto a = Ask(Request("GET", "/health"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "ok");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes start threads of their own at any time.
  EXPECT_EQ(ThreadsOf(daemon->pid()), threadsBefore);
#else
  (void)threadsBefore;
#endif

  // Without a complete head the server closes them (after 10 seconds).
  for (int fd : {idle[0], idle[1], idle.back()}) {
    auto rest = ReadToEnd(fd, kBound);
    ASSERT_TRUE(rest.has_value()) << "connection not closed";
    EXPECT_EQ(*rest, "");
  }
  for (int fd : idle) ::close(fd);
  Stop(*daemon);
}

// A tool that blocks while the FIFO named by $GATE exists, until the test
// opens it; afterwards every call returns at once.
void AddGateTool(const std::string& bin) {
  WriteFile(bin + "/gate", "#!/bin/sh\nif [ -p \"$GATE\" ]; then read _ < \"$GATE\"; fi\nexit 0\n", 0755);
}

TEST_F(ServerE2E, HealthAnswersWhileHandlersBlockAndDroppedTasksAreNotCounted) {
  AddGateTool(tools.bin());
  ASSERT_EQ(::mkfifo((dir / "gate").c_str(), 0600), 0);
  opts.env["GATE"] = dir / "gate";
  std::string big, two = "https://b.example/1\nhttps://b.example/2\n";
  for (int i = 0; i < 1000; ++i) big += "https://q.example/" + std::to_string(i) + "\n";
  WriteFile(dir / "big.txt", big);
  WriteFile(dir / "two.txt", two);
  // Memory only: with a journal the refused URLs would stay in it instead.
  auto daemon = Start(Config("gate") + "journal: off\n");

  // The worker blocks on the first URL; the other 999 wait in the queue.
  auto a = Submit("{\"file\":\"big.txt\"}");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "{\"queued\":1000}\n");
  // One URL still fits; the rest block every handler and then some.
  std::vector<int> blocked;
  for (int i = 0; i < 6; ++i) {
    int fd = ConnectUnix(sock);
    ASSERT_GE(fd, 0);
    std::string req = Request("POST", "/submit", "{\"file\":\"two.txt\"}");
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    blocked.push_back(fd);
  }
  a = Ask(Request("GET", "/health"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "ok");
  for (int fd : blocked) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a blocked submission was answered";
  }

  // At the stop the queue closes: the blocked URLs are dropped, and the
  // answers count only the one URL that entered the queue.
  daemon->Signal(SIGTERM);
  int queued = 0;
  for (int fd : blocked) {
    auto raw = ReadToEnd(fd, kBound);
    ::close(fd);
    ASSERT_TRUE(raw.has_value());
    auto answer = ParseAnswer(*raw);
    ASSERT_TRUE(answer.has_value()) << *raw;
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    queued += std::stoi(answer->body.substr(answer->body.find(':') + 1));
  }
  EXPECT_EQ(queued, 1);
  // The answers may come before the warning is read from the daemon's output.
  EXPECT_TRUE(daemon->WaitErr("WARN dropped task during shutdown", 1, kBound)) << daemon->Err();
  // Let the tool go: the queued downloads run and the daemon ends.
  int gate = ::open((dir / "gate").c_str(), O_RDWR);
  ::unlink((dir / "gate").c_str());
  ::close(gate);
  // A thousand tool starts: generous, for a loaded machine.
  auto r = daemon->Wait(300s);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 0);
  EXPECT_THAT(r->err, HasSubstr("INFO daemon stopped"));
}

}  // namespace
}  // namespace brimfetch::testing
