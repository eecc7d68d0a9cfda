// How much a running tool has written into its folder: the time its task
// started is noted, and when someone asks, the folder's files changed since
// then are added up. Nothing is read when a task starts and nothing is
// watched in between.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimfetch::daemon {

// A folder's regular files (with those of its subfolders): each one's size
// and last change, in nanoseconds since the epoch. A folder that cannot be
// read gives what could be read of it.
struct FolderSizes {
  struct File {
    int64_t size = 0;
    int64_t changedNs = 0;
  };
  std::vector<File> files;
  bool complete = true;  // false: the bound cut the walk short
};

// At most this many entries are looked at per walk, so that a huge library
// folder costs a status request a bounded time.
inline constexpr size_t kMaxScannedEntries = 20000;

FolderSizes ScanFolder(const std::string& dir);

// The moment to compare files' change times with, on the clock the kernel
// stamps them with: a file written after this call never looks older.
int64_t ChangeMarkNow();

// The sizes of the files of `now` changed at or after `sinceNs`, whole:
// a file written since the task started counts with all its bytes.
int64_t BytesWritten(const FolderSizes& now, int64_t sinceNs);

}  // namespace brimfetch::daemon
