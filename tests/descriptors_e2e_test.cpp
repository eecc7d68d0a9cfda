// Descriptor hygiene end to end: a fake tool lists its own open descriptors
// and those of the brimfetch process that started it, so a test can see both
// what was open at the spawn and what reached the tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kBound = 30s;

// Descriptors as `ls -l /proc/PID/fd/` shows them.
using FdTable = std::map<int, std::string>;

// What one call of the listing tool saw.
struct Listing {
  FdTable own;     // the tool's descriptors, without the one ls reads the folder with
  FdTable parent;  // brimfetch's descriptors at that moment
};

FdTable ParseLs(const std::string& text, bool dropFolderFd) {
  FdTable fds;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t space = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    const std::string target = line.substr(arrow + 4);
    if (dropFolderFd && target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
        target.compare(target.size() - 3, 3, "/fd") == 0) {
      continue;
    }
    fds[fd] = target;
  }
  return fds;
}

std::vector<int> Numbers(const FdTable& fds) {
  std::vector<int> n;
  for (const auto& [fd, target] : fds) n.push_back(fd);
  return n;
}

std::string Show(const FdTable& fds) {
  std::string s;
  for (const auto& [fd, target] : fds) s += std::to_string(fd) + " -> " + target + "\n";
  return s;
}

size_t CountTargets(const FdTable& fds, const std::string& prefix) {
  size_t n = 0;
  for (const auto& [fd, target] : fds) n += target.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Whether descriptor `fd` of process `pid` has close-on-exec set.
std::string LinkTarget(pid_t pid, int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

// The daemon keeps opening and closing descriptors while tools run, so a
// descriptor listed a moment ago may be gone or reused by the time its flags
// are read: the answer counts only if the same file is still there after.
std::optional<bool> CloseOnExec(pid_t pid, int fd, const std::string& target) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  std::optional<bool> flag;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags:", 0) == 0) flag = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
  }
  if (!flag || LinkTarget(pid, fd) != target) return std::nullopt;
  return flag;
}

