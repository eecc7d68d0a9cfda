/*
 * Watches the configuration's folder through inotify and runs an action once changes have settled.
 * watchConfig loops on FolderWatcher::Next, which drains the descriptor into a batch of decoded
 * events, and arms a DebounceTimer when a batch touches the configuration. The timer runs its
 * action on its own thread, so a slow action does not hold up the reading of events. Start has to
 * be called before the timer can run anything, and Stop is final.
 */
#include "daemon/watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "common/log.h"
#include "common/sync.h"

namespace brimfetch::daemon {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

common::Error errnoError(int err) { return common::Error(common::ErrnoText(err), err); }

}  // namespace

// Folds inotify's bits into the coarser kinds. A file moved into the folder counts as created, so
// saving by writing a temporary file and renaming it over the old one shows up as kCreate for the
// final name.
unsigned changeKinds(uint32_t mask) {
  unsigned kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreate;
  if (mask & IN_MODIFY) kinds |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kRename;
  if (mask & IN_ATTRIB) kinds |= kAttrib;
  return kinds;
}

// Compares the last path component only. Changes of attributes and moves away do not count, so a
// chmod of the file triggers nothing.
bool isConfigChange(const FileEvent& event) {
  const size_t slash = event.path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(event.path) : std::string_view(event.path).substr(slash + 1);
  return name == "config.yaml" && (event.kinds & (kCreate | kWrite | kRemove)) != 0;
}

common::Result<std::unique_ptr<FolderWatcher>> FolderWatcher::Create() {
  common::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.Valid()) return common::Fail(errnoError(errno));
  auto wait = common::DescriptorWait::Create();
  if (!wait) return common::Fail(errnoError(wait.error().Code()));
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(fd), std::move(*wait)));
}

// inotify returns the same descriptor for a folder it already watches, so adding one twice just
// rewrites its entry. `folders_` is also used by decode without a lock, so Add must not run at the
// same time as Next.
common::Status FolderWatcher::Add(const std::string& folder) {
  const int wd = ::inotify_add_watch(fd_.Get(), folder.c_str(), kWatchMask | IN_ONLYDIR);
  if (wd < 0) return common::Fail(errnoError(errno));
  folders_[wd] = folder;
  return {};
}

// Blocks until there is something to report. A stop request gives an empty batch with `ended`
// unset; `ended` means that no later call can bring more.
FolderWatcher::Batch FolderWatcher::Next(const std::stop_token& stop) {
  Batch batch;
  for (;;) {
    short revents = 0;
    auto woke = wait_.Wait(fd_.Get(), stop, &revents);
    if (!woke) {
      batch.errors.push_back(errnoError(woke.error().Code()));
      batch.ended = true;
      return batch;
    }
    if (*woke == common::DescriptorWait::Outcome::kStopped) return batch;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      batch.ended = true;
      return batch;
    }
    // Big enough for many events at once; the descriptor never blocks.
    alignas(inotify_event) char buf[16384];
    // Reads until the descriptor is empty, so that changes made together land in one batch. EAGAIN
    // is the normal way out; other errors except EINTR end the watch.
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
      if (n > 0) {
        decode(buf, static_cast<size_t>(n), batch);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        batch.errors.push_back(errnoError(errno));
        batch.ended = true;
      }
      break;
    }
    // A wakeup whose events were all dropped by decode leaves the batch empty, and the outer loop
    // waits again.
    if (!batch.events.empty() || !batch.errors.empty() || batch.overflowed || batch.ended) return batch;
  }
}

void FolderWatcher::decode(const char* buf, size_t len, Batch& out) {
  for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
    inotify_event ev;
    std::memcpy(&ev, buf + at, sizeof ev);
    const char* name = buf + at + sizeof ev;
    // Moves on before any of the `continue`s below, or the loop would decode the same record
    // forever. Records vary in length: "config.yaml" is padded to 16 bytes, which after the
    // 16-byte header puts the next record 32 bytes on.
    at += sizeof ev + ev.len;
    // Has to come before the folder lookup: an overflow record carries the descriptor -1, which
    // matches no folder and would be skipped.
    if (ev.mask & IN_Q_OVERFLOW) {
      out.overflowed = true;
      out.errors.emplace_back("event queue overflowed: changes may have been missed");
      continue;
    }
    auto folder = folders_.find(ev.wd);
    if (folder == folders_.end()) continue;
    if (ev.mask & IN_IGNORED) {
      // The folder was removed or unmounted: nothing more can come from it.
      out.errors.emplace_back("stopped watching " + folder->second + ": the folder is gone");
      folders_.erase(folder);
      if (folders_.empty()) out.ended = true;
      continue;
    }
    const unsigned kinds = changeKinds(ev.mask);
    if (kinds == 0) continue;
    // The name is padded with NULs up to ev.len.
    const size_t nameLen = ev.len == 0 ? 0 : ::strnlen(name, ev.len);
    std::string path = folder->second;
    if (nameLen > 0) path += "/" + std::string(name, nameLen);
    out.events.push_back({std::move(path), kinds});
  }
}

