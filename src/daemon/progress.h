// How much a running tool has written into its folder: the sizes of the
// folder's files are taken once when the task starts, and compared with the
// folder as it is when someone asks. Nothing is watched in between.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace brimfetch::daemon {

// A folder's regular files (with those of its subfolders) and their sizes,
// by path. A folder that cannot be read gives what could be read of it.
struct FolderSizes {
  std::map<std::string, int64_t> files;
  bool complete = true;  // false: the bound cut the walk short
};

// At most this many entries are looked at per walk, so that a huge library
// folder costs a task's start a bounded time.
inline constexpr size_t kMaxScannedEntries = 20000;

FolderSizes ScanFolder(const std::string& dir);

// Bytes by which the files of `now` exceed those of `before`: new files
// whole, grown files by their growth; shrunk or removed files count nothing.
int64_t BytesWritten(const FolderSizes& before, const FolderSizes& now);

}  // namespace brimfetch::daemon
