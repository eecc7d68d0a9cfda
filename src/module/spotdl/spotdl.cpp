#include "module/spotdl/spotdl.h"

#include <sys/stat.h>

#include <memory>

#include "common/fold.h"
#include "common/fs.h"
#include "common/text.h"
#include "process/proxy.h"
#include "urls/valid.h"

namespace brimfetch::spotdl {
namespace {

// The identifier becomes a file name and a tool argument after decoding: a
// NUL would cut the name short (naming some other file), a leading "-" would
// read as an option, a "/" would leave the output folder, and controls have
// no place in a name.
bool usableAsSaveName(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  return !common::AnyCodePoint(
      id, [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/'; });
}

}  // namespace

SpotifyPage spotifyID(std::string_view url) {
  const auto parsed = urls::ParseRequestURI(url);
  if (!parsed) return {};
  // Case-sensitive on purpose, and without a dot boundary.
  if (!std::string_view(parsed->host).ends_with(kSpotifyDomain)) return {};

  std::string_view path = parsed->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view kind = path.substr(0, slash);
  std::string_view id = path.substr(slash + 1);
  if (!usableAsSaveName(id)) return {};
  return {std::string(id), std::string(kind)};
}

bool isList(std::string_view kind) {
  return kind == "playlist" || kind == "album" || kind == "artist";
}

common::Result<std::vector<std::string>> SpotdlModule::Command(const process::Task& task) const {
  std::vector<std::string> argv{task.Tool};
  for (auto& a : process::ProxyFor(task).args) argv.push_back(std::move(a));

  const SpotifyPage page = spotifyID(task.URL);
  if (!page.id.empty() && isList(page.kind)) {
    // The save file holds the list after the first sync, so later runs
    // need only it. Any failure to examine it counts as a first run.
    std::string saveFile = page.id + ".spotdl";
    struct stat st {};
    const bool present = ::stat(common::JoinPath(task.OutputDir, saveFile).c_str(), &st) == 0;
    argv.emplace_back("sync");
    if (present) {
      argv.push_back(std::move(saveFile));
    } else {
      argv.push_back(task.URL);
      argv.emplace_back("--save-file");
      argv.push_back(std::move(saveFile));
    }
    argv.emplace_back("--sync-without-deleting");
  } else {
    argv.push_back(task.URL);
  }

  for (auto& piece : common::SplitFields(task.Args)) argv.push_back(std::move(piece));
  argv.insert(argv.end(), task.ArgList.begin(), task.ArgList.end());
  return argv;
}

std::string SpotdlModule::Name() const { return "spotdl"; }

void Register() {
  auto module = std::make_shared<const SpotdlModule>();
  process::RegisterModule("spot-dl", module);
  process::RegisterModule("spotdl", module);
}

}  // namespace brimfetch::spotdl