DebounceTimer::DebounceTimer(std::function<void()> action, std::chrono::nanoseconds settle)
    : action_(std::move(action)), settle_(settle) {}

DebounceTimer::~DebounceTimer() { Stop(); }

common::Status DebounceTimer::Start() {
  common::MutexLock lock(mu_);
  if (thread_.joinable() || stopped_) return {};
  common::Result<std::thread> t = common::StartThread("starting the reload timer", [this] { loop(); });
  if (!t) return common::Fail(std::move(t.error()));
  thread_ = std::move(*t);
  return {};
}

// Each call moves the expiry back. With a settle time of 500 ms, calls at 0 and 300 ms lead to one
// run at 800 ms.
void DebounceTimer::Arm() { schedule(Clock::now() + settle_); }

void DebounceTimer::Fire() { schedule(Clock::now()); }

void DebounceTimer::schedule(Clock::time_point at) {
  {
    common::MutexLock lock(mu_);
    if (stopped_) return;
    due_ = at;
  }
  cv_.notify_one();
}

void DebounceTimer::Stop() {
  std::thread thread;
  {
    common::MutexLock lock(mu_);
    stopped_ = true;
    due_.reset();
    // Taking the thread out under the lock lets only one of several callers join it. The join
    // comes after the lock is released because the loop needs the lock to see `stopped_`. It waits
    // for a running action, so the action itself must not call Stop.
    thread = std::move(thread_);
  }
  cv_.notify_one();
  if (thread.joinable()) thread.join();
}

void DebounceTimer::loop() {
  common::MutexLock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&]() REQUIRES(mu_) { return stopped_ || due_.has_value(); });
    if (stopped_) return;
    const Clock::time_point at = *due_;
    if (Clock::now() < at) {
      // Woken early only by Stop or by a new expiry replacing this one.
      cv_.wait_until(lock, at, [&]() REQUIRES(mu_) { return stopped_ || due_ != at; });
      continue;
    }
    // Cleared before the action runs, so an Arm during the action sets a new expiry that survives
    // and causes another run. The lock is dropped meanwhile, which also lets the action call Arm
    // itself.
    due_.reset();
    lock.unlock();
    action_();
    lock.lock();
  }
}

void watchConfig(std::stop_token stop, const std::string& configFile, DebounceTimer& timer,
                 const std::function<void()>& watching) {
  common::Result<std::unique_ptr<FolderWatcher>> watcher = FolderWatcher::Create();
  if (!watcher) {
    common::log::Errorf("failed to create config watcher: {}", watcher.error().Text());
    return;
  }
  // The folder is watched rather than the file because a watch follows the inode and would be lost
  // when an editor replaces the file by a rename.
  const std::string folder = common::DirPath(configFile);
  if (common::Status st = (*watcher)->Add(folder); !st) {
    common::log::Errorf("failed to watch config directory: {}", st.error().Text());
    return;
  }
  common::log::Info("watching config directory", {{"dir", folder}});
  // Called only once the watch is in place, so a change made after this callback is not missed.
  if (watching) watching();
  while (!stop.stop_requested()) {
    FolderWatcher::Batch batch = (*watcher)->Next(stop);
    for (const common::Error& err : batch.errors) common::log::Errorf("config watcher error: {}", err.Text());
    // An overflow counts as a change, since the lost events may have included the configuration's.
    bool changed = batch.overflowed;
    for (const FileEvent& ev : batch.events) changed = changed || isConfigChange(ev);
    // Events of one batch arrived together: one push of the timer stands for all.
    if (changed && !stop.stop_requested()) timer.Arm();
    if (batch.ended) break;
  }
}

}  // namespace brimfetch::daemon
