// Proxies end to end: the real wget goes through a real HTTP proxy started
// here, and a proxy's password never shows on a command line or in a log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "common/env.h"
#include "process/runner.h"
#include "support.h"

extern "C" char** environ;

namespace brimfetch::testing {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

constexpr auto kBound = std::chrono::seconds(30);

// One script, two roles. "origin DIR LOG" serves DIR and writes one line per
// request to LOG: the path and the User-Agent. "proxy LOG [USER:PASS]" is a
// forward proxy for plain HTTP that writes the requested URL and the
// Proxy-Authorization header to LOG, answers 407 when credentials are
// wanted and missing, and fetches with its own User-Agent, so the origin can
// tell a proxied request from a direct one. Each prints "port N" first.
constexpr const char* kServers = R"PY(
import base64, http.server, sys, urllib.request
role, log = sys.argv[1], sys.argv[-1] if sys.argv[1] == 'origin' else sys.argv[2]
def note(line):
    with open(log, 'a') as f:
        f.write(line + '\n')
class Origin(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=sys.argv[2], **k)
    def do_GET(self):
        note(self.path + ' ' + self.headers.get('User-Agent', ''))
        super().do_GET()
    def log_message(self, *a):
        pass
class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        auth = self.headers.get('Proxy-Authorization', '')
        note(self.path + ' auth=' + auth)
        if len(sys.argv) > 3 and auth != 'Basic ' + base64.b64encode(sys.argv[3].encode()).decode():
            self.send_response(407)
            self.send_header('Proxy-Authenticate', 'Basic realm="test"')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        req = urllib.request.Request(self.path, headers={'User-Agent': 'via-test-proxy'})
        with opener.open(req) as r:
            body = r.read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Origin if role == 'origin' else Proxy)
