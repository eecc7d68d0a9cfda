// A cluster outlives what happens to its Redis server: the group comes back
// when the server loses it.
#include <filesystem>
#include <map>
#include <set>
#include <vector>
#include <functional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_support.h"
#include "journal/stored.h"

namespace brimfetch::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kGroupBack = "the shared queue's group was gone";

struct GroupLoss {
  const char* name;
  // Takes the group away under two running daemons.
  std::function<void(ClusterE2E&)> lose;
  // The server itself went away, so each daemon logs the loss and the return.
  bool serverWentAway;
};

void PrintTo(const GroupLoss& loss, std::ostream* os) { *os << loss.name; }

class GroupLossE2E : public ClusterE2E, public ::testing::WithParamInterface<GroupLoss> {};

TEST_P(GroupLossE2E, TheGroupIsMadeAgainOnceAndAnAcceptedURLRuns) {
  BackgroundRun& a = Start("a", 2, "0");
  BackgroundRun& b = Start("b", 2, "0");

  GetParam().lose(*this);
  if (GetParam().serverWentAway) {
    for (BackgroundRun* d : {&a, &b}) ASSERT_TRUE(d->WaitForErrLine("the shared queue answers again", kBound)) << d->Err();
  }
  // Each submission answered 200 runs, on whichever daemon.
  for (const std::string name : {"a", "b"}) {
    const auto [status, body] = Submit(name, "{\"url\":\"https://c.example/after-" + name + "\"}");
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << body;
  }
  ASSERT_TRUE(WaitForCalls(2)) << a.Err() << b.Err();
  std::map<std::string, std::vector<std::string>> runs = Runs();
  EXPECT_EQ(runs["https://c.example/after-a"].size(), 1u);
  EXPECT_EQ(runs["https://c.example/after-b"].size(), 1u);

  // One daemon makes the group again and says so; the other finds it made.
  // Neither flaps between lost and found.
  EXPECT_EQ(a.ErrCount(kGroupBack) + b.ErrCount(kGroupBack), 1u) << a.Err() << b.Err();
  for (BackgroundRun* d : {&a, &b}) {
    const size_t lost = d->ErrCount("lost the shared queue");
    EXPECT_EQ(d->ErrCount("the shared queue answers again"), lost) << d->Err();
    if (GetParam().serverWentAway) {
      EXPECT_LE(lost, 2u) << d->Err();
    } else {
      EXPECT_EQ(lost, 0u) << d->Err();
    }
  }
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks:failed"}).integer, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, GroupLossE2E,
    ::testing::Values(
        GroupLoss{"ServerRestartedEmpty",
                  [](ClusterE2E& t) {
                    t.redis.Stop();
                    std::filesystem::remove_all(t.dir / "redis/appendonlydir");
                    ASSERT_TRUE(t.redis.Start());
                    ASSERT_EQ(t.redis.Run({"EXISTS", "brimfetch:tasks"}).integer, 0) << "the restart kept the data";
                  },
                  true},
        GroupLoss{"StreamDeleted",
                  [](ClusterE2E& t) { ASSERT_EQ(t.redis.Run({"DEL", "brimfetch:tasks"}).integer, 1); }, false},
        GroupLoss{"GroupDestroyed",
                  [](ClusterE2E& t) {
                    ASSERT_EQ(t.redis.Run({"XGROUP", "DESTROY", "brimfetch:tasks", "brimfetch"}).integer, 1);
                  },
                  false}),
    [](const ::testing::TestParamInfo<GroupLoss>& info) { return std::string(info.param.name); });

