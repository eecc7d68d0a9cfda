// The shared queue over TLS (rediss://): a redis-server that speaks TLS only,
// with a certificate from a CA made here. A daemon verifies the server's
// chain and name, against queue.ca_file or the system's CA store.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster_support.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ClusterTlsE2E : public ClusterE2E {
 public:
  void SetUp() override {
    ClusterE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A server built without TLS has none of its settings.
    if (redis.Run({"CONFIG", "GET", "tls-port"}).elements.empty()) {
      GTEST_SKIP() << "this redis-server is built without TLS";
    }
    ASSERT_TRUE(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=brimfetch-test-ca -keyout " + pem("ca.key") + " -out " + pem("ca.pem")));
    ASSERT_TRUE(serverCertificate("server", "DNS:localhost,IP:127.0.0.1"));
    port = FreeTCPPort();
    ASSERT_GT(port, 0);
    redis.Stop();
    redis.ListenOnTLS(port, pem("server.pem"), pem("server.key"), pem("ca.pem"));
    ASSERT_TRUE(redis.Start()) << ReadFile(dir / "redis/redis.log");
  }

  std::string pem(const std::string& name) const { return dir / name; }

  // A certificate signed by the test CA for the names in `san`.
  bool serverCertificate(const std::string& name, const std::string& san) {
    WriteFile(dir / (name + ".ext"), "subjectAltName=" + san + "\n");
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
               pem(name + ".key") + " -out " + pem(name + ".csr")) &&
           run("openssl x509 -req -days 2 -in " + pem(name + ".csr") + " -CA " + pem("ca.pem") + " -CAkey " +
               pem("ca.key") + " -CAcreateserial -extfile " + pem(name + ".ext") + " -out " + pem(name + ".pem"));
  }

  static bool run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

  std::string url(const std::string& host, const std::string& credentials = "") const {
    return "rediss://" + credentials + host + ":" + std::to_string(port) + "/0";
  }
  std::string caFile() const { return "    ca_file: " + pem("ca.pem") + "\n"; }

  int port = 0;
};

// The CA file lets a daemon in, by address (checked against the
// certificate's IP entry) as by name; the system's store does not know the
// CA, and a daemon relying on it refuses the server, says why, and takes
// none of the queue's work. A certificate for another name is refused too.
TEST_F(ClusterTlsE2E, TheServerIsVerifiedAgainstTheCaFileAndRefusedOtherwise) {
  redisURL = url("localhost");
  BackgroundRun& refusing = Start("b", 2, "0");
  // The reason depends on what the server sends of its chain.
  EXPECT_TRUE(refusing.WaitForErrLine("the server's certificate was refused: ", kBound)) << refusing.Err();
  EXPECT_THAT(refusing.Err(), HasSubstr("(checked against the system's CA store)"));

  // One worker here leaves the other tasks in the stream, where a daemon
  // that had connected anyway would take some.
  redisURL = url("127.0.0.1");
  BackgroundRun& a = Start("a", 1, "0", caFile());
  EXPECT_THAT(SubmitList("a", 0, 4), HasSubstr("\"queued\":4"));
  ASSERT_TRUE(WaitForCalls(4)) << a.Err();
  for (const auto& [u, ranBy] : Runs()) EXPECT_EQ(ranBy, std::vector<std::string>{"a"}) << u;
  auto status = Exchange(sock("a"), Request("GET", "/status"), kBound);
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(ParseAnswer(*status)->body)["cluster"]["reachable"], true);
  Stop("a");
  Stop("b");

  ASSERT_TRUE(serverCertificate("other", "DNS:elsewhere.example"));
  ASSERT_EQ(redis.Run({"CONFIG", "SET", "tls-cert-file", pem("other.pem"), "tls-key-file", pem("other.key")}).str,
            "OK");
  redisURL = url("localhost");
  BackgroundRun& misnamed = Start("c", 1, "0", caFile());
  EXPECT_TRUE(misnamed.WaitForErrLine("the server's certificate was refused: hostname mismatch", kBound))
      << misnamed.Err();
}

// Credentials travel inside TLS: an ACL user gets in and its password shows
// nowhere; a wrong password stops the start with the server's refusal.
TEST_F(ClusterTlsE2E, AnACLUserGetsInOverTlsAndAWrongPasswordIsRefused) {
  ASSERT_EQ(redis.Run({"ACL", "SETUSER", "dl", "on", ">hunter2-secret", "~brimfetch:*", "&*", "+@all"}).str, "OK");
  ASSERT_EQ(redis.Run({"ACL", "SETUSER", "default", "resetpass", ">other-secret"}).str, "OK");

  redisURL = url("localhost", "dl:hunter2-secret@");
  BackgroundRun& a = Start("a", 1, "0", caFile());
  EXPECT_EQ(Submit("a", "{\"url\":\"https://c.example/over-tls\"}").second, "{\"queued\":1}\n");
  ASSERT_TRUE(WaitForCalls(1)) << a.Err();
  auto status = Exchange(sock("a"), Request("GET", "/status"), kBound);
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(ParseAnswer(*status)->body)["cluster"]["queue"],
            url("localhost", "dl:***@") + " stream brimfetch:tasks");
  EXPECT_THAT(a.Err(), Not(HasSubstr("hunter2")));
  Stop("a");

  MakeDirs(dir / "b/home");
  RunOptions opts;
  opts.env = BaseEnv(dir / "b/home", tools.bin());
  opts.cwd = dir.path();
  WriteFile(dir / "b/config.yaml", "tools:\n    default: fake\nsocket:\n    path: " + sock("b") +
                                       "\nqueue:\n    redis: " + url("localhost", "dl:not-the-password-7@") + "\n" +
                                       caFile());
  RunResult wrong = RunBrimfetch({"daemon", "--config", dir / "b/config.yaml"}, opts);
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.err, HasSubstr("the server refused the credentials of user \"dl\""));
  EXPECT_THAT(wrong.err, HasSubstr("WRONGPASS"));
  EXPECT_THAT(wrong.err, Not(HasSubstr("not-the-password-7")));
}

}  // namespace
}  // namespace brimfetch::testing
