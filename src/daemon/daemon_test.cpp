#include "daemon/daemon.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/log.h"
#include "daemon/internal.h"
#include "daemon/test_recorder.h"

namespace brimfetch::daemon {

// Stands in for the hot reload's pool swap: publishes a fresh pool and hands
// back the one it replaced, still open.
class DaemonPeer {
 public:
  static std::shared_ptr<Pool> SwapPool(Daemon& d) {
    std::shared_ptr<Pool> fresh = std::move(*newPool(d.poolCtx_.Token(), *d.currentConfig(), d.seams_->execute));
    common::WriterMutexLock lock(d.mu_);
    std::swap(d.pool_, fresh);
    return fresh;
  }
};

namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::kBound;
using testsupport::MakeTask;
using testsupport::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimfetch-daemon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.Workers.Num = 1;  // one worker runs the tasks in queue order
    cfg_.Tools.Default = "fake-tool";
    cfg_.Output.Folder = dir_;
    cfg_.Socket.Path = dir_ + "/brimfetch.sock";
  }

  void TearDown() override {
    if (run_.valid()) Stop();
    std::filesystem::remove_all(dir_);
  }

  // Runs the daemon on a thread of its own and returns once it waits for its signal.
  void Start() {
    Seams seams;
    seams.execute = rec_.Fn();
    seams.running = [this] { running_.Set(); };
    seams.offering = offering_;
    d_ = NewDaemon(std::make_shared<const config::Config>(cfg_), {}, std::move(seams));
    run_ = std::async(std::launch::async, [this] { return d_->Run(stop_.get_token()); });
    ASSERT_TRUE(running_.Wait());
  }

  // Stops the daemon and waits, with the bound, for Run to return.
  common::Status Stop() {
    stop_.request_stop();
    EXPECT_EQ(run_.wait_for(kBound), std::future_status::ready);
    return run_.get();
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  config::Config cfg_;
  Recorder rec_;
  Event running_;
  std::function<void()> offering_;
  std::stop_source stop_;
  std::unique_ptr<Daemon> d_;
  std::future<common::Status> run_;
};

TEST_F(DaemonTest, StopDrainsEveryQueuedTaskBeforeRunReturns) {
  rec_.Hold("u0");
  Start();
  ASSERT_TRUE(d_->submit(MakeTask("u0", "tool")));
  ASSERT_TRUE(rec_.WaitStarted("u0"));
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(d_->submit(MakeTask("u" + std::to_string(i), "tool", 10ms)));
  WriteFile("brimfetch.sock", "");  // stands in for the socket file

  stop_.request_stop();
  EXPECT_NE(run_.wait_for(0s), std::future_status::ready);
  rec_.Open("u0");
  ASSERT_EQ(run_.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());

  EXPECT_THAT(rec_.Urls(), ElementsAre("u0", "u1", "u2", "u3", "u4"));
  // The downloads are told to stop only after the queue has drained.
  for (const auto& call : rec_.Calls()) EXPECT_FALSE(call.stopped) << call.task.URL;
  EXPECT_FALSE(std::filesystem::exists(cfg_.Socket.Path));

  common::log::Capture log;
  EXPECT_FALSE(d_->submit(MakeTask("late", "tool")));
  EXPECT_THAT(log.Text(),
              HasSubstr("WARN dropped task during shutdown: task sent to a closed queue"));
  EXPECT_EQ(rec_.Urls().size(), 5u);
}

TEST_F(DaemonTest, EnqueueJobQueuesValidUrlsInOrderAndLogsEachInvalidOne) {
  Start();
  config::Job job;
  job.Input.File = WriteFile("urls.txt",
                             "https://a.example/1\n"
                             "example.com/no-scheme\n"
                             "\n"
                             "  https://b.example/2  \n"
                             "not a url\n"
                             "https://c.example/3\n");
  common::log::Capture log;
  d_->enqueueJob(job);
  ASSERT_TRUE(Stop().has_value());

  EXPECT_THAT(rec_.Urls(), ElementsAre("https://a.example/1", "https://b.example/2", "https://c.example/3"));
  for (const auto& call : rec_.Calls()) EXPECT_EQ(call.task.Tool, "fake-tool");
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("ERRO invalid URL provided: example.com/no-scheme"));
  EXPECT_THAT(text, HasSubstr("ERRO invalid URL provided: not a url"));
}

TEST_F(DaemonTest, EnqueueJobWithoutUsableInputQueuesNothing) {
  Start();
  config::Job missing;
  missing.Input.File = dir_ + "/missing.txt";
  config::Job empty;

  common::log::Capture log;
  d_->enqueueJob(missing);
  const std::string afterMissing = log.Text();
  d_->enqueueJob(empty);
  const std::string afterEmpty = log.Text();
  ASSERT_TRUE(Stop().has_value());

  EXPECT_THAT(afterMissing, HasSubstr("ERRO error reading job input: "));
  EXPECT_THAT(afterMissing, HasSubstr("missing.txt"));
  EXPECT_EQ(afterEmpty, afterMissing) << "a job with no input logs nothing";
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(DaemonTest, TaskRefusedByAReplacedPoolGoesToTheCurrentPool) {
  // Between submit's read of the pool and its offer, a reload replaces the
  // pool and the old one is drained and closed.
  std::shared_ptr<Pool> old;
  bool swapped = false;
  offering_ = [&] {
    if (std::exchange(swapped, true)) return;
    old = DaemonPeer::SwapPool(*d_);
    old->Shutdown();
  };
  Start();
  common::log::Capture log;
  EXPECT_TRUE(d_->submit(MakeTask("late", "tool")));
  EXPECT_TRUE(swapped);
  EXPECT_THAT(log.Text(), Not(HasSubstr("dropped task")));
  ASSERT_TRUE(Stop().has_value());
  EXPECT_THAT(rec_.Urls(), ElementsAre("late"));
}

TEST(ConfigHashTest, DigestOfTheFileBytesOrEmpty) {
  char tmpl[] = "/tmp/brimfetch-hash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/abc") << "abc";
  std::ofstream(dir + "/empty");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir + "/abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {dir + "/empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {dir + "/missing", ""},
      {dir, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(configHash(c.path), c.want) << c.path;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimfetch::daemon