class DescriptorsE2E : public ::testing::Test {
 protected:
  DescriptorsE2E() : tools(dir.path()), sock(dir / "d.sock"), listings(dir / "fds") {
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    MakeDirs(listings);
    // No exec: ls is a child of the shell, so it also shows anything the
    // shell itself was given.
    WriteFile(tools.bin() + "/fdlist",
              "#!/bin/sh\n"
              "{ ls -l /proc/self/fd/; echo ==; ls -l /proc/$PPID/fd/; } > \"" + listings + "/$$.tmp\" 2>&1\n"
              "mv \"" + listings + "/$$.tmp\" \"" + listings + "/$$.txt\"\n",
              0755);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  std::vector<Listing> Listings() const {
    std::vector<Listing> all;
    for (const auto& e : std::filesystem::directory_iterator(listings)) {
      if (e.path().extension() != ".txt") continue;
      const std::string text = ReadFile(e.path().string());
      const size_t split = text.find("\n==\n");
      if (split == std::string::npos) {
        ADD_FAILURE() << "listing without its two parts: " << text;
        continue;
      }
      all.push_back({ParseLs(text.substr(0, split), true), ParseLs(text.substr(split + 4), false)});
    }
    return all;
  }

  bool WaitListings(size_t n) const {
    return WaitInDir(listings, [&] { return Listings().size() >= n; }, kBound);
  }

  TempDir dir;
  FakeTools tools;
  const std::string sock;
  const std::string listings;
  RunOptions opts;
};

TEST_F(DescriptorsE2E, RunPassesOnlyTheStandardThreeWhateverItInherited) {
  WriteFile(dir / "config.yaml", "tools:\n    default: fdlist\n");
  WriteFile(dir / "held.txt", "held\n");
  // Descriptors without close-on-exec, as a careless parent leaves them.
  opts.prefix = {"/bin/sh", "-c", "exec \"$@\" 7<\"" + (dir / "held.txt") + "\" 9>>\"" + (dir / "held.txt") + "\"",
                 "sh"};
  auto r = RunBrimfetch({"run", "--config", dir / "config.yaml", "-o", dir / "out", "https://a.example/fd"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  auto all = Listings();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(Numbers(all[0].own), ElementsAre(0, 1, 2)) << Show(all[0].own);
  // The run really held them when it started the tool.
  EXPECT_EQ(all[0].parent[7], dir / "held.txt") << Show(all[0].parent);
  EXPECT_EQ(all[0].parent[9], dir / "held.txt") << Show(all[0].parent);
}

TEST_F(DescriptorsE2E, DaemonToolsSeeOnlyTheStandardThreeWhateverTheDaemonHolds) {
  WriteFile(dir / "job.txt", "https://j.example/fd\n");
  MakeDirs(dir / "output");  // where submitted URLs run: a missing one refuses the submission
  // The per-user default file, whose journal is queue.db.
  const std::string config = dir / "home/.config/brimfetch/config.yaml";
  MakeDirs(dir / "home/.config/brimfetch");
  WriteFile(config, "worker:\n    num: 2\ntools:\n    default: fdlist\nsocket:\n    path: " + sock +
                        "\njobs:\n    - interval: 1s\n      input:\n          file: " + (dir / "job.txt") +
                        "\n      output:\n          folder: " + (dir / "out") + "\n");
  BackgroundRun daemon({"daemon", "--config", config}, opts);
  ASSERT_TRUE(daemon.WaitForErrLine("watching config directory", kBound)) << daemon.Err();

  // Live connections at the moment of the spawn: idle ones, one between
  // keep-alive requests, one in the middle of its head.
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    int fd = ConnectUnix(sock);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  const std::string keep = "GET /health HTTP/1.1\r\nHost: unix\r\n\r\n";
  ASSERT_EQ(::write(clients[0], keep.data(), keep.size()), static_cast<ssize_t>(keep.size()));
  ASSERT_EQ(::write(clients[1], "GET /health HTTP/1.1\r\n", 22), 22);
  auto a = Exchange(sock, Request("POST", "/submit", "{\"url\":\"https://s.example/fd\"}"), kBound);
  ASSERT_TRUE(a.has_value());
  EXPECT_THAT(*a, HasSubstr("{\"queued\":1}"));

  // One call from the submission, at least two from the job.
  ASSERT_TRUE(WaitListings(3)) << daemon.Err();
  // Whatever the daemon opened itself is close-on-exec too, so that no other
  // way of starting a program can pass it on; descriptors it inherited from
  // this test are not its doing.
  const FdTable mine = DescriptorsOf(::getpid());
  for (const auto& [fd, target] : DescriptorsOf(daemon.pid())) {
    if (fd <= 2 || (mine.count(fd) != 0 && mine.at(fd) == target)) continue;
    const std::optional<bool> closes = CloseOnExec(daemon.pid(), fd, target);
    if (closes.has_value()) {
      EXPECT_TRUE(*closes) << fd << " -> " << target;
    }
  }
  daemon.Signal(SIGTERM);
  auto r = daemon.Wait(kBound);
  ASSERT_TRUE(r.has_value()) << "daemon did not stop";
  EXPECT_EQ(r->status, 0) << r->err;
  for (int fd : clients) ::close(fd);

  auto all = Listings();
  ASSERT_GE(all.size(), 3u);
  bool sawConnections = false;
  for (const Listing& l : all) {
    EXPECT_THAT(Numbers(l.own), ElementsAre(0, 1, 2)) << Show(l.own);
    // A firing may come before the watcher is up and the test's clients are
    // connected (a slow start under a sanitizer); the tools started while
    // the listening socket and the five clients were open are those the
    // daemon held everything for that the test meant to offer.
    if (CountTargets(l.parent, "socket:") < 6) continue;
    sawConnections = true;
    EXPECT_EQ(CountTargets(l.parent, "anon_inode:inotify"), 1u) << Show(l.parent);
    EXPECT_GE(CountTargets(l.parent, dir / "home/.local/state/brimfetch/queue.db"), 1u) << Show(l.parent);
    EXPECT_GE(CountTargets(l.parent, "anon_inode:[signalfd]") + CountTargets(l.parent, "pipe:"), 1u)
        << Show(l.parent);
  }
  EXPECT_TRUE(sawConnections) << Show(all[0].parent);
}

}  // namespace
}  // namespace brimfetch::testing