print('port', srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// A Python server of kServers in the background, killed at the end.
class PyServer {
 public:
  PyServer(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", "-u", script});
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string banner;
    char c;
    while (banner.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) banner += c;
    ::close(fds[0]);
    std::smatch m;
    if (std::regex_search(banner, m, std::regex("port (\\d+)"))) port_ = m[1].str();
  }
  ~PyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  if (!FileExists(path)) return lines;
  std::string text = ReadFile(path), line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  return lines;
}

// wget takes the configured proxy: the proxy sees the request, and the
// origin is reached only through it. With a password, the proxy still gets
// it (from wget's environment) while the command line never holds it.
TEST(ProxyE2E, WgetFetchesThroughTheConfiguredProxy) {
  for (const char* needed : {"wget", "python3"}) {
    if (!process::LookPath(needed, common::Env::FromProcess().Path)) GTEST_SKIP() << needed << " is not installed";
  }
  struct Case {
    std::string name;
    std::string credentials;  // empty: an open proxy
  } cases[] = {{"open proxy", ""}, {"proxy with a password", "alice:S3cretPass"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeDirs(dir / "www");
    MakeDirs(dir / "out");
    MakeDirs(dir / "home");
    WriteFile(dir / "www/clip.mp4", std::string(50000, 'c'));
    WriteFile(dir / "servers.py", kServers);
    PyServer origin(dir / "servers.py", {"origin", dir / "www", dir / "origin.log"});
    std::vector<std::string> proxyArgs = {"proxy", dir / "proxy.log"};
    if (!c.credentials.empty()) proxyArgs.push_back(c.credentials);
    PyServer proxy(dir / "servers.py", proxyArgs);
    ASSERT_FALSE(origin.port().empty());
    ASSERT_FALSE(proxy.port().empty());

    const std::string url = "http://127.0.0.1:" + origin.port() + "/clip.mp4";
    const std::string proxyURL =
        "http://" + (c.credentials.empty() ? "" : c.credentials + "@") + "127.0.0.1:" + proxy.port();
    WriteFile(dir / "config.yaml", "proxy:\n    url: \"" + proxyURL +
                                       "\"\ntools:\n    default: wget\n    map:\n        - domain: 127.0.0.1\n"
                                       "          tool: wget\n          args: \"-q\"\n");
    RunOptions opts;
    opts.env = BaseEnv(dir / "home", "/usr/local/bin");
    opts.cwd = dir.path();
    auto r = RunBrimfetch({"run", "--config", dir / "config.yaml", "-o", dir / "out", url}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("ERRO"))) << r.err;
    ASSERT_TRUE(FileExists(dir / "out/clip.mp4")) << r.err;
    EXPECT_EQ(ReadFile(dir / "out/clip.mp4").size(), 50000u);
    // Nothing else landed in the folder (the proxy's address fetched as a
    // second download, say).
    EXPECT_FALSE(FileExists(dir / "out/index.html"));

    const auto proxied = Lines(dir / "proxy.log");
    ASSERT_THAT(proxied, SizeIs(1));
    EXPECT_THAT(proxied[0], HasSubstr(url + " auth="));
    if (!c.credentials.empty()) {
      EXPECT_THAT(proxied[0], HasSubstr("auth=Basic YWxpY2U6UzNjcmV0UGFzcw=="));
    }
    const auto reached = Lines(dir / "origin.log");
    EXPECT_THAT(reached, SizeIs(1));
    EXPECT_THAT(reached, Each(AllOf(HasSubstr("/clip.mp4"), HasSubstr("via-test-proxy"))));

    // What the command would be, as --dry-run prints it.
    auto dry = RunBrimfetch({"run", "--dry-run", "--config", dir / "config.yaml", "-o", dir / "out", url}, opts);
    ASSERT_EQ(dry.status, 0) << dry.err;
    if (c.credentials.empty()) {
      EXPECT_THAT(dry.out, HasSubstr("wget -e use_proxy=on -e http_proxy=" + proxyURL + " -e https_proxy=" +
                                     proxyURL + " " + url + " -q"));
    } else {
      const std::string shown = "'http://alice:***@127.0.0.1:" + proxy.port() + "'";
      EXPECT_THAT(dry.out, HasSubstr("http_proxy=" + shown));
      EXPECT_THAT(dry.out, HasSubstr("https_proxy=" + shown));
      EXPECT_THAT(dry.out, HasSubstr(" wget -e use_proxy=on " + url + " -q"));
    }
    EXPECT_THAT(dry.out + dry.err + r.err, Not(HasSubstr("S3cretPass")));
  }
}

// A tool that writes its arguments and proxy variables to files, then
// fails: its command line, the log of the run and of the daemon, and the
// daemon's status carry no password.
TEST(ProxyE2E, ProxyPasswordsStayOutOfArgvLogsAndStatus) {
  TempDir dir;
  MakeDirs(dir / "bin");
  MakeDirs(dir / "out");
  MakeDirs(dir / "home");
  WriteFile(dir / "bin/leaky",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\n"
            "printf '%s\\n' \"$http_proxy\" \"$https_proxy\" \"$ALL_PROXY\" > env.txt\n"
            "echo \"failing on purpose\" >&2\nexit 3\n",
            0755);
  const std::string proxy = "http://alice:S3cretPass@proxy.example:3128";
  const std::string sock = dir / "d.sock";
  WriteFile(dir / "config.yaml", "proxy:\n    url: " + proxy + "\nsocket:\n    path: " + sock +
                                     "\ntools:\n    default: leaky\n");
  RunOptions opts;
  opts.env = BaseEnv(dir / "home", dir / "bin");
  opts.cwd = dir.path();

  auto r = RunBrimfetch({"run", "--config", dir / "config.yaml", "-o", dir / "out", "https://v.example/1"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Lines(dir / "out/args.txt"), ElementsAre("https://v.example/1"));
  EXPECT_THAT(Lines(dir / "out/env.txt"), ElementsAre(proxy, proxy, proxy));
  EXPECT_THAT(r.err, HasSubstr("failing on purpose"));
  EXPECT_THAT(r.err, Not(HasSubstr("S3cretPass")));

  // The daemon's submissions land in its default folder, ./output.
  MakeDirs(dir / "output");
  BackgroundRun daemon({"daemon", "--config", dir / "config.yaml"}, [&] {
    RunOptions d = opts;
    d.cwd = dir.path();
    return d;
  }());
  ASSERT_TRUE(daemon.WaitForErrLine("listening on unix socket", kBound)) << daemon.Err();
  auto sub = RunBrimfetch({"submit", "--config", dir / "config.yaml", "https://v.example/2"}, opts);
  EXPECT_EQ(sub.status, 0) << sub.err;
  ASSERT_TRUE(daemon.WaitForErrLine("failing on purpose", kBound)) << daemon.Err();
  auto status = RunBrimfetch({"status", "--config", dir / "config.yaml", "--json"}, opts);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("v.example/2"));
  StopCleanly(daemon, kBound);
  EXPECT_THAT(Lines(dir / "output/args.txt"), ElementsAre("https://v.example/2"));
  EXPECT_THAT(Lines(dir / "output/env.txt"), ElementsAre(proxy, proxy, proxy));
  EXPECT_THAT(daemon.Err() + status.out, Not(HasSubstr("S3cretPass")));
}

}  // namespace
}  // namespace brimfetch::testing
