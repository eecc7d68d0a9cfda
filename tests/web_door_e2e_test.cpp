// The network listener end to end: the real daemon on 127.0.0.1 (a port the
// kernel picks), spoken to with exact request bytes over TCP, and over TLS
// with a certificate the test makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kBound = 30s;

// Returns a connected socket that the caller must close, or -1. Close-on-exec keeps it out of the
// programs the tests start, which could otherwise hold the connection open.
int ConnectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The tests fill this with designated initializers, which must follow the order of the members, so
// moving a member breaks those calls.
struct Req {
  std::string method = "GET";
  std::string target = "/v1/tasks";
  std::string body = {};
  std::vector<std::string> headers = {};  // "Name: value"
  std::string host = {};                  // empty: the listener's own address
};

class WebDoorE2E : public ::testing::Test {
 protected:
  WebDoorE2E() : tools(dir.path()) {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  // `http` is the indented content of the http block, which is why that block comes last. The map
  // makes `other` a configured tool although it is not the default, and a later test relies on
  // this.
  std::string Config(const std::string& http) const {
    return "worker:\n    num: 1\ntools:\n    default: fake\n    map:\n        - domain: other.example\n"
           "          tool: other\nsocket:\n    path: " + sock + "\nstate:\n    dir: " + (dir / "state") +
           "\nhttp:\n" + http;
  }

  // A daemon listening on 127.0.0.1, its port and token known.
  std::unique_ptr<BackgroundRun> Start(const std::string& http = "    listen: \"127.0.0.1:0\"\n") {
    WriteFile(dir / "config.yaml", Config(http));
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    // Port 0 lets the kernel choose, so the test learns the real port from this log line, and
    // concurrent runs do not collide.
    EXPECT_TRUE(d->WaitForErrLine("listening on http", kBound)) << d->Err();
    std::smatch m;
    const std::string err = d->Err();
    if (std::regex_search(err, m, std::regex("listening on https?://127\\.0\\.0\\.1:([0-9]+)"))) {
      port = std::stoi(m[1]);
    }
    token = Token();
    return d;
  }

  // Gets the token through the command line, as a user would, and keeps the first line of output.
  // With `rotate` the command replaces the token, and the caller must store the result for Bearer
  // to use it.
  std::string Token(bool rotate = false) {
    std::vector<std::string> args = {"token", "--config", dir / "config.yaml"};
    if (rotate) args.push_back("--rotate");
    RunResult r = RunBrimfetch(args, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string Own() const { return "127.0.0.1:" + std::to_string(port); }

  // Gives nullopt when connecting, writing or reading fails, or when the bytes are not an HTTP
  // answer. Tests therefore check for a value before looking at the status.
  std::optional<Answer> Ask(const Req& r) const {
    // `Connection: close` makes the server end the connection after its answer; ReadToEnd depends
    // on that and would otherwise wait until the bound.
    std::string raw = r.method + " " + r.target + " HTTP/1.1\r\nHost: " + (r.host.empty() ? Own() : r.host) +
                      "\r\nConnection: close\r\n";
    for (const std::string& h : r.headers) raw += h + "\r\n";
    // A POST states its length even when it is empty, as for /logout, so the server knows that no
    // body follows.
    if (!r.body.empty() || r.method == "POST") raw += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    raw += "\r\n" + r.body;
    const int fd = ConnectTcp(port);
    if (fd < 0) return std::nullopt;
    if (::write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) {
      ::close(fd);
      return std::nullopt;
    }
    std::optional<std::string> got = ReadToEnd(fd, kBound);
    ::close(fd);
    return got ? ParseAnswer(*got) : std::nullopt;
  }

  // Built from the current token on each call, so after a rotation it carries the new one.
  std::string Bearer() const { return "Authorization: Bearer " + token; }

  // Every answer of the listener: no CORS header of any kind.
  static void ExpectNoCors(const Answer& a) {
    // The prefix is in lower case because the parsed header names are, as the other lookups in
    // these tests show.
    for (const auto& [name, value] : a.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }

  // Has to come before `tools` and `sock`, which are built from its path.
  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock = dir / "d.sock";
  int port = 0;
  std::string token;
};

// Who gets in: the token as a bearer, or a session opened with it; a wrong
// one is logged with its address; a foreign Host is refused whatever it
// carries; what only the Unix socket serves is not found here.
TEST_F(WebDoorE2E, TheTokenOrASessionLetsInAndNothingElse) {
  auto daemon = Start();
  // A port of 0 means the log line was not understood, and every request below would then fail for
  // a reason that has nothing to do with access.
  ASSERT_GT(port, 0);
  ASSERT_EQ(token.size(), 43u);

  struct Case {
    const char* what;
    Req req;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {.headers = {"Authorization: Bearer nope"}}, 401},
      {"not a bearer", {.headers = {"Authorization: Basic " + token}}, 401},
      {"the token", {.headers = {Bearer()}}, 200},
      {"foreign host", {.headers = {Bearer()}, .host = "evil.example:" + std::to_string(port)}, 421},
      {"localhost", {.headers = {Bearer()}, .host = "localhost:" + std::to_string(port)}, 200},
      {"submit stays on the socket", {.method = "POST", .target = "/submit", .body = "{}", .headers = {Bearer()}}, 404},
      {"status stays on the socket", {.target = "/status", .headers = {Bearer()}}, 404},
      {"status under /v1", {.target = "/v1/status", .headers = {Bearer()}}, 200},
      {"page without a session", {.target = "/"}, 303},
      {"login form", {.target = "/login"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Answer> a = Ask(c.req);
    ASSERT_TRUE(a.has_value());
    EXPECT_THAT(a->statusLine, HasSubstr(std::to_string(c.status))) << a->body;
    ExpectNoCors(*a);
    // Checked for each row, so the refusals and the redirect must carry the header too, not just
    // the pages.
    EXPECT_EQ(a->headers["x-frame-options"], "DENY");
  }
  EXPECT_TRUE(daemon->WaitForErrLine("WARN refused a wrong network token peer=127.0.0.1", kBound)) << daemon->Err();
  EXPECT_THAT(daemon->Err(), Not(HasSubstr(token))) << "the token is never logged";
  StopCleanly(*daemon, kBound);
}

// The browser's way in: a login sets an HttpOnly, SameSite=Strict cookie;
// a change of state needs the session's CSRF token and the page's Origin;
// logging out, or rotating the token, ends the session.
TEST_F(WebDoorE2E, SessionsNeedTheirCsrfTokenAndTheirOwnOrigin) {
  auto daemon = Start();
  std::optional<Answer> bad = Ask({.method = "POST", .target = "/login", .body = "token=wrong&next=%2F"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_THAT(bad->statusLine, HasSubstr("401"));
  // Uses count because operator[] would add the missing header to the map.
  EXPECT_EQ(bad->headers.count("set-cookie"), 0u);

  std::optional<Answer> in =
      Ask({.method = "POST", .target = "/login", .body = "token=" + token + "&next=%2F%3Furl%3Dhttps%3A%2F%2Fa.example"});
  ASSERT_TRUE(in.has_value());
  EXPECT_THAT(in->statusLine, HasSubstr("303"));
  EXPECT_EQ(in->headers["location"], "/?url=https://a.example");
  const std::string setCookie = in->headers["set-cookie"];
  EXPECT_THAT(setCookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(setCookie, HasSubstr("SameSite=Strict"));
  // A browser may refuse to store or send a Secure cookie over plain HTTP, so the attribute
  // belongs to TLS listeners, as the TLS test checks.
  EXPECT_THAT(setCookie, Not(HasSubstr("Secure"))) << "plain HTTP on loopback";
  // A client sends back just the name=value pair, which is the part before the first semicolon;
  // the attributes after it are for the browser.
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));

  std::optional<Answer> session = Ask({.target = "/v1/session", .headers = {cookie}});
  ASSERT_TRUE(session.has_value());
  const std::string csrf = Json::parse(session->body)["csrf"];
  const std::string origin = "Origin: http://" + Own();
  const std::string body = R"({"urls":["https://a.example/1"]})";
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    unsigned status;
  };
  // Each of the first four rows spoils one part of a valid session request. A bearer may leave out
  // the Origin, but one that is sent and foreign is refused even with the right token.
  const Case cases[] = {
      {"no CSRF token", {cookie, origin}, 403},
      {"wrong CSRF token", {cookie, origin, "X-CSRF-Token: " + csrf + "x"}, 403},
      {"no Origin", {cookie, "X-CSRF-Token: " + csrf}, 403},
      {"foreign Origin", {cookie, "Origin: http://evil.example", "X-CSRF-Token: " + csrf}, 403},
      {"bearer from a foreign Origin", {Bearer(), "Origin: http://evil.example"}, 403},
      {"all of it", {cookie, origin, "X-CSRF-Token: " + csrf}, 201},
      {"a bearer needs none", {Bearer()}, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Answer> a = Ask({.method = "POST", .target = "/v1/tasks", .body = body, .headers = c.headers});
    ASSERT_TRUE(a.has_value());
    EXPECT_THAT(a->statusLine, HasSubstr(std::to_string(c.status))) << a->body;
  }

  std::optional<Answer> out =
      Ask({.method = "POST", .target = "/logout", .headers = {cookie, origin, "X-CSRF-Token: " + csrf}});
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(out->statusLine, HasSubstr("303"));
  // The test sends the same cookie again, so the 401 shows that the session ended at the server
  // and not merely in the browser.
  std::optional<Answer> after = Ask({.target = "/v1/tasks", .headers = {cookie}});
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(after->statusLine, HasSubstr("401")) << "logged out";

  // A rotation locks out the old token and every session opened with it.
  in = Ask({.method = "POST", .target = "/login", .body = "token=" + token});
  ASSERT_TRUE(in.has_value());
  const std::string second = "Cookie: " + in->headers["set-cookie"].substr(0, in->headers["set-cookie"].find(';'));
  const std::string old = token;
  // A separate process rotates the token while the daemon runs, so the daemon has to notice the
  // change without a restart.
  token = Token(true);
  ASSERT_NE(token, old);
  std::optional<Answer> oldSession = Ask({.target = "/v1/tasks", .headers = {second}});
  std::optional<Answer> newToken = Ask({.headers = {Bearer()}});
  ASSERT_TRUE(oldSession.has_value() && newToken.has_value());
  EXPECT_THAT(oldSession->statusLine, HasSubstr("401"));
  EXPECT_THAT(newToken->statusLine, HasSubstr("200"));
  StopCleanly(*daemon, kBound);
}

// What the network may ask for: configured tools, http(s) URLs, and no
// files, folders, arguments or proxies of the caller's choosing.
TEST_F(WebDoorE2E, TheNetworkMayNameNoFileFolderArgumentOrUnconfiguredTool) {
  auto daemon = Start();
  struct Case {
    const char* body;
    unsigned status;
  };
  // Fields the network may not use get 400 instead of being dropped silently. A URL with a leading
  // dash could be read by a tool as an option. `other` is accepted for a domain outside its
  // mapping, and the scheme may be in capitals.
  const Case cases[] = {
      {R"({"urls":["https://a.example/1"],"tool":"rm"})", 400},
      {R"({"urls":["https://a.example/1"],"file":"/etc/shadow"})", 400},
      {R"({"urls":["https://a.example/1"],"folder":"/tmp"})", 400},
      {R"({"urls":["https://a.example/1"],"args":["--exec","sh"]})", 400},
      {R"({"urls":["https://a.example/1"],"proxy":"http://x"})", 400},
      {R"({"urls":["-oProxyCommand=x"]})", 400},
      {R"({"urls":["file:///etc/passwd"]})", 400},
      {R"({"urls":["https://o.example/1"],"tool":"other"})", 201},
      {R"({"urls":["HTTPS://a.example/2"],"priority":3,"once":true})", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<Answer> a = Ask({.method = "POST", .target = "/v1/tasks", .body = c.body, .headers = {Bearer()}});
    ASSERT_TRUE(a.has_value());
    EXPECT_THAT(a->statusLine, HasSubstr(std::to_string(c.status))) << a->body;
    if (c.status == 400) {
      EXPECT_TRUE(Json::parse(a->body).contains("error"));
    }
  }
  StopCleanly(*daemon, kBound);
}

// An address other machines reach is refused without TLS, with a message
// that says what to do, unless the file says insecure in so many words.
TEST_F(WebDoorE2E, AnOpenAddressNeedsTlsOrInsecure) {
  WriteFile(dir / "config.yaml", Config("    listen: \"0.0.0.0:0\"\n"));
  // This call returns when the command ends, so the refusal has to make the daemon exit instead of
  // carrying on without the listener.
  RunResult refused = RunBrimfetch({"daemon", "--config", dir / "config.yaml"}, opts);
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("0.0.0.0:0 is reachable from other machines: serve it with http.tls"));

  auto daemon = Start("    listen: \"0.0.0.0:0\"\n    insecure: true\n");
  // The log is read without a further wait, so the warning must be there by the time the listening
  // line has appeared.
  EXPECT_THAT(daemon->Err(), HasSubstr("WARN serving plain HTTP to other machines"));
  StopCleanly(*daemon, kBound);
}

// HTTPS with a certificate made here, checked by a client that trusts only
// it; the session cookie is Secure there. A reload serves a renewed one.
TEST_F(WebDoorE2E, TlsServesTheCertificateAndItsRenewal) {
  auto makeCert = [&](const std::string& name) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                            "/CN=brimfetch-test -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (dir / (name + ".key")) + " -out " + (dir / (name + ".pem")) + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  };
  ASSERT_TRUE(makeCert("a"));
  WriteFile(dir / "client.py",
            "import http.client, ssl, sys\n"
            "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
            "c = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[1]), context=ctx, timeout=30)\n"
            "c.request('POST', '/login', body='token=' + sys.argv[3], "
            "headers={'Content-Type': 'application/x-www-form-urlencoded'})\n"
            "r = c.getresponse()\n"
            "print(r.status, r.getheader('Set-Cookie'))\n");
  auto daemon = Start("    listen: \"127.0.0.1:0\"\n    tls:\n        cert: " + (dir / "a.pem") +
                      "\n        key: " + (dir / "a.key") + "\n");
  EXPECT_THAT(daemon->Err(), HasSubstr("listening on https://127.0.0.1:"));
  // Runs a separate Python client that trusts just the given file. A failed handshake raises an
  // exception there, which gives a nonzero status, with the traceback in the returned output.
  auto client = [&](const std::string& ca) {
    const std::string cmd = "python3 " + (dir / "client.py") + " " + std::to_string(port) + " " + (dir / ca) + " " +
                            token + " > " + (dir / "client.out") + " 2>&1";
    const int status = std::system(cmd.c_str());
    return std::make_pair(status, ReadFile(dir / "client.out"));
  };
  auto [status, out] = client("a.pem");
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("303"));
  EXPECT_THAT(out, HasSubstr("; Secure"));

  // Plain HTTP on the TLS port gets no answer.
  std::optional<Answer> plain = Ask({.headers = {Bearer()}});
  // The listener expects a TLS handshake, so the plain request must not bring back anything that
  // parses as an HTTP answer.
  EXPECT_FALSE(plain.has_value());

  // Renewed in place, then a reload by signal: new connections get the new one.
  ASSERT_TRUE(makeCert("b"));
  // The new pair is copied over the configured paths, so the config text stays the same and only
  // the contents of the files differ.
  ASSERT_EQ(std::system(("cp " + (dir / "b.pem") + " " + (dir / "a.pem") + " && cp " + (dir / "b.key") + " " +
                         (dir / "a.key"))
                            .c_str()),
            0);
  daemon->Signal(SIGHUP);
  // Although the configuration is reported as unchanged, the certificate files must have been read
  // again. The client below trusts only the new certificate and would reject the old one.
  ASSERT_TRUE(daemon->WaitForErrLine("configuration unchanged", kBound)) << daemon->Err();
  auto [renewedStatus, renewed] = client("b.pem");
  EXPECT_EQ(renewedStatus, 0) << renewed;
  EXPECT_THAT(renewed, HasSubstr("303"));
  StopCleanly(*daemon, kBound);
}

// Ten thousand idle TCP connections cost no thread and leave the daemon
// answering, as on the Unix socket.
TEST_F(WebDoorE2E, TenThousandIdleConnectionsStayBounded) {
  constexpr int kIdle = 10000;
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The 256 extra descriptors leave room for the files, pipes and further sockets that the test
  // needs besides the idle connections.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kIdle + 256) GTEST_SKIP() << "descriptor limit too low";
  const rlimit old = lim;
  // Raised before Start because a child process inherits the limit, and the daemon needs a
  // descriptor for each connection as well. With an unlimited maximum the value is 10000 + 256 =
  // 10256.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kIdle + 256 : lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto daemon = Start();
  // The daemon is still starting up when it begins to listen. Waiting for this later line keeps
  // threads started in the meantime from counting as growth.
  ASSERT_TRUE(daemon->WaitForErrLine("watching config directory", kBound)) << daemon->Err();
  const int threadsBefore = ThreadsOf(daemon->pid());
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectTcp(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // One more connection on top of the 10000 idle ones must still be accepted and answered within
  // the bound.
  std::optional<Answer> a = Ask({.headers = {Bearer()}});
  ASSERT_TRUE(a.has_value());
  EXPECT_THAT(a->statusLine, HasSubstr("200"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Equality, not a margin: even one extra thread for the idle connections fails. Sanitizer builds
  // skip the comparison.
  EXPECT_EQ(ThreadsOf(daemon->pid()), threadsBefore);
#else
  (void)threadsBefore;
#endif
  // Closed before the stop, so the shutdown is not tested with thousands of open connections. The
  // old limit is then put back, because it applies to the whole test process.
  for (int fd : idle) ::close(fd);
  StopCleanly(*daemon, kBound);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace brimfetch::testing
