#include "queue/recheck.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/routes.h"

namespace brimfetch::queue {
namespace {

using ::testing::HasSubstr;

// One default tool, a mapping with arguments, a proxy and its folder
// configuration allowed, and a job with a tool and folder of its own.
config::Config Configured() {
  config::Config cfg;
  cfg.Tools.Default = "wget";
  config::ToolMapping m;
  m.Domain = "video.example";
  m.Tool = "yt-dlp";
  m.Args = "-f best";
  m.ArgList = {"--no-part"};
  m.Proxy = "http://mapped:3128";
  m.AllowFolderConfig = true;
  cfg.Tools.Map.push_back(m);
  cfg.Output.Folder = "/srv/out";
  cfg.Folders["music"] = "/srv/music";
  cfg.Proxy.URL = "http://global:3128";
  cfg.Logging.Output = true;
  config::Job job;
  job.Download.Tool = "curl";
  job.Download.ArgList = {"-O"};
  job.Output.Folder = "/srv/job";
  job.Input.Delay = 2;
  cfg.Jobs.push_back(job);
  cfg.Compiled = std::make_shared<const config::Routes>(cfg);
  return cfg;
}

// The row a real intake would have written for `request`.
journal::Entry Row(const config::Config& cfg, const process::Request& request, const std::string& url) {
  journal::Entry e;
  e.id = 42;
  e.task = process::ResolveTask(cfg, request, url).value();
  e.task.JournalId = e.id;
  e.origin = "uid " + std::to_string(::geteuid() + 1);  // another account
  return e;
}

process::Request Submission(const config::Config& cfg, const std::string& tool = "") {
  process::Request r;
  r.Tool = tool;
  r.Folder = cfg.Output.Folder;
  r.Proxy = cfg.Proxy.URL;
  return r;
}

TEST(RecheckStored, RowsTheConfigurationProducesComeBackAsTheConfigurationMakesThem) {
  const config::Config cfg = Configured();
  const std::vector<std::pair<const char*, journal::Entry>> rows = {
      {"submission by the default tool", Row(cfg, Submission(cfg), "https://files.example/a.iso")},
      {"submission by a mapping", Row(cfg, Submission(cfg), "https://video.example/v/1")},
      {"submission naming a tool", Row(cfg, Submission(cfg, "curl"), "https://files.example/b")},
      {"job firing", Row(cfg, process::RequestOf(cfg.Jobs[0]), "https://files.example/c")},
  };
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    common::Result<process::Task> t = RecheckStored(cfg, row);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->URL, row.task.URL);
    EXPECT_EQ(t->Tool, row.task.Tool);
    EXPECT_EQ(t->ArgList, row.task.ArgList);
    EXPECT_EQ(t->OutputDir, row.task.OutputDir);
    EXPECT_EQ(t->JournalId, 42);
    EXPECT_TRUE(t->LogOutput);
  }
}

// The daemon's own account and root name any tool in a submission, so their
// rows may carry one the configuration names nowhere; another account's
// named mapping tool keeps the mapping's settings, and its row too.
TEST(RecheckStored, RowsOfWhatEachAccountMaySubmitComeBack) {
  const config::Config cfg = Configured();
  for (const std::string& owner : {std::string("uid 0"), "uid " + std::to_string(::geteuid())}) {
    SCOPED_TRACE(owner);
    journal::Entry own = Row(cfg, Submission(cfg, "aria2c"), "https://files.example/own");
    own.origin = owner;
    common::Result<process::Task> t = RecheckStored(cfg, own);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->Tool, "aria2c");
  }
  journal::Entry stranger = Row(cfg, Submission(cfg, "aria2c"), "https://files.example/own");
  EXPECT_FALSE(RecheckStored(cfg, stranger).has_value());

  process::Request keep = Submission(cfg, "yt-dlp");
  keep.KeepMapping = true;
  journal::Entry kept = Row(cfg, keep, "https://video.example/v/3");
  ASSERT_EQ(kept.task.Args, "-f best");
  common::Result<process::Task> t = RecheckStored(cfg, kept);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Args, "-f best");
  EXPECT_EQ(t->Proxy, kept.task.Proxy);
}

