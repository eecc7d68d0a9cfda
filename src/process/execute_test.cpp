/*
 * Checks how a task's tool is started and ended, mostly with real child processes made from small
 * tools in a temporary folder. The fixture puts that folder on the PATH, and the tests steer the
 * fake tool through FAKE_EXIT and FAKE_SLEEP, then compare its recorded calls, the error texts and
 * the captured log. Environment variables and registered modules belong to the whole process, so a
 * test that changes them must undo it or use names of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "common/log.h"
#include "process/execute.h"
#include "process/input.h"
#include "process/module.h"
#include "process/runner.h"
#include "process/task.h"
#include "support.h"

namespace brimfetch::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = std::make_unique<testing::FakeTools>(dir_.path());
    tools_->Add("fake");
    oldPath_ = std::getenv("PATH");
    setenv("PATH", (tools_->bin() + ":/usr/bin:/bin").c_str(), 1);
    // Execute searches this PATH, handed on as Command::path, and not the process's own set above.
    env_.Path = tools_->bin() + ":/usr/bin:/bin";
    testing::MakeDirs(dir_ / "out");
  }
  // Puts back the process's PATH, which would otherwise go on naming this test's folder.
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  // An empty `tool` gives the task without a tool that ErrorForms needs.
  Task task(const std::string& tool = "fake") {
    Task t;
    t.URL = "https://a.example/v";
    t.Tool = tool;
    t.OutputDir = dir_ / "out";
    return t;
  }

  // Declared first and so destroyed last: tools_ is built on its path.
  testing::TempDir dir_;
  std::unique_ptr<testing::FakeTools> tools_;
  std::string oldPath_;
  common::Env env_;  // where Execute looks the tools up
};

TEST_F(ExecuteTest, RunsToolInOutputFolder) {
  common::log::Capture cap;
  Task t = task();
  t.Args = "--x y";
  ASSERT_TRUE(Execute(std::stop_token(), t, env_).has_value());
  auto calls = tools_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, dir_ / "out");
  // The URL goes first, then Args split at the space, so "--x y" becomes two arguments.
  EXPECT_THAT(calls[0].args, ElementsAre("https://a.example/v", "--x", "y"));
  EXPECT_THAT(cap.Text(), HasSubstr("INFO Processing https://a.example/v\n"));
}

TEST_F(ExecuteTest, ErrorForms) {
  common::log::Capture cap;
  const std::string prefix = "error processing https://a.example/v: ";

  auto noTool = Execute(std::stop_token(), task(""), env_);
  ASSERT_FALSE(noTool.has_value());
  // Unlike the other texts this one has no prefix: ToolCommand returns it before it adds any
  // context.
  EXPECT_EQ(noTool.error().Text(), "no download tool configured for https://a.example/v");

  auto missing = Execute(std::stop_token(), task("no-such-tool-here"), env_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), prefix + "exec: \"no-such-tool-here\": executable file not found in $PATH");

  Task noDir = task();
  noDir.OutputDir = dir_ / "absent";
  auto chdirErr = Execute(std::stop_token(), noDir, env_);
  ASSERT_FALSE(chdirErr.has_value());
  EXPECT_EQ(chdirErr.error().Text(), prefix + "chdir " + (dir_ / "absent") + ": no such file or directory");
  // The errno survives the wrapping, so a caller can still test for it behind the prefix.
  EXPECT_TRUE(chdirErr.error().Is(ENOENT));

  setenv("FAKE_EXIT", "3", 1);
  auto exit3 = Execute(std::stop_token(), task(), env_);
  // Unset at once, so that later runs do not exit with 3 as well.
  unsetenv("FAKE_EXIT");
  ASSERT_FALSE(exit3.has_value());
  EXPECT_EQ(exit3.error().Text(), prefix + "exit status 3");

  // Earlier runs in this test have left calls already, so the count is compared with itself and
  // not with zero.
  const size_t started = tools_->Calls().size();
  std::stop_source stopped;
  stopped.request_stop();
  auto canceled = Execute(stopped.get_token(), task(), env_);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Text(), prefix + "context canceled");
  EXPECT_EQ(tools_->Calls().size(), started);  // nothing started
}

TEST_F(ExecuteTest, CancellationKillsTheChild) {
  // Ten minutes, far beyond the wait below, so an early end can only come from the kill.
  setenv("FAKE_SLEEP", "600", 1);
  std::stop_source stop;
  common::Result<void> result;
  std::thread runner([&] { result = Execute(stop.get_token(), task(), env_); });
  // The child has started once its record appears under calls/.
  ASSERT_TRUE(testing::WaitForEntry(dir_ / "calls", std::chrono::seconds(30)));
  // Stopped only after the start; a stop before it would give "context canceled", as in
  // ErrorForms, and kill nothing.
  stop.request_stop();
  // The thread writes `result`, so it is joined before the checks read it.
  runner.join();
  unsetenv("FAKE_SLEEP");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "error processing https://a.example/v: signal: killed");
}

// A task's time limit ends its tool and what the tool started, though the
// caller did not ask for a group of the tool's own.
TEST_F(ExecuteTest, TimeLimitEndsTheToolWithItsChildren) {
  using namespace std::chrono_literals;
  // The script leaves its child's process id in the file "child", which `started` reads below.
  testing::WriteFile(tools_->bin() + "/hung", "#!/bin/sh\n" + testing::HungToolBody(dir_ / "child"), 0755);
  Task t = task("hung");
  t.Timeout = 200ms;
  t.NullInput = true;  // a group of its own is refused to a tool reading a terminal
  // The limit counts from the end of `started`: the child runs by then.
  pid_t child = -1;
  auto started = [&](const ToolProcess&) {
    if (testing::WaitInDir(dir_.path(), [&] { return testing::FileExists(dir_ / "child"); }, 60s)) {
      child = std::stoi(testing::ReadFile(dir_ / "child"));
    }
  };
  ToolOutcome outcome;
  // Neither token can stop, so the limit alone ends the tool.
  const common::Status status = ExecuteWithTerm({}, {}, t, env_, &outcome, started);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::ProcessEnds(child, 60s)) << "the tool's child outlived the limit";
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "error processing https://a.example/v: timed out after 200ms");
  EXPECT_EQ(outcome.reason, "timed out after 200ms");
  // The limit reaches the tool as SIGTERM, where a stop of `cancel` is a SIGKILL.
  EXPECT_EQ(outcome.signal, SIGTERM);
}

// Succeeds with an empty list, which ToolCommand turns into an error naming the module.
class EmptyModule : public Module {
 public:
  common::Result<std::vector<std::string>> Command(const Task&) const override { return std::vector<std::string>{}; }
  std::string Name() const override { return "empty"; }
};

// Its error names no URL, so the test can see ToolCommand add the prefix.
class FailingModule : public Module {
 public:
  common::Result<std::vector<std::string>> Command(const Task&) const override {
    return common::Fail("bad list");
  }
  std::string Name() const override { return "failing"; }
};

TEST_F(ExecuteTest, Modules) {
  common::log::Capture cap;
  // Nothing here takes the modules out again, so they get tool names that the other tests do not
  // use.
  RegisterModule("empty-test-tool", std::make_shared<EmptyModule>());
  RegisterModule("failing-test-tool", std::make_shared<FailingModule>());
  auto empty = Execute(std::stop_token(), task("empty-test-tool"), env_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "error processing https://a.example/v: module empty produced no command");
  auto failing = Execute(std::stop_token(), task("failing-test-tool"), env_);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Text(), "error processing https://a.example/v: bad list");
  // Lookup is exact: another letter case is just a tool on PATH.
  EXPECT_EQ(moduleFor("Empty-Test-Tool"), nullptr);
}

TEST_F(ExecuteTest, LookPathSkipsWhatCannotRun) {
  // Mode 0644 has no execute bit; the folder below is passed over because it is no file.
  testing::WriteFile(tools_->bin() + "/plain", "not executable", 0644);
  testing::MakeDirs(tools_->bin() + "/folder");
  EXPECT_EQ(LookPath("fake", env_.Path).value_or(""), tools_->bin() + "/fake");
  EXPECT_FALSE(LookPath("plain", env_.Path).has_value());
  EXPECT_FALSE(LookPath("folder", env_.Path).has_value());
  EXPECT_EQ(LookPath("./rel/tool", env_.Path).value_or(""), "./rel/tool");  // a name with "/" is not looked up
}

}  // namespace
}  // namespace brimfetch::process
