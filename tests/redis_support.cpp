/*
 * Runs a real redis-server child process for tests and talks to it over a Unix socket. Start
 * builds the environment and arguments, spawns the child and blocks until it reports readiness;
 * Run then opens a connection per command, and Stop ends and reaps the child. The process id is
 * the shared state: it holds one child at a time, so call Stop before starting again.
 */
#include "redis_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "socket_support.h"
#include "support.h"

extern char** environ;

namespace brimfetch::testing {

bool HaveRedisServer() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries are skipped: "/opt/bin::/bin" checks two directories.
    if (!dir.empty() && ::access((dir + "/redis-server").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The socket path is built from the member, since the parameter has been moved from by then; this
// relies on dir_ being declared before socket_.
RedisServer::RedisServer(std::string dir, bool persist)
    : dir_(std::move(dir)), socket_(dir_ + "/redis.sock"), persist_(persist) {}

RedisServer::~RedisServer() { Stop(); }

bool RedisServer::Start() {
  // The server tells when it accepts connections through the service
  // manager's protocol: no guessing from the socket file.
  const std::string notify = dir_ + "/notify.sock";
  ::unlink(notify.c_str());
  // Must exist before the spawn, or the child could report readiness with nobody listening.
  DatagramSink ready(notify);
  if (!ready.ok()) return false;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited value is dropped so that the child sees just the one added below.
    if (std::string_view(*e).starts_with("NOTIFY_SOCKET=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("NOTIFY_SOCKET=" + notify);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, as growing it could move the strings.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"redis-server", "--supervised", "systemd", "--port", std::to_string(tcpPort_), "--bind", "127.0.0.1", "--unixsocket", socket_, "--unixsocketperm", "700",
                                   "--dir", dir_, "--logfile", dir_ + "/redis.log", "--save", ""};
  if (!tls_.empty()) {
    for (const char* a : {"--tls-auth-clients", "no"}) args.emplace_back(a);
    // Same order as the entries of tls_: port, certificate, key, CA.
    const char* keys[] = {"--tls-port", "--tls-cert-file", "--tls-key-file", "--tls-ca-cert-file"};
    for (size_t i = 0; i < tls_.size(); ++i) {
      args.emplace_back(keys[i]);
      args.push_back(tls_[i]);
    }
  }
  if (persist_) {
    for (const char* a : {"--appendonly", "yes", "--appendfsync", "always"}) args.emplace_back(a);
  } else {
    for (const char* a : {"--appendonly", "no"}) args.emplace_back(a);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
    return false;
  }
  // Messages without READY=1 are skipped, and each wait gets its own 30 seconds. On a timeout pid_
  // stays set, so Stop still ends the child.
  for (;;) {
    std::optional<std::string> note = ready.Next(std::chrono::seconds(30));
    if (!note) return false;
    if (note->find("READY=1") != std::string::npos) return true;
  }
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back; 0 means
// failure.
int FreeTCPPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Makes a second Stop, such as the destructor's, do nothing.
  pid_ = -1;
}

journal::redis::Reply RedisServer::Run(const std::vector<std::string>& command) const {
  journal::redis::Address address;
  address.unixPath = socket_;
  auto conn = journal::redis::Connection::Open(address, std::chrono::milliseconds(2000), std::chrono::milliseconds(5000));
  // Connection failures also come back as error replies, so callers check one type.
  if (!conn) return {journal::redis::Reply::Type::kError, conn.error().Text(), 0, {}};
  auto replies = (*conn)->Pipeline({command});
  if (!replies) return {journal::redis::Reply::Type::kError, replies.error().Text(), 0, {}};
  return replies->front();
}

}  // namespace brimfetch::testing
