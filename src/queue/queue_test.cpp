#include "queue/queue.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"

namespace brimfetch::queue {
namespace {

config::Config Configured() {
  config::Config cfg;
  cfg.Tools.Default = "tool";
  cfg.Output.Folder = "/srv/out";
  return cfg;
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A task as a submission makes it under Configured(): a resume runs only
// what the configuration gives.
process::Task TaskFor(const std::string& url) {
  config::Config cfg = Configured();
  process::Request submission;
  submission.Folder = cfg.Output.Folder;
  return process::ResolveTask(cfg, submission, "https://q.example/" + url).value();
}

class LocalQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimfetch-queue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_ = Configured();
    cfg_.State.Dir = dir_ + "/state";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A queue whose pool takes what `take` says and records every offer.
  std::unique_ptr<Queue> Open(std::function<Offered(const process::Task&)> take) {
    Hooks hooks;
    hooks.offer = [this, take](const process::Task& t) {
      offered_.push_back(t.URL);
      return take(t);
    };
    hooks.workers = [] { return int64_t{1}; };
    hooks.poolStop = poolStop_.get_token();
    common::Result<std::unique_ptr<Queue>> q = OpenQueue(cfg_, std::move(hooks));
    EXPECT_TRUE(q.has_value()) << q.error().Text();
    return q ? std::move(*q) : nullptr;
  }

  std::string dir_;
  config::Config cfg_;
  std::stop_source poolStop_;
  std::vector<std::string> offered_;
};

TEST_F(LocalQueueTest, WhatAStopRefusedIsKeptCountedOnceAndResumedFirstAtTheNextStart) {
  {
    int n = 0;
    auto q = Open([&n](const process::Task&) { return n++ == 0 ? Offered::kQueued : Offered::kDropped; });
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(q->Cluster().has_value());
    EXPECT_EQ(q->ClaimFiring(config::Job{}, 0, std::chrono::system_clock::now()), Claim::kWon);
    ASSERT_TRUE(q->Start().has_value());
    common::log::Capture log;
    common::Result<int64_t> accepted = q->Accept({TaskFor("a"), TaskFor("b"), TaskFor("c")}, "uid 7");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, 1);
    // Refused tasks with a record are no drop: they wait for the next start.
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("dropped task")));
    q->Stop();
    q->Stop();
    const std::string text = log.Text();
    const std::string kept = "kept 2 task(s) in the journal that the stop could not queue";
    ASSERT_THAT(text, HasSubstr(kept));
    EXPECT_EQ(text.find(kept), text.rfind(kept)) << "counted twice: " << text;
  }
  // "a" was queued but never marked finished: it runs again, with the kept
  // ones, oldest first, on the resume's own thread.
  offered_.clear();
  common::log::Capture log;
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;
  auto q = Open([&](const process::Task&) {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
    return Offered::kQueued;
  });
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(q->Start().has_value());
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen >= 3; }));
  }
  q->Stop();  // joins the resume: offered_ is ours again
  EXPECT_THAT(log.Text(), HasSubstr("resuming 3 task(s) left unfinished by a previous run"));
  EXPECT_THAT(offered_, ElementsAre("https://q.example/a", "https://q.example/b", "https://q.example/c"));
}

TEST_F(LocalQueueTest, WithoutAJournalADroppedTaskIsLoggedAndNothingIsKept) {
  cfg_.State.Dir.clear();
  auto q = Open([](const process::Task&) { return Offered::kDropped; });
  ASSERT_NE(q, nullptr);
  // Without a journal the queue still follows its tasks (their ids and
  // history live in memory), so it observes the pools too.
  EXPECT_NE(q->Observer(), nullptr);
  common::log::Capture log;
  common::Result<int64_t> accepted = q->Accept({TaskFor("a")}, "uid 7");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, 0);
  q->Stop();
  EXPECT_THAT(log.Text(), HasSubstr("WARN dropped task during shutdown"));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("kept")));
}

config::QueueConfig Settings(std::string redis, std::string reclaimAfter = "") {
  config::QueueConfig q;
  q.Redis = std::move(redis);
  q.ReclaimAfter = std::move(reclaimAfter);
  return q;
}

TEST(CheckSettings, NamesTheSettingTheDaemonWouldRefuse) {
  const struct {
    config::QueueConfig queue;
    std::string key;  // empty: no problem
    std::string text;
  } cases[] = {
      {Settings(""), "", ""},
      {Settings("", "5ms"), "", ""},  // no shared queue: not read
      {Settings("redis://127.0.0.1:1/0", "1s"), "", ""},
      {Settings("redis://127.0.0.1:1/0", "5ms"), "queue.reclaim_after",
       "queue.reclaim_after: 5ms is under the least of 1s"},
      {Settings("redis://127.0.0.1:1/0", "soon"), "queue.reclaim_after", "queue.reclaim_after: "},
      {Settings("http://127.0.0.1:1/0"), "queue.redis", "invalid queue.redis"},
  };
  for (const auto& c : cases) {
    std::optional<journal::BadSetting> bad = CheckSettings(c.queue);
    if (c.key.empty()) {
      EXPECT_FALSE(bad.has_value()) << c.queue.Redis << " " << c.queue.ReclaimAfter << ": " << bad->error.Text();
      continue;
    }
    ASSERT_TRUE(bad.has_value()) << c.queue.Redis << " " << c.queue.ReclaimAfter;
    EXPECT_EQ(bad->key, c.key);
    EXPECT_THAT(bad->error.Text(), ::testing::StartsWith(c.text));
  }
}

}  // namespace
}  // namespace brimfetch::queue
