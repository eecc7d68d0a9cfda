#include "cli/doomed.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "process/runner.h"

namespace brimfetch::cli {
namespace {

// The one tool every URL goes to, when that is known before reading them.
std::optional<std::string> onlyTool(const config::Config& cfg, const process::Request& request) {
  if (!request.Tool.empty()) return request.Tool;
  if (cfg.Tools.Map.empty()) return cfg.Tools.Default;
  return std::nullopt;
}

}  // namespace

void WarnIfEveryDownloadFails(const config::Config& cfg, const process::Request& request, const common::Env& env) {
  // In the order the runner checks them, so the warning gives the reason
  // each URL's error will give.
  if (const auto tool = onlyTool(cfg, request)) {
    if (tool->empty()) {
      common::log::Warn("every download will fail: no download tool is configured; pass --tool or set tools.default");
      return;
    }
    if (auto found = process::LookPath(*tool, env.Path); !found) {
      common::log::Warn("every download will fail: the download tool cannot be started",
                        {{"tool", *tool}, {"reason", found.error().Text()}});
      return;
    }
  }
  const std::string& folder = request.Folder;
  if (folder.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const int err = ::stat(folder.c_str(), &st) != 0 ? errno : ENOTDIR;
    common::log::Warn("every download will fail: the output folder is missing; create it or pass -o FOLDER",
                      {{"folder", folder}, {"reason", common::Error::FromErrno(err, "chdir", folder).Text()}});
  }
}

}  // namespace brimfetch::cli
