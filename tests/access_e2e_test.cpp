// Who a daemon serves and what another account may make it read, asked as
// the account "nobody" (through setpriv; these need root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kBound = std::chrono::seconds(30);
constexpr uint32_t kNobody = 65534;

// Gives `path` an access ACL: owner rw(x), `nobodyPerm` for the user
// nobody, group and others r(-x), mask rwx. Written as the kernel stores it.
void SetAcl(const std::string& path, uint16_t nobodyPerm, bool dir) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint16_t x = dir ? 1 : 0;
  const Entry entries[] = {{0x01, static_cast<uint16_t>(6 | x), UINT32_MAX}, {0x02, nobodyPerm, kNobody},
                           {0x04, static_cast<uint16_t>(4 | x), UINT32_MAX}, {0x10, 7, UINT32_MAX},
                           {0x20, static_cast<uint16_t>(4 | x), UINT32_MAX}};
  std::string value;
  auto put = [&value](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
      << path << ": " << std::strerror(errno);
}

class AccessE2E : public ::testing::Test {
 protected:
  AccessE2E() : tools(dir.path()) {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
    nobody = opts;
    nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another account";
    // nobody must reach the socket, the binary and the lists.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& socketExtra) {
    WriteFile(dir / "config.yaml", "tools:\n    default: fake\nsocket:\n    path: " + sock + "\n" + socketExtra);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  RunResult Submit(const RunOptions& as, std::vector<std::string> args) {
    args.insert(args.begin(), {"submit", "--config", dir / "config.yaml"});
    return RunBrimfetch(args, as);
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts, nobody;
  const std::string sock = dir / "d.sock";
};

TEST_F(AccessE2E, AUsersDaemonServesOnlyTheAccountsItsAllowListNames) {
  const std::string refused = "FATA daemon returned 403 Forbidden: forbidden: uid 65534 may not use this daemon";
  struct Row {
    std::string name;
    std::string allow;  // lines under socket:
    bool served;
  } rows[] = {
      {"no allow list: nobody but its own account", "", false},
      {"the user by name", "    allow:\n        users: [nobody]\n", true},
      {"the user by id", "    allow:\n        users: [\"65534\"]\n", true},
      {"its group", "    allow:\n        groups: [nogroup]\n", true},
      {"another user", "    allow:\n        users: [daemon]\n        groups: [root]\n", false},
      {"an empty list", "    allow: {}\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto daemon = Start(r.allow);
    auto sub = Submit(nobody, {"https://n.example/1"});
    auto status = RunBrimfetch({"status", "--json", "--config", dir / "config.yaml"}, nobody);
    // The owner is served whatever the list says.
    auto own = Submit(opts, {"https://o.example/1"});
    EXPECT_EQ(own.status, 0) << own.err;
    StopCleanly(*daemon, kBound);
    if (r.served) {
      EXPECT_EQ(sub.status, 0) << sub.err;
      EXPECT_EQ(sub.out, "queued 1 url(s)\n");
      EXPECT_EQ(status.status, 0) << status.err;
      EXPECT_THAT(daemon->Err(), Not(HasSubstr("socket does not allow")));
    } else {
      EXPECT_EQ(sub.status, 1);
      EXPECT_THAT(sub.err, HasSubstr(refused));
      EXPECT_EQ(status.status, 1);
      EXPECT_THAT(status.err, HasSubstr("403 Forbidden"));
      EXPECT_THAT(daemon->Err(), HasSubstr("WARN refused request from an account the socket does not allow uid=65534"));
    }
  }
  std::vector<std::string> urls;
  for (const Call& c : tools.Calls()) urls.push_back(c.args.back());
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "https://n.example/1"), 3);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "https://o.example/1"), 6);
}

