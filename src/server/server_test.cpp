/*
 * Exercises the submission server in two ways: over a real Unix socket, for timeouts and shutdown,
 * and through AnswerRequest, which takes raw request bytes with no socket. The socket tests share
 * a fixture that keeps its configuration, socket and output folder in a temporary directory. Its
 * accept callback reports that a submission has arrived and then blocks until the test opens a
 * gate, so a request can be held in progress while the server stops. The socket-free test is a
 * table of requests, each with the expected status, start of body, queued tasks and count.
 */
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "socket_support.h"

namespace brimfetch::server {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ConnectUnix;
using testing::ReadToEnd;

// Upper bound for each wait, far above the 200ms timeouts under test, so a hang becomes a failure
// instead of a stuck run.
constexpr std::chrono::milliseconds kBound = 30s;

// The callbacks capture the fixture, so a server must be gone before it is; the tests hold theirs
// in a local, which is destroyed first.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    std::string tmpl = ::testing::TempDir() + "server-XXXXXX";
    // mkdtemp writes the final name over the X's in place, hence the mutable string.
    dir_ = ::mkdtemp(tmpl.data());
    cfg_->Tools.Default = "fake";
    cfg_->Socket.Path = dir_ + "/s.sock";
    cfg_->Output.Folder = dir_;  // submissions need a folder that exists
    cb_.currentConfig = [this] { return cfg_; };
    cb_.accept = [this](std::vector<process::Task> tasks, std::string) -> common::Result<int64_t> {
      // A promise can be set only once and a second set_value throws, so the exchange lets just
      // the first submission signal.
      if (!entered_flag_.exchange(true)) entered_.set_value();
      gate_.wait();
      return static_cast<int64_t>(tasks.size());
    };
  }
  ~ServerTest() override { std::filesystem::remove_all(dir_); }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  std::unique_ptr<Server> Start(Limits limits = {}) {
    auto s = Server::Start(cb_, limits);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_ = std::make_shared<config::Config>();
  Callbacks cb_;
  std::promise<void> open_;
  // Shared, so that more than one submission can wait on the same gate. It is initialised from
  // open_ and must stay declared after it.
  std::shared_future<void> gate_ = open_.get_future().share();
  // Set when the first submission reaches the callback.
  std::atomic<bool> entered_flag_{false};
  std::promise<void> entered_;
};

TEST_F(ServerTest, ClosesConnectionsThatStayIdleOrNeverFinishTheirHead) {
  Limits limits;
  limits.headTimeout = 200ms;
  limits.idleTimeout = 200ms;
  auto server = Start(limits);
  ASSERT_NE(server, nullptr);
  struct Row {
    std::string sent;
    std::string answer;  // what arrives before the server closes
  } rows[] = {
      {"", ""},
      {"GET /health HTTP/1.1\r\nHost: u\r\n", ""},
      {"GET /health HTTP/1.1\r\nHost: u\r\n\r\n", "ok"},  // answered, then idle
  };
  for (const Row& row : rows) {
    int fd = ConnectUnix(cfg_->Socket.Path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, row.sent.data(), row.sent.size()), static_cast<ssize_t>(row.sent.size()));
    auto got = ReadToEnd(fd, kBound);
    ::close(fd);
    ASSERT_TRUE(got.has_value()) << "not closed: " << row.sent;
    if (row.answer.empty()) {
      EXPECT_EQ(*got, "");
    } else {
      EXPECT_THAT(*got, StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(*got, EndsWith("\r\n\r\n" + row.answer));
      // A reply without this header left the connection open, so the close seen by ReadToEnd came
      // from the idle timeout.
      EXPECT_THAT(*got, ::testing::Not(HasSubstr("Connection: close")));
    }
  }
}

