// Hot reload plumbing: a folder watcher on inotify, the timer that lets a
// burst of saves settle into one reload, and the loop that joins the two for
// the configuration file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/mutex.h"
#include "common/sync.h"

namespace brimfetch::daemon {

// How long the configuration must stay unchanged before it is reloaded.
inline constexpr std::chrono::milliseconds kReloadDelay{300};

// Kinds of change the folder watcher reports; one event may carry several.
enum ChangeKind : unsigned {
  kCreate = 1u << 0,  // also a file moved into the folder under this name
  kWrite = 1u << 1,
  kRemove = 1u << 2,
  kRename = 1u << 3,  // the old name of a file moved away or renamed
  kAttrib = 1u << 4,
};

struct FileEvent {
  std::string path;  // the watched folder, "/" and the entry's name; the folder alone for itself
  unsigned kinds = 0;
};

// The kinds an inotify event mask stands for.
unsigned changeKinds(uint32_t mask);

// True for a create, write or remove of an entry named exactly config.yaml.
bool isConfigChange(const FileEvent& event);

/// Reports changes of entries in the folders added to it. Waits never poll:
/// Next sleeps on the inotify descriptor and a stop descriptor together.
class FolderWatcher {
 public:
  // What one wait gave: any mix of events and errors, or the end of the
  // streams (the watcher broke down or no folder is watched any more).
  struct Batch {
    std::vector<FileEvent> events;
    std::vector<common::Error> errors;
    bool overflowed = false;  // the kernel dropped events: any change may be among them
    bool ended = false;
  };

  static common::Result<std::unique_ptr<FolderWatcher>> Create();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches the folder itself, not a file in it: an editor's rename over a
  // file would leave a file watch on the old inode.
  common::Status Add(const std::string& folder);

  // Blocks until something is reported or `stop` fires (then the batch is
  // empty and not ended).
  Batch Next(const std::stop_token& stop);

 private:
  FolderWatcher(common::UniqueFd inotifyFd, common::DescriptorWait wait)
      : fd_(std::move(inotifyFd)), wait_(std::move(wait)) {}
  void decode(const char* buf, size_t len, Batch& out);

  const common::UniqueFd fd_;
  common::DescriptorWait wait_;  // used by Next's thread only
  std::map<int, std::string> folders_;  // watch descriptor -> folder; used by Next's thread only
};

/// A one-shot timer that can be pushed back: the action runs once the last
/// Arm's delay has passed, on the timer's own thread, so actions never
/// overlap. Idle, it sleeps without a deadline.
class DebounceTimer {
 public:
  using Clock = std::chrono::steady_clock;

  DebounceTimer(std::function<void()> action, std::chrono::nanoseconds settle);
  // Stop().
  ~DebounceTimer();
  DebounceTimer(const DebounceTimer&) = delete;
  DebounceTimer& operator=(const DebounceTimer&) = delete;

  // Starts the timer's thread. A request made before counts from then. An
  // error when the system refuses the thread.
  common::Status Start() EXCLUDES(mu_);
  // (Re)starts the delay: a pending expiry is replaced by one `settle` from now.
  void Arm() EXCLUDES(mu_);
  // Replaces a pending expiry by an immediate one.
  void Fire() EXCLUDES(mu_);
  // Drops a pending expiry, waits for an action that is running and ends the
  // thread. Requests made afterwards are ignored. Not from within the action.
  void Stop() EXCLUDES(mu_);

 private:
  void schedule(Clock::time_point at) EXCLUDES(mu_);
  void loop() EXCLUDES(mu_);

  const std::function<void()> action_;
  const std::chrono::nanoseconds settle_;
  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> due_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // owned; joined by Stop
};

// Follows the folder of `configFile` (fixed for the life of the watcher)
// until `stop` fires or the watcher's streams end, arming `timer` at every
// change that isConfigChange accepts. An overflow of the event queue may have
// hidden such a change, so it arms the timer as well. Failures are logged,
// and so is the folder once it is watched; `watching` (for tests) is called
// then too.
void watchConfig(std::stop_token stop, const std::string& configFile, DebounceTimer& timer,
                 const std::function<void()>& watching = {});

}  // namespace brimfetch::daemon