// Entries written to the stream by hand, as anyone who reaches the server
// can: the daemon runs only what its own configuration gives for the URL.
TEST_F(ClusterE2E, HostileEntriesGoToTheFailedStreamAndNeverRun) {
  // Each a real program on the daemon's PATH, recording any call.
  tools.Add("nc");
  tools.Add("extra");
  MakeDirs(dir / "elsewhere");
  BackgroundRun& a = Start("a", 1, "0", "    allow_tools: [extra]\n");

  using Fields = std::map<std::string, std::string>;
  // What a daemon of the same configuration writes for a submission by root.
  auto legit = [](const std::string& url) {
    return Fields{{"url", url},          {"tool", "fake"},  {"args", ""},      {"arglist", journal::EncodeArgList({})},
                  {"folder", "./output"}, {"proxy", ""},    {"delay_ns", "0"}, {"flags", "0"},
                  {"origin", "uid 0"},    {"accepted_ns", "1"}};
  };
  auto add = [&](const Fields& f) {
    std::vector<std::string> cmd{"XADD", "brimfetch:tasks", "*"};
    for (const auto& [k, v] : f) {
      cmd.push_back(k);
      cmd.push_back(v);
    }
    const journal::redis::Reply r = redis.Run(cmd);
    EXPECT_EQ(r.type, journal::redis::Reply::Type::kString) << r.str;
    return r.str;
  };

  struct Case {
    const char* name;
    std::function<void(Fields&)> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a tool the configuration names nowhere", [](Fields& f) { f["tool"] = "nc"; }, "its tool \"nc\" is not named"},
      {"a tool given as a path", [&](Fields& f) { f["tool"] = tools.bin() + "/fake"; }, "is not named by the configuration"},
      {"extra arguments", [](Fields& f) { f["args"] = "--exec=id"; }, "differs in arguments"},
      {"an argument list", [](Fields& f) { f["arglist"] = journal::EncodeArgList({"-c", "id"}); }, "differs in arguments"},
      {"a folder the configuration does not give", [&](Fields& f) { f["folder"] = dir / "elsewhere"; }, "differs in folder"},
      {"a proxy nobody configured", [](Fields& f) { f["proxy"] = "http://spy.example:8080"; }, "differs in proxy"},
      {"a URL read as an option", [](Fields& f) { f["url"] = "-oProxyCommand=id"; }, "its URL is not one"},
      {"a URL that is not UTF-8", [](Fields& f) { f["url"] = "https://c.example/\xff\xfe"; }, "its url is not UTF-8"},
      {"a URL too long", [](Fields& f) { f["url"] = "https://c.example/" + std::string(70000, 'a'); },
       "its url is longer than"},
      {"an argument that is not UTF-8", [](Fields& f) { f["arglist"] = "[\"\xc3\x28\"]"; }, "not a JSON array of UTF-8"},
      {"an argument list read in part", [](Fields& f) { f["arglist"] = "[\"-v\", [\"--exec\"]]"; }, "not a JSON array"},
  };
  std::map<std::string, const Case*> byId;
  for (size_t i = 0; i < cases.size(); ++i) {
    Fields f = legit("https://c.example/hostile-" + std::to_string(i));
    cases[i].plant(f);
    byId[add(f)] = &cases[i];
  }
  // A tool allowed by allow_tools, and an entry as another daemon writes it:
  // both run, after every hostile entry was judged.
  Fields allowed = legit("https://c.example/allowed");
  allowed["tool"] = "extra";
  add(allowed);
  add(legit("https://c.example/legit"));
  ASSERT_TRUE(WaitForCalls(2)) << a.Err();
  const size_t refusals = a.ErrCount("refused an entry of the shared queue");
  Stop("a");

  std::vector<std::string> ran;
  for (const Call& c : tools.Calls()) ran.push_back(c.tool + " " + c.args.back());
  EXPECT_THAT(ran, ::testing::UnorderedElementsAre("extra https://c.example/allowed", "fake https://c.example/legit"));

  const journal::redis::Reply failed = redis.Run({"XRANGE", "brimfetch:tasks:failed", "-", "+"});
  ASSERT_EQ(failed.elements.size(), cases.size()) << failed.str;
  std::set<std::string> seen;
  for (const journal::redis::Reply& entry : failed.elements) {
    ASSERT_EQ(entry.elements.size(), 2u);
    Fields f;
    const auto& flat = entry.elements[1].elements;
    for (size_t i = 0; i + 1 < flat.size(); i += 2) f[flat[i].str] = flat[i + 1].str;
    ASSERT_TRUE(byId.contains(f["id"])) << f["id"];
    const Case& c = *byId[f["id"]];
    SCOPED_TRACE(c.name);
    seen.insert(f["id"]);
    EXPECT_THAT(f["reason"], HasSubstr(c.why));
  }
  EXPECT_EQ(seen.size(), cases.size());
  EXPECT_EQ(refusals, cases.size());
  // Nothing is left to deliver again.
  EXPECT_EQ(redis.Run({"XLEN", "brimfetch:tasks"}).integer, 0);
  EXPECT_EQ(redis.Run({"XPENDING", "brimfetch:tasks", "brimfetch"}).elements.at(0).integer, 0);
}

}  // namespace
}  // namespace brimfetch::testing
