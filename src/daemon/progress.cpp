#include "daemon/progress.h"

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <system_error>

namespace brimfetch::daemon {
namespace {

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FolderSizes ScanFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  FolderSizes out;
  std::error_code ec;
  // Links are not followed: a link to a large folder is not the tool's work.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxScannedEntries) {
      out.complete = false;
      break;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.files.push_back({static_cast<int64_t>(st.st_size), nanos(st.st_mtim)});
  }
  return out;
}

int64_t ChangeMarkNow() {
  // The kernel stamps files from its coarse clock, which may lag the fine
  // one by a tick: a fine start time could make a file written just after
  // it look older.
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return nanos(t);
}

int64_t BytesWritten(const FolderSizes& now, int64_t sinceNs) {
  int64_t total = 0;
  for (const FolderSizes::File& f : now.files) {
    if (f.changedNs >= sinceNs) total += f.size;
  }
  return total;
}

}  // namespace brimfetch::daemon