// A submission may name a folder and, from a trusted account, any folder
// and arguments of its own: the rows it leaves come back as they were.
TEST(RecheckStored, RowsWithTheFolderAndArgumentsASubmitterMayGiveComeBack) {
  const config::Config cfg = Configured();
  const std::string self = "uid " + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::string origin;
    std::string folder;
    std::vector<std::string> extra;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"another account in a named folder", "uid " + std::to_string(::geteuid() + 1), "/srv/music", {},
       "https://files.example/a"},
      {"root anywhere with arguments", "uid 0", "/home/me/in", {"--format", "best video", ""},
       "https://files.example/b"},
      {"the daemon's account with arguments after a mapping's", self, "/srv/out", {"--embed-subs"},
       "https://video.example/v/4"},
      {"the daemon's account in a named folder", self, "/srv/music", {"-x"}, "https://files.example/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Request request = Submission(cfg);
    request.Folder = c.folder;
    request.ExtraArgs = c.extra;
    journal::Entry row = Row(cfg, request, c.url);
    row.origin = c.origin;
    common::Result<process::Task> t = RecheckStored(cfg, row);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->OutputDir, c.folder);
    EXPECT_EQ(t->ArgList, row.task.ArgList);
    ASSERT_GE(t->ArgList.size(), c.extra.size());
    EXPECT_TRUE(std::equal(c.extra.begin(), c.extra.end(), t->ArgList.end() - static_cast<long>(c.extra.size())));
  }
}

// What only a trusted account may give is refused in another account's row,
// and a trusted row still cannot change what the configuration gives first.
TEST(RecheckStored, FoldersAndArgumentsBeyondTheSubmittersRightsAreRefused) {
  const config::Config cfg = Configured();
  const std::string other = "uid " + std::to_string(::geteuid() + 1);
  struct Case {
    const char* name;
    std::string origin;
    std::string folder;
    std::vector<std::string> args;  // the row's whole list; the mapping gives --no-part
    const char* why;
  };
  const std::vector<Case> cases = {
      {"another account's foreign folder", other, "/home/victim/.ssh", {"--no-part"}, "differs in folder)"},
      {"another account's arguments", other, "/srv/out", {"--no-part", "--exec", "sh"}, "differs in arguments)"},
      {"another account's arguments in a named folder", other, "/srv/music", {"--no-part", "-x"},
       "differs in arguments)"},
      {"a job's origin in a foreign folder", "job 0", "/tmp/elsewhere", {"--no-part"}, "differs in folder)"},
      {"root's row replacing the mapping's arguments", "uid 0", "/srv/out", {"--exec", "sh"},
       "differs in arguments)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal::Entry row = Row(cfg, Submission(cfg), "https://video.example/v/5");
    row.origin = c.origin;
    row.task.OutputDir = c.folder;
    row.task.ArgList = c.args;
    common::Result<process::Task> t = RecheckStored(cfg, row);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Text(), HasSubstr(c.why));
  }
}

TEST(RecheckStored, SwitchesComeFromTheConfigurationNotFromTheRow) {
  const config::Config cfg = Configured();
  journal::Entry plain = Row(cfg, Submission(cfg), "https://files.example/a");
  plain.task.AllowFolderConfig = true;  // planted: the default tool's mapping never allows it
  plain.task.LogOutput = false;
  plain.task.Delay = std::chrono::hours(1);
  common::Result<process::Task> t = RecheckStored(cfg, plain);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_FALSE(t->AllowFolderConfig);
  EXPECT_TRUE(t->LogOutput);
  EXPECT_EQ(t->Delay, std::chrono::nanoseconds(0));

  journal::Entry mapped = Row(cfg, Submission(cfg), "https://video.example/v/2");
  mapped.task.AllowFolderConfig = false;
  t = RecheckStored(cfg, mapped);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_TRUE(t->AllowFolderConfig);
}

