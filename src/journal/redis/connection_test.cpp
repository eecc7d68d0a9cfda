#include "journal/redis/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.h"

namespace brimfetch::journal::redis {
namespace {

using ::testing::HasSubstr;

// A server that lets clients connect (the kernel's backlog) and never
// answers: every wait of a connection to it ends at its timeout.
TEST(RedisConnectionTest, ASilentServerIsGivenUpAtTheTimeouts) {
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 16), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  const std::chrono::milliseconds connectTimeout(100);
  struct Case {
    const char* name;
    bool tls;
    const char* password;
    const char* fails;  // in Open; empty: in the first command
  } cases[] = {
      // Blocking connections have no read timeout: the setup is still bounded.
      {"AUTH", false, "pw", "read: no answer within 0.1s"},
      {"handshake", true, "", "TLS handshake: no answer within 0.1s"},
      {"command", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Address a;
    a.host = "127.0.0.1";
    a.port = ntohs(addr.sin_port);
    a.tls = c.tls;
    a.password = c.password;
    const std::chrono::milliseconds readTimeout(*c.fails != '\0' ? 0 : 100);
    common::Result<std::unique_ptr<Connection>> conn = Connection::Open(a, connectTimeout, readTimeout);
    if (*c.fails != '\0') {
      ASSERT_FALSE(conn);
      EXPECT_THAT(conn.error().Text(), HasSubstr(c.fails));
      EXPECT_TRUE(conn.error().Is(common::ErrorKind::kUnavailable));
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    common::Result<Reply> r = (*conn)->Run({"PING"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("redis 127.0.0.1:"));
    EXPECT_THAT(r.error().Text(), HasSubstr("read: no answer within 0.1s"));
    EXPECT_TRUE((*conn)->Broken());
  }
}

}  // namespace
}  // namespace brimfetch::journal::redis
