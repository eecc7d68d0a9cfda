#include "redis_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "support.h"

extern char** environ;

namespace brimfetch::testing {

bool HaveRedisServer() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/redis-server").c_str(), X_OK) == 0) return true;
  }
  return false;
}

RedisServer::RedisServer(std::string dir, bool persist)
    : dir_(std::move(dir)), socket_(dir_ + "/redis.sock"), persist_(persist) {}

RedisServer::~RedisServer() { Stop(); }

bool RedisServer::Start() {
  std::vector<std::string> args = {"redis-server", "--port", "0", "--unixsocket", socket_, "--unixsocketperm", "700",
                                   "--dir", dir_, "--logfile", dir_ + "/redis.log", "--save", ""};
  if (persist_) {
    for (const char* a : {"--appendonly", "yes", "--appendfsync", "always"}) args.emplace_back(a);
  } else {
    for (const char* a : {"--appendonly", "no"}) args.emplace_back(a);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  auto answers = [this] {
    auto conn = journal::redis::Connection::Open({"", 0, socket_, 0}, std::chrono::milliseconds(1000),
                                                 std::chrono::milliseconds(1000));
    return conn && (*conn)->Run({"PING"}).has_value();
  };
  // The socket appears once the server listens.
  return WaitInDir(dir_, answers, std::chrono::seconds(20));
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

journal::redis::Reply RedisServer::Run(const std::vector<std::string>& command) const {
  auto conn = journal::redis::Connection::Open({"", 0, socket_, 0}, std::chrono::milliseconds(2000),
                                               std::chrono::milliseconds(5000));
  if (!conn) return {journal::redis::Reply::Type::kError, conn.error().Text(), 0, {}};
  auto replies = (*conn)->Pipeline({command});
  if (!replies) return {journal::redis::Reply::Type::kError, replies.error().Text(), 0, {}};
  return replies->front();
}

}  // namespace brimfetch::testing