// A row's priority and `once` choose nothing that runs: they come back as
// the row holds them, for a submission's row and a job's alike.
TEST(RecheckStored, PriorityAndOnceComeFromTheRow) {
  const config::Config cfg = Configured();
  struct Case {
    process::Request request;
    int64_t priority;
    bool once;
  };
  for (const Case& c : {Case{Submission(cfg), 9, true}, Case{process::RequestOf(cfg.Jobs[0]), -4, false},
                        Case{Submission(cfg), 0, true}}) {
    journal::Entry row = Row(cfg, c.request, "https://files.example/p");
    row.task.Priority = c.priority;
    row.task.Once = c.once;
    common::Result<process::Task> t = RecheckStored(cfg, row);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->Priority, c.priority);
    EXPECT_EQ(t->Once, c.once);
  }
}

TEST(RecheckStored, RowsTheConfigurationWouldNotProduceAreRefusedSayingWhy) {
  const config::Config cfg = Configured();
  const journal::Entry base = Row(cfg, Submission(cfg), "https://files.example/a");
  struct Case {
    const char* name;
    std::function<void(process::Task&)> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a shell as the tool", [](process::Task& t) { t.Tool = "/bin/sh"; }, "its tool \"/bin/sh\" is not named"},
      {"a tool named nowhere", [](process::Task& t) { t.Tool = "nc"; }, "its tool \"nc\" is not named"},
      {"extra arguments", [](process::Task& t) { t.Args = "--execute=evil"; }, "differs in arguments)"},
      {"an argument list", [](process::Task& t) { t.ArgList = {"-c", "id"}; }, "differs in arguments)"},
      {"another folder", [](process::Task& t) { t.OutputDir = "/home/victim/.ssh"; }, "differs in folder)"},
      {"another proxy", [](process::Task& t) { t.Proxy = "http://spy:8080"; }, "differs in proxy)"},
      {"a URL the intake refuses", [](process::Task& t) { t.URL = "--exec=id"; }, "its URL is not one"},
      {"a named tool with the mapping's arguments elsewhere",
       [](process::Task& t) {
         t.Tool = "yt-dlp";
         t.Args = "-f best";
       },
       "differs in arguments)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal::Entry row = base;
    c.plant(row.task);
    common::Result<process::Task> t = RecheckStored(cfg, row);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Text(), HasSubstr(c.why));
  }
}

// A shared stream's entries can claim any origin: without trust in it, a
// tool named explicitly must be one the configuration names or allows.
TEST(RecheckStored, WithoutTrustInTheOriginOnlyNamedOrAllowedToolsPass) {
  const config::Config cfg = Configured();
  journal::Entry claimsRoot = Row(cfg, Submission(cfg, "aria2c"), "https://files.example/own");
  claimsRoot.origin = "uid 0";
  const RecheckRules untrusted{false, {}};
  common::Result<process::Task> t = RecheckStored(cfg, claimsRoot, untrusted);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Text(), HasSubstr("its tool \"aria2c\" is not named"));

  const RecheckRules allowing{false, {"curl", "aria2c"}};
  t = RecheckStored(cfg, claimsRoot, allowing);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Tool, "aria2c");
  // Allowing a tool allows its name alone: the row's other parts still
  // have to be what the configuration gives.
  journal::Entry withArgs = claimsRoot;
  withArgs.task.ArgList = {"--on-download-complete=/tmp/x"};
  EXPECT_FALSE(RecheckStored(cfg, withArgs, allowing).has_value());
  journal::Entry other = claimsRoot;
  other.task.Tool = "nc";
  EXPECT_FALSE(RecheckStored(cfg, other, allowing).has_value());

  // A tool the configuration names passes whatever the origin.
  journal::Entry named = Row(cfg, Submission(cfg, "curl"), "https://files.example/b");
  named.origin = "forged";
  EXPECT_TRUE(RecheckStored(cfg, named, untrusted).has_value());
}

}  // namespace
}  // namespace brimfetch::queue
