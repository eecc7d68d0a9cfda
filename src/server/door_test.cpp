/*
 * Exercises the token file, sessions, penalties, Host check and cookie parsing. The fixture gives
 * each of its tests a fresh folder under /tmp, so token files are real and their modes can be
 * checked. Time is passed in as an argument, so expiry and penalties are tested by adding to a
 * fixed start instead of sleeping.
 */
#include "server/door.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace brimfetch::server {
namespace {

using namespace std::chrono_literals;

class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/door-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(DoorTest, TokenIsMadeOnceWithItsModeAndARotationEndsSessions) {
  // The "state" folder doesn't exist yet, so EnsureToken has to create it as well. The 43
  // characters expected below are 32 bytes, 256 bits, at 6 bits a character without padding.
  const std::string path = TokenPath(dir_ + "/state");
  common::Result<std::string> first = EnsureToken(path, false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 43u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  common::Result<std::string> again = EnsureToken(path, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  Door door(path);
  const auto now = Door::Clock::now();
  EXPECT_TRUE(door.TokenMatches(*first));
  EXPECT_FALSE(door.TokenMatches(first->substr(1)));
  EXPECT_FALSE(door.TokenMatches(""));
  const std::string id = door.OpenSession(now);
  const Door::Session* s = door.FindSession(id, now);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->csrf.size(), 43u);
  // Eight days is past the default life of seven. This lookup also erases the session, so the
  // following checks open new ones.
  EXPECT_EQ(door.FindSession(id, now + std::chrono::hours(24 * 8)), nullptr) << "expired";
  const std::string second = door.OpenSession(now);
  ASSERT_NE(door.FindSession(second, now), nullptr);
  door.CloseSession(second);
  EXPECT_EQ(door.FindSession(second, now), nullptr) << "logged out";

  const std::string third = door.OpenSession(now);
  common::Result<std::string> rotated = RotateToken(path, true);
  ASSERT_TRUE(rotated);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The same Door notices the rotation here: the renamed file has another stamp, so the token is
  // read again before comparing.
  EXPECT_FALSE(door.TokenMatches(*first));
  EXPECT_TRUE(door.TokenMatches(*rotated));
  EXPECT_EQ(door.FindSession(third, now), nullptr) << "a rotation ends the sessions of the old token";
}

TEST_F(DoorTest, NoTokenFileLetsNobodyIn) {
  Door door(dir_ + "/missing");
  EXPECT_FALSE(door.TokenMatches("anything-at-all-that-is-long"));
  // OpenSession gives no id because the failed TokenMatches above left no token loaded.
  EXPECT_TRUE(door.OpenSession(Door::Clock::now()).empty());
}

TEST_F(DoorTest, FailuresSlowAnAddressDownUntilItSucceedsOrGoesQuiet) {
  Door door(dir_ + "/t", {.firstPenalty = 100ms, .maxPenalty = 1s, .forgetAfter = 60s});
  const auto t0 = Door::Clock::now();
  EXPECT_EQ(door.Wait("10.0.0.1", t0), Door::Clock::duration{});
  EXPECT_EQ(door.Failed("10.0.0.1", t0), 1);
  EXPECT_EQ(door.Wait("10.0.0.1", t0), Door::Clock::duration(100ms));
  EXPECT_EQ(door.Wait("10.0.0.2", t0), Door::Clock::duration{}) << "per address";
  door.Failed("10.0.0.1", t0);
  EXPECT_EQ(door.Wait("10.0.0.1", t0), Door::Clock::duration(200ms));
  // These ten bring the count to 12, which would mean 100 ms times 2048 without the cap of one
  // second.
  for (int i = 0; i < 10; ++i) door.Failed("10.0.0.1", t0);
  EXPECT_EQ(door.Wait("10.0.0.1", t0), Door::Clock::duration(1s)) << "capped";
  EXPECT_EQ(door.Wait("10.0.0.1", t0 + 2s), Door::Clock::duration{});
  // Two minutes exceed forgetAfter, so the count restarts at 1. Two seconds, as above, only let
  // the wait run out.
  EXPECT_EQ(door.Failed("10.0.0.1", t0 + 2min), 1) << "forgotten after a quiet spell";
  door.Succeeded("10.0.0.1");
  EXPECT_EQ(door.Wait("10.0.0.1", t0 + 2min), Door::Clock::duration{});
}

TEST(DoorHost, OnlyOwnAddressesAndNamedHosts) {
  const std::vector<Door::Bound> own = {{"127.0.0.1", 8484, false, true, false}, {"::1", 8485, true, true, false},
                                        {"0.0.0.0", 9000, false, false, true}};
  const std::vector<std::string> names = {"media.example.org", "box.lan:8443"};
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8484", true},      {"localhost:8484", true},    {"LOCALHOST:8484", true},
      {"[::1]:8485", true},          {"localhost:8485", true},    {"media.example.org", true},
      {"Media.Example.Org:443", true}, {"box.lan:8443", true},    {"box.lan:80", false},
      {"192.168.1.9:9000", true},    {"[fe80::1]:9000", true},    {"192.168.1.9:8484", false},
      {"evil.example:8484", false},  {"127.0.0.1:1", false},      {"localhost:9000", false},
      {"", false},                   {"127.0.0.1:x", false},      {"[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Door::HostAllowed(c.host, own, names), c.ok) << c.host;
}

TEST(DoorCookie, FindsTheNamedValue) {
  EXPECT_EQ(CookieValue("a=1; brimfetch_session=XyZ; b=2", kSessionCookie), "XyZ");
  EXPECT_EQ(CookieValue("brimfetch_session=\"q\"", kSessionCookie), "q");
  EXPECT_EQ(CookieValue("xbrimfetch_session=1", kSessionCookie), std::nullopt);
  EXPECT_EQ(CookieValue("", kSessionCookie), std::nullopt);
}

}  // namespace
}  // namespace brimfetch::server
