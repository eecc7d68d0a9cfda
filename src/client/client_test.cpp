#include "client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace brimfetch::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(EncodeSubmitBody, IsCompactOrderedAndEscapedForHtml) {
  struct Row {
    std::string url, file, tool;
    std::string json;
  } rows[] = {
      {"", "", "", R"({"file":"","tool":"","url":""})"},
      {"https://a.example/?a=1&b=<2>", "l.txt", "yt-dlp",
       R"({"file":"l.txt","tool":"yt-dlp","url":"https://a.example/?a=1\u0026b=\u003c2\u003e"})"},
      {"q\"\\\n\t\x01", "", "", R"({"file":"","tool":"","url":"q\"\\\n\t\u0001"})"},
      {"\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9", "", "", R"({"file":"","tool":"","url":"\u2028\u2029 é"})"},
      // An invalid byte becomes the replacement character.
      {"a\xFF" "b", "", "", "{\"file\":\"\",\"tool\":\"\",\"url\":\"a\xEF\xBF\xBD" "b\"}"},
  };
  for (const Row& row : rows) EXPECT_EQ(EncodeSubmitBody(row.url, row.file, row.tool), row.json) << row.url;
}

// A listening socket whose connections the kernel takes but nobody answers,
// or, given an answer, one connection that gets it and then stays open.
class SilentServer {
 public:
  SilentServer(std::string path, std::string answer = "") : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen");
    }
    if (answer.empty()) return;
    served_ = std::async(std::launch::async, [this, answer] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      (void)!::write(c, answer.data(), answer.size());
      // Stays open until the client gives up and closes.
      char buf[4096];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::future<void> served_;
};

TEST(Submit, GivesUpAtTheTimeLimitWithTheStageItReached) {
  const std::string path = ::testing::TempDir() + "client-test-" + std::to_string(::getpid()) + ".sock";
  {
    SilentServer server(path);
    auto r = Submit("https://a.example/x", "", "", path, 200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "cannot reach daemon at " + path +
                                    " (is it running?): post http://unix/submit: read answer: "
                                    "no complete answer within 200 ms");
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_THAT(r.error().Cause()->Text(), StartsWith("post http://unix/submit: "));
  }
  {
    SilentServer server(path, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"queued\"");
    auto r = Submit("https://a.example/x", "", "", path, 200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "read answer body: no complete answer within 200 ms");
  }
}

// A length far beyond any answer is refused, not reserved.
TEST(Submit, RefusesAnAnswerOfABogusLength) {
  const std::string path = ::testing::TempDir() + "client-test-len-" + std::to_string(::getpid()) + ".sock";
  SilentServer server(path, "HTTP/1.1 200 OK\r\nContent-Length: 177777777777777\r\n\r\n{}");
  auto r = Submit("https://a.example/x", "", "", path, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::EndsWith("read answer: body limit exceeded"));
}

// The answer is read from the daemon's raw bytes as from the socket: the
// count of a 200, the daemon's refusal, or where the answer broke off.
TEST(ReadSubmitAnswer, CountsRefusalsAndBrokenAnswers) {
  const struct Row {
    std::string raw;
    int64_t queued;
    std::string error;  // expected error prefix; empty: success
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"queued\":3}\n", 3, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"QUE\r\n8\r\nued\":-1}\r\n0\r\n\r\n", -1, ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", 0, ""},
      {"HTTP/1.0 200 OK\r\n\r\nnull", 0, ""},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 17\r\n\r\nforbidden: tool\n\n", 0,
       "daemon returned 403 Forbidden: forbidden: tool"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"queued\":1.5}", 0, "\"queued\" must be an integer, not 1.5"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n[\"queued\",1]", 0, "expected an object, got array"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"queued\"", 0, "read answer body: "},
      {"HTTP/1.1 200 OK\r\nContent-Le", 0, "read answer: "},
      {"", 0, "read answer: connection closed before an answer"},
      {"SMTP ready\r\n\r\n", 0, "read answer: "},
      // A length no answer has is refused before anything is reserved for it.
      {"HTTP/1.1 200 OK\r\nContent-Length: 177777777777777\r\n\r\n{}", 0, "read answer: body limit exceeded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    const common::Result<int64_t> got = ReadSubmitAnswer(row.raw);
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, row.queued);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_THAT(got.error().Text(), StartsWith(row.error));
    }
  }
}

// The same messages whatever the pieces the bytes arrive in.
TEST(EventReader, SplitsMessagesAcrossPiecesOfAnySize) {
  const std::string stream =
      ": a comment\r\n"
      "id: 7\nevent: started\ndata: {\"a\":1}\n\n"
      "event: gap\ndata:{\"b\":2}\n\n"          // no id: the last one stays; no blank after the colon
      "data: one\ndata: two\nretry: 5\n\n"      // two data lines; no event name
      "id: 9\nevent: nothing\n\n"               // no data: no message
      "id: 10\r\nevent: finished\r\ndata: x\r\n\r\n"
      "data: unfinished\n";                     // no blank line yet
  struct Want {
    std::string id, type, data;
  };
  const std::vector<Want> want = {
      {"7", "started", "{\"a\":1}"}, {"7", "gap", "{\"b\":2}"}, {"7", "message", "one\ntwo"}, {"10", "finished", "x"}};
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    EventReader reader;
    std::vector<StreamEvent> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(std::string_view(stream).substr(at, piece), [&](const StreamEvent& e) { got.push_back(e); });
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << i;
      EXPECT_EQ(got[i].type, want[i].type) << i;
      EXPECT_EQ(got[i].data, want[i].data) << i;
    }
  }
}

}  // namespace
}  // namespace brimfetch::client
