/*
 * Exercises inotify mask translation, the folder watcher, the debounce timer and the configuration
 * loop with real files under /tmp and real threads. Calls lets a test thread wait for work done on
 * another thread, and Deadline bounds the loops around Next, so a lost event there shows as a
 * failed check instead of a hang. A watch has to be in place before the folder is changed, since
 * inotify reports nothing that happened earlier. Timer tests use an hour for a delay that must not
 * run out and 0ns where the action should follow a request at once.
 */
#include "daemon/watcher.h"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"

namespace brimfetch::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A passing wait ends on its condition, so the full bound is spent only when something expected
// fails to happen.
constexpr auto kBound = 30s;

// Counts calls and lets a test wait for the n-th one.
class Calls {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  // The count is kept, so calls made before the wait began are included: after three calls
  // WaitFor(2) returns at once. False means the bound passed first.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return n_ >= n; });
  }
  // Only a snapshot while the counted thread still runs; it is final once that thread has been
  // stopped.
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Stops its source after the bound, so a wait that should have ended long
// before cannot hang the test.
class Deadline {
 public:
  Deadline()
      : thread_([this](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // Nothing notifies cv and the predicate stays false, so the wait ends either by timeout
          // or because the jthread's own token fired. wait_for returns false in both cases, hence
          // the second check: source_ is stopped on timeout only, not when the Deadline is merely
          // destroyed.
          if (!cv.wait_for(lock, own, kBound, [] { return false; }) && !own.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  std::stop_token Token() const { return source_.get_token(); }
  void Stop() { source_.request_stop(); }

 private:
  // Must stay declared before thread_: the thread uses it from its start, and the jthread's
  // destructor joins before this member is destroyed.
  std::stop_source source_;
  std::jthread thread_;
};

class TempFolder {
 public:
  TempFolder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/brimfetch-watch-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates the file or truncates an old one. The temporary stream is closed at the end of the
// statement, so the text has reached the file when this returns.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ChangeKinds, InotifyMasksMapToTheFiveKinds) {
  struct Case {
    uint32_t mask;
    unsigned kinds;
  } cases[] = {
      {IN_CREATE, kCreate},
      {IN_MOVED_TO, kCreate},  // moved in under the name
      {IN_MODIFY, kWrite},
      {IN_DELETE, kRemove},
      {IN_DELETE_SELF, kRemove},
      {IN_MOVED_FROM, kRename},  // moved away or renamed: its old name
      {IN_MOVE_SELF, kRename},
      {IN_ATTRIB, kAttrib},
      {IN_CREATE | IN_ISDIR, kCreate},
      {IN_MODIFY | IN_ATTRIB, kWrite | kAttrib},
      {IN_CLOSE_WRITE, 0},
      {IN_OPEN | IN_ACCESS, 0},
  };
  // Compares for equality, so a surplus kind fails as well as a missing one. IN_ISDIR adds nothing
  // to the result, and IN_CLOSE_WRITE maps to no kind because a write is taken from IN_MODIFY.
  for (const Case& c : cases) EXPECT_EQ(changeKinds(c.mask), c.kinds) << std::hex << c.mask;
}

TEST(IsConfigChange, OnlyCreateWriteOrRemoveOfAFileNamedExactlyConfigYaml) {
  struct Case {
    std::string path;
    unsigned kinds;
    bool counts;
  } cases[] = {
      {"/etc/brimfetch/config.yaml", kCreate, true},
      {"/etc/brimfetch/config.yaml", kWrite, true},
      {"/etc/brimfetch/config.yaml", kRemove, true},
      {"/etc/brimfetch/config.yaml", kWrite | kAttrib, true},
      {"config.yaml", kWrite, true},
      {"/etc/brimfetch/config.yaml", kRename, false},
      {"/etc/brimfetch/config.yaml", kAttrib, false},
      {"/etc/brimfetch/Config.yaml", kWrite, false},
      {"/etc/brimfetch/config.yaml.swp", kWrite, false},
      {"/etc/brimfetch/other.yaml", kCreate, false},
      {"/etc/config.yaml/x", kWrite, false},
      {"/etc/brimfetch", kRemove, false},
  };
  // One accepted kind is enough, as kWrite | kAttrib shows, and only the last path component is
  // compared: /etc/config.yaml/x does not count.
  for (const Case& c : cases) EXPECT_EQ(isConfigChange({c.path, c.kinds}), c.counts) << c.path << " " << c.kinds;
}

// Real file operations in a watched folder, and the event each must produce.
TEST(FolderWatcher, ReportsTheKindOfEachChangeWithThePath) {
  struct Case {
    const char* what;
    std::function<void(const TempFolder&)> before;
    std::function<void(const TempFolder&)> change;
    std::string name;
    unsigned kinds;
  } cases[] = {
      {"create", {}, [](const TempFolder& d) { Write(d / "a", "x"); }, "a", kCreate},
      {"write", [](const TempFolder& d) { Write(d / "a", "x"); },
       [](const TempFolder& d) { std::ofstream(d / "a", std::ios::app) << "y"; }, "a", kWrite},
      {"remove", [](const TempFolder& d) { Write(d / "a", "x"); },
       [](const TempFolder& d) { std::remove((d / "a").c_str()); }, "a", kRemove},
      {"chmod", [](const TempFolder& d) { Write(d / "a", "x"); },
       [](const TempFolder& d) { chmod((d / "a").c_str(), 0600); }, "a", kAttrib},
      {"rename: old name", [](const TempFolder& d) { Write(d / "a", "x"); },
       [](const TempFolder& d) { std::rename((d / "a").c_str(), (d / "b").c_str()); }, "a", kRename},
      {"rename over: new name", [](const TempFolder& d) { Write(d / "tmp", "x"), Write(d / "a", "y"); },
       [](const TempFolder& d) { std::rename((d / "tmp").c_str(), (d / "a").c_str()); }, "a", kCreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    // Runs before the watcher exists, so the events of the preparation cannot be mistaken for
    // those of the change.
    if (c.before) c.before(dir);
    auto watcher = FolderWatcher::Create();
    ASSERT_TRUE(watcher.has_value()) << watcher.error().Text();
    ASSERT_TRUE((*watcher)->Add(dir.path()).has_value());
    // No Next is waiting yet, but the kernel queues events from Add onwards, so nothing is lost.
    c.change(dir);

    Deadline deadline;
    bool seen = false;
    // One operation can raise several events, spread over several batches: writing a new file
    // gives a create and then a write. The loop reads on until the wanted one appears.
    while (!seen && !deadline.Token().stop_requested()) {
      FolderWatcher::Batch batch = (*watcher)->Next(deadline.Token());
      EXPECT_TRUE(batch.errors.empty());
      ASSERT_FALSE(batch.ended);
      for (const FileEvent& ev : batch.events) {
        // Tests for the wanted bits only, since an event may carry further kinds.
        if (ev.path == dir / c.name && (ev.kinds & c.kinds) == c.kinds) seen = true;
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST(FolderWatcher, EndsWhenTheWatchedFolderIsRemoved) {
  TempFolder parent;
  const std::string dir = parent / "watched";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  auto watcher = FolderWatcher::Create();
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->Add(dir).has_value());
  ASSERT_EQ(rmdir(dir.c_str()), 0);

  Deadline deadline;
  FolderWatcher::Batch batch;
  while (!batch.ended && !deadline.Token().stop_requested()) batch = (*watcher)->Next(deadline.Token());
  // Each pass of the loop replaces the batch, so the checks below require the error to arrive in
  // the same batch that reports the end. If the deadline cut the loop short, this check fails.
  ASSERT_TRUE(batch.ended);
  ASSERT_EQ(batch.errors.size(), 1u);
  EXPECT_EQ(batch.errors[0].Text(), "stopped watching " + dir + ": the folder is gone");
}

TEST(FolderWatcher, StopEndsAWaitWithNothingReported) {
  TempFolder dir;
  auto watcher = FolderWatcher::Create();
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->Add(dir.path()).has_value());
  std::stop_source stop;
  // The stop may come before Next begins to wait or while it sleeps; either way the batch must be
  // empty and not ended.
  std::thread stopper([&] { stop.request_stop(); });
  FolderWatcher::Batch batch = (*watcher)->Next(stop.get_token());
  stopper.join();
  EXPECT_TRUE(batch.events.empty());
  EXPECT_FALSE(batch.ended);
}

TEST(DebounceTimer, ALaterRequestReplacesThePendingOne) {
  Calls calls;
  DebounceTimer timer([&] { calls.Add(); }, 1h);
  ASSERT_TRUE(timer.Start().has_value());
  timer.Arm();
  timer.Arm();
  timer.Fire();  // replaces the hour-long wait
  ASSERT_TRUE(calls.WaitFor(1));
  // Stop joins the timer's thread, so the count read next can no longer change.
  timer.Stop();
  EXPECT_EQ(calls.Count(), 1);
}

TEST(DebounceTimer, StopDropsThePendingExpiryAndLaterRequests) {
  Calls calls;
  DebounceTimer timer([&] { calls.Add(); }, 1h);
  ASSERT_TRUE(timer.Start().has_value());
  timer.Arm();
  timer.Stop();
  timer.Fire();
  // Start must still report success on a stopped timer, although the Fire before it was ignored
  // and there is nothing to run.
  ASSERT_TRUE(timer.Start().has_value());
  EXPECT_EQ(calls.Count(), 0);
}

TEST(DebounceTimer, ARequestBeforeStartRunsOnceStarted) {
  Calls calls;
  DebounceTimer timer([&] { calls.Add(); }, 1h);
  // Fire rather than Arm, as Arm would put the action an hour away.
  timer.Fire();
  ASSERT_TRUE(timer.Start().has_value());
  EXPECT_TRUE(calls.WaitFor(1));
}

// A request during a running action runs the action once more afterwards,
// never beside it.
TEST(DebounceTimer, ActionsRunOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0;
  Calls started, ended;
  // Declared after everything the action refers to, so it is destroyed first and its thread has
  // ended before those locals go.
  DebounceTimer timer(
      [&] {
        {
          std::unique_lock lock(mu);
          // Two actions side by side would raise running to 2 and leave that in most, even after
          // both have ended.
          most = std::max(most, ++running);
        }
        started.Add();
        std::unique_lock lock(mu);
        // The bound matters when a failed ASSERT leaves the test early: release is then never set,
        // and the timer's destructor waits for this action.
        cv.wait_for(lock, kBound, [&] { return release; });
        --running;
        lock.unlock();
        ended.Add();
      },
      0ns);
  ASSERT_TRUE(timer.Start().has_value());
  timer.Fire();
  ASSERT_TRUE(started.WaitFor(1));
  // The first action is known to be running and held here, so this request falls in the middle of
  // it. release stays true afterwards, so the second run passes straight through.
  timer.Fire();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(ended.WaitFor(2));
  timer.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 1);
}

class WatchConfig : public ::testing::Test {
 protected:
  void Watch(const std::string& configFile) {
    ASSERT_TRUE(timer_.Start().has_value());
    // configFile is captured by value because the thread outlives this call. The jthread passes in
    // its own stop token, which ends watchConfig.
    thread_ = std::jthread([this, configFile](std::stop_token stop) {
      watchConfig(stop, configFile, timer_, [this] { watching_.Add(); });
    });
    // Returns only once the folder is watched; a change made sooner could go unseen.
    ASSERT_TRUE(watching_.WaitFor(1));
  }
  // Each change to the watched file must reach the timer.
  void ExpectReload(const std::function<void()>& change) {
    const int before = calls_.Count();
    change();
    // One save may cause several runs, so this asks for at least one more: from a count of 2, any
    // count from 3 up passes.
    EXPECT_TRUE(calls_.WaitFor(before + 1));
  }

  TempFolder dir_;
  Calls calls_;
  Calls watching_;
  DebounceTimer timer_{[this] { calls_.Add(); }, 0ns};
  // Last member, so destroyed first: its destructor stops and joins watchConfig while timer_ and
  // the counters it uses still exist.
  std::jthread thread_;
};

TEST_F(WatchConfig, EveryKindOfSaveOfTheFileArmsTheTimer) {
  const std::string file = dir_ / "config.yaml";
  Watch(file);
  ExpectReload([&] { Write(file, "a"); });
  ExpectReload([&] { std::ofstream(file, std::ios::app) << "b"; });
  ExpectReload([&] {
    // The temporary name is not config.yaml, so this write is ignored; the rename over the file is
    // what arms the timer, reported as a create of the new name.
    Write(dir_ / ".config.yaml.tmp", "c");
    std::rename((dir_ / ".config.yaml.tmp").c_str(), file.c_str());
  });
  ExpectReload([&] { std::remove(file.c_str()); });
  thread_.request_stop();
  thread_.join();
}

TEST_F(WatchConfig, MissingFolderIsLoggedAndNothingIsWatched) {
  common::log::Capture log;
  // A default-constructed token can never fire, so watchConfig has to return by itself on the
  // failure.
  watchConfig(std::stop_token(), dir_ / "gone/config.yaml", timer_);
  EXPECT_THAT(log.Text(), HasSubstr("ERRO failed to watch config directory: no such file or directory"));
}

// Run in a process of its own: it lowers the descriptor limit so that the
// next descriptor is refused, and tells whether the failure was logged.
int WatchWithoutDescriptors() {
  // dup returns the lowest free number, and the limit is one above the highest number allowed.
  // With 0 to 2 open it gives 3, and a limit of 3 leaves no number free.
  const int lowest = dup(0);
  close(lowest);
  const rlimit lim{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
  // Exit code 2 tells a failed setup from 1, a missing log line.
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
  common::log::Capture log;
  DebounceTimer timer([] {}, 0ns);
  watchConfig(std::stop_token(), "/tmp/config.yaml", timer);
  return log.Text().find("ERRO failed to create config watcher: too many open files") != std::string::npos ? 0 : 1;
}

TEST(WatchConfigDeathTest, NoDescriptorLeftIsLoggedAsAWatcherThatCannotBeCreated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own once the limit is reached";
#endif
  // This style runs the test binary afresh for the child instead of continuing in a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit hands the result over as the exit code without running static destructors or exit
  // handlers under the lowered limit.
  EXPECT_EXIT(std::_Exit(WatchWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimfetch::daemon
