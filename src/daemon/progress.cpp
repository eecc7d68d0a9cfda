#include "daemon/progress.h"

#include <filesystem>
#include <system_error>

namespace brimfetch::daemon {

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
    std::error_code statEc;
    const fs::file_status st = it->symlink_status(statEc);
    if (statEc || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(statEc);
    if (!statEc) out.files[it->path().string()] = static_cast<int64_t>(size);
  }
  return out;
}

int64_t BytesWritten(const FolderSizes& before, const FolderSizes& now) {
  int64_t total = 0;
  for (const auto& [path, size] : now.files) {
    auto was = before.files.find(path);
    const int64_t old = was == before.files.end() ? 0 : was->second;
    if (size > old) total += size - old;
  }
  return total;
}

}  // namespace brimfetch::daemon