TEST_F(ServerTest, StopLetsARequestInProgressFinishAndRemovesOnlyItsOwnSocket) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  const std::string path = cfg_->Socket.Path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0);
  // The body is 27 bytes: 8 for the opening up to the URL, 17 for the URL, 2 for the closing quote
  // and brace.
  const std::string req = "POST /submit HTTP/1.1\r\nHost: u\r\nContent-Length: 27\r\n\r\n{\"url\":\"https://a.example\"}";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Blocked in submit until the gate opens; the stop waits for it. The stop
  // begins only once the request is in the handler: one not yet read is
  // closed at once by a stopping server.
  ASSERT_EQ(entered_.get_future().wait_for(kBound), std::future_status::ready);
  // Stop waits for the held request, so it runs on another thread while this one opens the gate.
  auto stopped = std::async(std::launch::async, [&] { server->Stop(kBound); });
  open_.set_value();
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  auto got = ReadToEnd(fd, kBound);
  ::close(fd);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, EndsWith("{\"queued\":1}\n"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_LT(ConnectUnix(path), 0);

  // Whatever took the path afterwards is not this server's to remove.
  std::ofstream(path) << "someone else's\n";
  // Both the explicit call and the destructor after it must leave the new file alone.
  server->RemoveSocket();
  server.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
}

// The socket-free path answers as a connection does: the same parser limits,
// routes, refusals and handler, and no answer where the peer stopped early.
TEST(AnswerRequest, ParsesRoutesAndAnswersLikeAConnection) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Tools.Default = "fake";
  cfg->Output.Folder = ::testing::TempDir();  // submissions need a folder that exists
  int queued = 0;
  std::vector<unsigned> counted;
  Callbacks cb;
  cb.currentConfig = [&] { return cfg; };
  cb.accept = [&](std::vector<process::Task> tasks, std::string) -> common::Result<int64_t> {
    queued += static_cast<int>(tasks.size());
    return static_cast<int64_t>(tasks.size());
  };
  // AnswerRequest runs everything on the calling thread, so the callbacks can update plain locals
  // without a lock.
  cb.submitted = [&](unsigned status) { counted.push_back(status); };
  Limits limits;
  // The row announcing 65 bytes is one over this and sends no body, so its 413 must come from the
  // header alone.
  limits.bodyLimit = 64;
  // 29 bytes, which is the 1d chunk size in the chunked row; change both together.
  const std::string body = R"({"url":"https://a.example/1"})";
  const struct Row {
    std::string request;
    std::optional<unsigned> status;  // nothing: closed without an answer
    std::string bodyStart;
    int queued;
    // Holds for refusals on that route too, such as 405 and 413, but not for a request cut short,
    // which has no status to count.
    bool counted;  // told to the /submit answer counter
  } rows[] = {
      {"GET /health HTTP/1.1\r\n\r\n", 200, "ok", 0, false},
      {"POST /submit HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 200,
       "{\"queued\":1}", 1, true},
      {"POST http://unix/sub%6dit?x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1d\r\n" + body +
           "\r\n0\r\n\r\n",
       200, "{\"queued\":1}", 1, true},
      {"GET /submit HTTP/1.1\r\n\r\n", 405, "", 0, true},
      {"POST /submit HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400, "invalid request body: EOF", 0, true},
      {"POST /submit HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413, "request body too large", 0, true},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400, "400 Bad Request", 0, false},
      {"GET /nowhere HTTP/1.1\r\n\r\n", 404, "404 page not found", 0, false},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 431, "431", 0, false},
      {"BAD LINE\r\n\r\n", 400, "400 Bad Request", 0, false},
      {"POST /submit HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"url\"", std::nullopt, "", 0, false},
      {"GET /health HTTP/1.1\r\n", std::nullopt, "", 0, false},
      {"", std::nullopt, "", 0, false},
  };
  for (const Row& row : rows) {
    // Cut to 80 characters because one request carries a 9000-byte header.
    SCOPED_TRACE(row.request.substr(0, 80));
    queued = 0;
    counted.clear();
    const std::optional<Reply> r = AnswerRequest(cb, Peer{}, row.request, limits);
    // Must stop the test on a mismatch, since the status is dereferenced below.
    ASSERT_EQ(r.has_value(), row.status.has_value());
    EXPECT_EQ(queued, row.queued);
    if (!r) {
      EXPECT_TRUE(counted.empty());
      continue;
    }
    EXPECT_EQ(r->status, *row.status);
    // An empty bodyStart matches any body, so the 405 row checks only status and counts.
    EXPECT_THAT(r->body, StartsWith(row.bodyStart));
    EXPECT_EQ(counted, row.counted ? std::vector<unsigned>{r->status} : std::vector<unsigned>{});
  }
}

}  // namespace
}  // namespace brimfetch::server
