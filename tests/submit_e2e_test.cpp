// The submit command end to end: the real binary against a tiny server in
// the test that records the request bytes and plays back a canned answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Accepts one connection, reads one request with its Content-Length body,
// writes `answer` and closes.
class OneShotServer {
 public:
  // Binding and listening happen before the constructor returns, so a client started next can
  // connect at once even if the thread has not reached accept yet. The thread uses `this`, so the
  // object must stay where it is.
  OneShotServer(const std::string& path, std::string answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen " + path);
    }
    request_ = std::async(std::launch::async, [this, answer = std::move(answer)] { return serve(answer); });
  }
  // The shutdown wakes a thread still blocked in accept, which then returns an empty request. This
  // has to come before the members are destroyed, since the destructor of a future from std::async
  // waits for its thread and would otherwise hang when no client came.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // The request as it arrived; empty if none did within the bound.
  std::string Request() { return request_.wait_for(30s) == std::future_status::ready ? request_.get() : ""; }

 private:
  std::string serve(const std::string& answer) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Reached when the destructor shuts the socket down before any client connected.
    if (c < 0) return "";
    std::string got;
    char buf[4096];
    // A request may arrive in pieces, so the whole buffer is looked at again after each read until
    // headers and body are complete.
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = got.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. Without that header the body counts as empty.
        size_t want = len == std::string::npos ? 0 : std::stoul(got.substr(len + 16));
        // `end` is where the blank line begins and 4 is the length of its "\r\n\r\n". With the
        // headers ending at 100 and a body of 20, reading stops at 124 bytes.
        if (got.size() >= end + 4 + want) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      // The client closed early or the read failed; what came so far is still answered and
      // returned.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
    return got;
  }

  int fd_ = -1;
  // get() empties the future, so Request can be called once per server.
  std::future<std::string> request_;
};

// Runs the submit command against a configuration whose socket path is `sock`, where a test may
// place a OneShotServer. No daemon is started, so the tool named in the configuration is never
// run.
class SubmitCommand : public ::testing::Test {
 protected:
  SubmitCommand() {
    MakeDirs(dir / "home");
    opts.env = BaseEnv(dir / "home", dir / "bin");
    // Proxy settings of the environment must not matter.
    opts.env["http_proxy"] = opts.env["HTTP_PROXY"] = "http://127.0.0.1:9";
    opts.cwd = dir.path();
    WriteFile(dir / "config.yaml", "tools:\n    default: fake\nsocket:\n    path: " + sock + "\n");
  }

  RunResult Submit(std::vector<std::string> args) {
    // Put in front, so that the test's own arguments follow the subcommand and may include flags
    // as well as URLs.
    args.insert(args.begin(), {"submit", "--config", dir / "config.yaml"});
    return RunBrimfetch(args, opts);
  }

  TempDir dir;
  RunOptions opts;
  const std::string sock = dir / "d.sock";
};

TEST_F(SubmitCommand, SendsTheCompactBodyToTheSocketWhateverTheHost) {
  // 13 counts the line feed after the 12 bytes of JSON.
  OneShotServer server(sock, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"queued\":3}\n");
  auto r = Submit({"-f", " list.txt", "-t", "t\"o\xE2\x80\xA9ol", "  https://a.example/x?a=1&b=<i>\xE2\x80\xA8x  ",
                   "ignored"});
  // The URL is trimmed, the file path and the tool are not.
  const std::string body = "{\"file\":\" list.txt\",\"tool\":\"t\\\"o\\u2029ol\","
                           "\"url\":\"https://a.example/x?a=1\\u0026b=\\u003ci\\u003e\\u2028x\"}";
  EXPECT_EQ(server.Request(), "POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 3 url(s)\n");
}

TEST_F(SubmitCommand, ReportsEachKindOfAnswer) {
  // The rows fix how lenient the client is: a missing count reads as 0, the key matches in any
  // case, and text after the object is ignored. A count given as a string is an error, and so is a
  // body that ends before its stated 40 bytes. An answer that is empty or not HTTP is reported as
  // an unreachable daemon.
  struct Row {
    std::string answer;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 0, "queued 0 url(s)\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"QUEUED\":7} x", 0, "queued 7 url(s)\n", ""},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 17\r\n\r\nno urls provided\n", 1, "",
       "FATA daemon returned 400 Bad Request: no urls provided\n"},
      {"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", 1, "",
       "FATA daemon returned 405 Method Not Allowed: \n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnot json", 1, "", "FATA parse error"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"queued\":\"3\"}", 1, "", "FATA \"queued\" must be an integer"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"queued\":", 1, "", "FATA read answer body: "},
      {"", 1, "",
       "FATA cannot reach daemon at " + sock + " (is it running?): post http://unix/submit: read answer: "},
      {"garbage\r\n\r\n", 1, "",
       "FATA cannot reach daemon at " + sock + " (is it running?): post http://unix/submit: read answer: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    ::unlink(sock.c_str());
    // Closing a server leaves its socket file behind, and bind fails on an existing path, hence
    // the unlink before each new one.
    OneShotServer server(sock, row.answer);
    auto r = Submit({"https://a.example/x"});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    // Rows with status 0 leave `err` empty, and their standard error is not checked.
    if (!row.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(row.err));
    }
  }
}