TEST_F(AccessE2E, APrivateSocketsFolderIsCreatedForItsOwnerAlone) {
  struct Row {
    std::string allow;
    unsigned mode;
  } rows[] = {{"", 0700}, {"    allow:\n        users: [nobody]\n", 0755}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.allow);
    const std::string folder = dir / ("run" + std::to_string(r.mode));
    WriteFile(dir / "config.yaml", "tools:\n    default: fake\nsocket:\n    path: " + folder + "/d.sock\n" + r.allow);
    RunOptions masked = opts;
    masked.prefix = {"/bin/sh", "-c", "umask 022; exec \"$0\" \"$@\""};
    BackgroundRun daemon({"daemon", "--config", dir / "config.yaml"}, masked);
    ASSERT_TRUE(daemon.WaitForErrLine("listening on unix socket", kBound)) << daemon.Err();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, r.mode);
    StopCleanly(daemon, kBound);
  }
}

// What another account may make the daemon read: what it could read itself,
// judged by ACLs where a file or folder has one, and with one answer for a
// folder it cannot search whether or not the file is there.
TEST_F(AccessE2E, FilesAreJudgedByTheirAclsAndFoldersBeforeTheFile) {
  MakeDirs(dir / "locked");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0700), 0);
  WriteFile(dir / "locked/there.txt", "https://l.example/1\n", 0644);
  MakeDirs(dir / "acl-dir");
  WriteFile(dir / "acl-dir/there.txt", "https://d.example/1\n", 0644);
  SetAcl(dir / "acl-dir", 0, true);
  WriteFile(dir / "denied.txt", "https://x.example/1\n", 0644);
  SetAcl(dir / "denied.txt", 0, false);
  WriteFile(dir / "granted.txt", "https://g.example/1\n", 0600);
  SetAcl(dir / "granted.txt", 4, false);
  ASSERT_EQ(::symlink((dir / "locked/there.txt").c_str(), (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "locked").c_str(), (dir / "linkdir").c_str()), 0);
  auto daemon = Start("    allow:\n        users: [nobody]\n");

  auto refusal = [](const std::string& path) {
    return "403 Forbidden: forbidden: file \"" + path + "\" is not readable by uid 65534";
  };
  struct Row {
    std::string file;
    std::string err;  // empty: queued
  } rows[] = {
      {dir / "granted.txt", ""},
      {dir / "denied.txt", refusal(dir / "denied.txt")},
      {dir / "locked/there.txt", refusal(dir / "locked/there.txt")},
      {dir / "locked/missing.txt", refusal(dir / "locked/missing.txt")},
      {dir / "acl-dir/there.txt", refusal(dir / "acl-dir/there.txt")},
      {dir / "acl-dir/missing.txt", refusal(dir / "acl-dir/missing.txt")},
      {dir / "link.txt", refusal(dir / "link.txt")},
      {dir / "linkdir/there.txt", refusal(dir / "linkdir/there.txt")},
      {dir / "linkdir/missing.txt", refusal(dir / "linkdir/missing.txt")},
      {dir / "locked/../granted.txt", refusal(dir / "locked/../granted.txt")},
      // Where nobody can look itself, a missing file is told as missing.
      {dir / "missing.txt", "400 Bad Request: cannot open file: open " + (dir / "missing.txt") +
                                ": no such file or directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    auto res = Submit(nobody, {"-f", r.file});
    if (r.err.empty()) {
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.out, "queued 1 url(s)\n");
    } else {
      EXPECT_EQ(res.status, 1);
      EXPECT_THAT(res.err, HasSubstr("daemon returned " + r.err));
    }
  }
  // The owner reads them all.
  auto own = Submit(opts, {"-f", dir / "locked/there.txt"});
  EXPECT_EQ(own.status, 0) << own.err;
  StopCleanly(*daemon, kBound);
  std::vector<std::string> urls;
  for (const Call& c : tools.Calls()) urls.push_back(c.args.back());
  EXPECT_THAT(urls, ::testing::UnorderedElementsAre("https://g.example/1", "https://l.example/1"));
}

}  // namespace
}  // namespace brimfetch::testing