TEST_F(SubmitCommand, SaysWhatTheDaemonWillDropAndKeepsOutputAndStatus) {
  const std::string queued0 = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"queued\":0}";
  const std::string queued1 = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"queued\":1}";
  // The first row also gets a count of 0, yet expects just the warning about the URL; the general
  // "nothing was queued" belongs to the file case, where the client cannot tell which line was
  // dropped.
  struct Row {
    std::vector<std::string> args;
    std::string answer;
    std::string out;
    std::string warning;  // the one warning expected; empty: none
  } rows[] = {
      {{"notaurl"}, queued0, "queued 0 url(s)\n", "WARN not a URL: the daemon will not queue it url=notaurl"},
      {{"https://a.example/1", "https://a.example/2"}, queued1, "queued 1 url(s)\n",
       "WARN ignored URL arguments after the first: use --file FILE for several URLs ignored=1 "
       "urls=https://a.example/2"},
      {{"-f", dir / "list.txt"}, queued0, "queued 0 url(s)\n",
       "WARN nothing was queued: the daemon's log says which URL or line it skipped and why"},
      {{"https://a.example/1"}, queued1, "queued 1 url(s)\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warning);
    ::unlink(sock.c_str());
    OneShotServer server(sock, row.answer);
    auto r = Submit(row.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.out);
    const auto warnings = LinesWith(r.err, "WARN");
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << r.err;
    } else {
      // Exactly one, so a second warning on the same cause fails the test; ends_with leaves room
      // for whatever the log puts before the level.
      ASSERT_EQ(warnings.size(), 1u) << r.err;
      EXPECT_TRUE(warnings[0].ends_with(row.warning)) << warnings[0];
    }
    // Only the first URL travels, as before.
    if (row.args.size() == 2 && row.args[0] != "-f") {
      // Holds for the row with two URLs: the second appears in the warning but not in the request.
      EXPECT_THAT(server.Request(), Not(HasSubstr("a.example/2")));
    }
  }
}

TEST_F(SubmitCommand, NeedsAUrlOrAFileBeforeLoadingAnything) {
  auto r = RunBrimfetch({"submit"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("FATA provide a url or use --file"));
  // Without --config the command would look under the home folder, and an example would be written
  // there, as the next test shows. Its absence proves that the arguments are checked first.
  EXPECT_FALSE(FileExists(dir / "home/.config"));
}

TEST_F(SubmitCommand, DeadDaemonIsUnreachableAfterTheConfigurationWasLoaded) {
  // The test counts on no configuration being found, so that the example gets written.
  if (SystemConfigVisible()) GTEST_SKIP() << kSystemConfigSkip;
  // No configuration yet: the example is written, then the socket is missing.
  auto r = RunBrimfetch({"submit", "--socket", dir / "none.sock", "https://a.example/x"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("FATA cannot reach daemon at " + (dir / "none.sock") +
                               " (is it running?): post http://unix/submit: dial unix " + (dir / "none.sock") +
                               ": connect: no such file or directory"));
  // Written although the command failed, which shows that loading comes before the connection
  // attempt.
  EXPECT_TRUE(FileExists(dir / "home/.config/brimfetch/config.yaml"));
  EXPECT_EQ(r.out, "");
}

TEST_F(SubmitCommand, IsTheThirdCommandInHelpAndCompletion) {
  auto root = RunBrimfetch({"--help"}, opts);
  EXPECT_THAT(root.out, HasSubstr("submit"));
  // A missing "submit" would give npos, which is larger than any position and would pass here; the
  // check above rules that out.
  EXPECT_LT(root.out.find("daemon"), root.out.find("submit"));
  auto help = RunBrimfetch({"submit", "--help"}, opts);
  // Just the presence of each text is tested, so the layout of the help may change freely.
  for (const char* text : {"Submit a URL (or file of URLs) to a running daemon", "[url]", "--file", "-f",
                           "file path with 1 url per line to submit", "Input Options", "--tool", "-t",
                           "override the download tool used for submitted URLs", "Download Options", "--socket",
                           "unix socket path of the daemon", "Socket Options", "--config", "Config Options"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  EXPECT_THAT(RunBrimfetch({"completion", "bash"}, opts).out, HasSubstr("submit"));
  auto typo = RunBrimfetch({"sbumit"}, opts);
  EXPECT_THAT(typo.err, HasSubstr("Did you mean \"submit\"?"));
}

}  // namespace
}  // namespace brimfetch::testing
