#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/crypto.h"
#include "common/fd.h"
#include "common/fs.h"
#include "common/log.h"
#include "config/routes.h"
#include "config/internal.h"

namespace brimfetch::config {

namespace log = common::log;
using common::Error;
using common::UniqueFd;

namespace {

// `path` made absolute against the working folder, for a log line that must
// name the file beyond doubt.
std::string absolutePath(const std::string& path) {
  if (common::IsAbsPath(path)) return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string full = common::JoinPath(cwd, path);
  std::free(cwd);
  return full;
}

constexpr std::string_view kOpening = "Error opening config.yaml";
constexpr std::string_view kDecoding = "Error decoding config.yaml";
constexpr std::string_view kCreatingBackup = "Error creating backup-config.yaml";
constexpr std::string_view kCopying = "Error copying config.yaml";
constexpr std::string_view kCreating = "Error creating config.yaml";
constexpr std::string_view kWriting = "Error writing config.yaml";

// Serialises the check, backup and rewrite of a file that decodes as empty
// between processes that load the same configuration at once.
constexpr const char* kLockName = ".brimfetch-config.lock";

// Older backups are kept as backup-config.yaml.1, .2, ...; this many at most.
constexpr int kMaxKeptBackups = 100000;

tl::unexpected<StepError> stepFailed(Error err, std::string_view message) {
  return tl::unexpected<StepError>(StepError{std::move(err), message});
}

void logStep(const StepError& step) { log::Error(step.error.Text(), {{"message", std::string(step.message)}}); }

// The per-user configuration directory, "" when the environment gives none:
// XDG_CONFIG_HOME must be absolute; HOME is taken as it is.
// The per-user state folder: $XDG_STATE_HOME (absolute only, like the
// configuration's), else ~/.local/state; empty when neither is known.
std::string userStateDir(const common::Env& env) {
  if (!env.XdgStateHome.empty()) return common::IsAbsPath(env.XdgStateHome) ? env.XdgStateHome : "";
  if (!env.Home.empty()) return env.Home + "/.local/state";
  return "";
}

std::string userConfigDir(const common::Env& env) {
  if (!env.XdgConfigHome.empty()) return common::IsAbsPath(env.XdgConfigHome) ? env.XdgConfigHome : "";
  if (!env.Home.empty()) return env.Home + "/.config";
  return "";
}

// The file that `path` finally names after following symbolic links (even
// a dangling last one), so that a rename replaces the user's file and not
// the link that leads to it.
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) break;
    target.resize(static_cast<size_t>(n));
    path = common::IsAbsPath(target) ? common::CleanPath(target) : common::JoinPath(common::DirPath(path), target);
  }
  return path;
}

// Replaces `target` by `content` through a fresh file in the same folder that
// is synced and renamed over it, so the target is either wholly old or wholly
// new, even on a full disk. Errors name `shownAs`, the path the user gave.
StepStatus replaceFile(const std::string& target, std::string_view content, const std::string& shownAs,
                       std::string_view creating, std::string_view writing) {
  // A file the user made read-only stays as it is, as when it was written in place.
  if (::access(target.c_str(), F_OK) == 0 && ::eaccess(target.c_str(), W_OK) != 0) {
    return stepFailed(Error::FromErrno(errno, "open", shownAs), creating);
  }
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.Valid()) return stepFailed(Error::FromErrno(errno, "open", shownAs), creating);
  // A replaced file keeps its permission bits, as it did when written in place.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd.Get(), old.st_mode & 07777);

  StepStatus result;
  if (auto written = common::WriteAll(fd.Get(), content, shownAs); !written) {
    result = stepFailed(std::move(written.error()), writing);
  } else if (::fsync(fd.Get()) != 0) {
    result = stepFailed(Error::FromErrno(errno, "sync", shownAs), writing);
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    result = stepFailed(Error::FromErrno(errno, "rename", shownAs), creating);
  } else {
    // Make the rename itself durable; nothing to report if the folder refuses.
    UniqueFd dir(::open(common::DirPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) ::fsync(dir.Get());
    return result;
  }
  ::unlink(temp.c_str());
  return result;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Keeps the backup at `backup` as backup-config.yaml.N (the first free N)
// unless it is absent or already holds `content`. Returns the path it was
// kept as, or "".
tl::expected<std::string, StepError> keepOldBackup(const std::string& backup, std::string_view content) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return stepFailed(Error::FromErrno(errno, "stat", backup), kCreatingBackup);
  }
  if (S_ISDIR(st.st_mode)) return stepFailed(Error::FromErrno(EISDIR, "open", backup), kCreatingBackup);
  if (S_ISLNK(st.st_mode) && ::stat(backup.c_str(), &st) != 0) return std::string();  // dangling: holds nothing
  if (auto fd = common::OpenRegularFile(backup, kMaxConfigSize)) {
    auto old = common::ReadAll(fd->Get(), backup, kMaxConfigSize);
    if (old && *old == content) return std::string();
  }
  for (int n = 1; n <= kMaxKeptBackups; ++n) {
    const std::string kept = backup + "." + std::to_string(n);
    // link never replaces an existing name, so no earlier backup is lost.
    if (::link(backup.c_str(), kept.c_str()) == 0) return kept;
    if (errno != EEXIST) return stepFailed(Error::FromErrno(errno, "link", kept), kCreatingBackup);
  }
  return stepFailed(Error(backup + ": too many kept backups", common::ErrorKind::kTooLarge), kCreatingBackup);
}

// The example's values, for when the file cannot be replaced safely.
common::Status decodeExample(const ConfigPaths& paths, Config& cfg) {
  cfg = Config{};
  return decodeYAML(exampleConfigText(paths.Socket), cfg);
}

// The file decoded as empty: under the folder's lock, check again, back the
// file up and replace it by the example. `cfg` is the first decoding and
// receives the result. Logs each failure once.
common::Status replaceEmpty(const ConfigPaths& paths, Config& cfg) {
  const std::string lockPath = common::JoinPath(paths.Folder, kLockName);
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  int locked = -1;
  if (lock.Valid()) {
    while ((locked = ::flock(lock.Get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (locked != 0) {
    // Without the lock another start may be rewriting the file right now.
    Error err = Error::FromErrno(errno, "lock", lockPath);
    log::Info("config.yaml was empty; writing example config");
    log::Warnf("could not back up config.yaml (continuing with defaults): {}", err.Text());
    return decodeExample(paths, cfg);
  }

  // Another start may have replaced the file while this one waited.
  Config current;
  std::string content;
  if (auto decoded = decodeConfig(paths.File, current, &content); !decoded) {
    logStep(decoded.error());
    return common::Fail(decoded.error().error);
  }
  if (!isEmptyConfig(current)) {
    cfg = std::move(current);
    return {};
  }

  log::Info("config.yaml was empty; writing example config");
  std::string keptAs;
  if (auto backed = backupConfig(paths, content, keptAs); !backed) {
    logStep(backed.error());
    log::Warnf("could not back up config.yaml (continuing with defaults): {}", backed.error().error.Text());
    return decodeExample(paths, cfg);
  }
  if (keptAs.empty()) {
    log::Warnf("config.yaml backed up to {}", paths.Backup);
  } else {
    log::Warnf("config.yaml backed up to {} (previous backup kept as {})", paths.Backup, keptAs);
  }
  if (auto written = writeExampleConfig(paths); !written) {
    logStep(written.error());
    log::Warnf("could not write example config (continuing with defaults): {}", written.error().error.Text());
    cfg = std::move(current);
    return {};
  }
  // Nothing of the first reading may survive into the result.
  cfg = Config{};
  if (auto decoded = decodeConfig(paths.File, cfg); !decoded) {
    logStep(decoded.error());
    return common::Fail(decoded.error().error);
  }
  return {};
}

}  // namespace

std::string resolveConfigPath(std::string_view explicitPath, const common::Env& env) {
  if (!explicitPath.empty()) return common::CleanPath(explicitPath);
  // Used only when it is already there: the program never creates it.
  if (common::Exists(env.SystemConfigFile)) return env.SystemConfigFile;
  return "";
}

// The default files keep "queue.db", so an upgrade finds its journal; any
// other file gets a name of its own from its absolute path, so daemons of
// different files share a state folder without sharing a journal.
std::string journalName(const std::string& resolved, const std::string& file, const common::Env& env) {
  constexpr const char* kDefault = "queue.db";
  if (resolved.empty() || resolved == env.SystemConfigFile) return kDefault;
  const std::string full = common::CleanPath(absolutePath(file));
  if (const std::string dir = userConfigDir(env); !dir.empty()) {
    if (full == common::CleanPath(absolutePath(common::JoinPath(dir, "brimfetch/config.yaml")))) return kDefault;
  }
  // The file's own name first, for a reader of the folder.
  std::string stem = full.substr(full.rfind('/') + 1);
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  for (char& c : stem) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  if (stem.size() > 40) stem.resize(40);
  return "queue-" + stem + "-" + common::SHAHash(full).substr(0, 16) + ".db";
}

ConfigPaths ResolveConfigPaths(std::string_view explicitPath, const common::Env& env) {
  const std::string resolved = resolveConfigPath(explicitPath, env);
  ConfigPaths p;
  if (!resolved.empty()) {
    p.File = resolved;
    p.Folder = common::DirPath(resolved);
  } else {
    std::string dir = userConfigDir(env);
    p.Folder = dir.empty() ? "./" : common::JoinPath(dir, "brimfetch");
    p.File = common::JoinPath(p.Folder, "config.yaml");
  }
  p.Journal = journalName(resolved, p.File, env);
  // Always beside the file, whatever the file is called.
  p.Backup = common::JoinPath(resolved.empty() ? p.Folder : common::DirPath(resolved), "backup-config.yaml");
  // A plain prefix test on purpose: a system installation keeps its socket
  // under /run whatever the file under /etc is called.
  if (common::DirPath(resolved).compare(0, 4, "/etc") == 0) {
    p.Socket = "/run/brimfetch/brimfetch.sock";
    p.System = true;
    p.State = "/var/lib/brimfetch";
  } else {
    p.Socket = common::JoinPath(p.Folder, "brimfetch.sock");
    // Without a known home the configuration's folder keeps the state too.
    std::string state = userStateDir(env);
    p.State = state.empty() ? p.Folder : common::JoinPath(state, "brimfetch");
  }
  return p;
}

bool isEmptyConfig(const Config& cfg) {
  return cfg.Jobs.empty() && cfg.Tools.Default.empty() && cfg.Tools.Map.empty();
}

StepStatus decodeConfig(const std::string& file, Config& cfg, std::string* text, std::vector<UnknownKey>* unknown) {
  // A FIFO or a device is refused before reading, a huge file before it
  // fills memory.
  auto fd = common::OpenRegularFile(file, kMaxConfigSize);
  if (!fd) return stepFailed(std::move(fd.error()), kOpening);
  auto bytes = common::ReadAll(fd->Get(), file, kMaxConfigSize);
  if (!bytes) return stepFailed(std::move(bytes.error()), kDecoding);
  if (auto decoded = decodeYAML(*bytes, cfg, unknown); !decoded) {
    return stepFailed(std::move(decoded.error()), kDecoding);
  }
  if (text != nullptr) *text = std::move(*bytes);
  return {};
}

StepStatus backupConfig(const ConfigPaths& paths, std::string_view content, std::string& keptAs) {
  keptAs.clear();
  // Writing the backup would replace the configuration itself.
  if (sameFile(paths.File, paths.Backup)) {
    return stepFailed(Error(paths.Backup + ": same file as " + paths.File, common::ErrorKind::kInvalidArgument),
                      kCreatingBackup);
  }
  auto kept = keepOldBackup(paths.Backup, content);
  if (!kept) return tl::unexpected<StepError>(std::move(kept.error()));
  if (auto replaced = replaceFile(paths.Backup, content, paths.Backup, kCreatingBackup, kCopying); !replaced) {
    return replaced;
  }
  keptAs = std::move(*kept);
  return {};
}

StepStatus writeExampleConfig(const ConfigPaths& paths) {
  return replaceFile(followLinks(paths.File), exampleConfigText(paths.Socket), paths.File, kCreating, kWriting);
}

common::Result<Config> LoadConfig(const ConfigPaths& paths) {
  Config cfg;

  if (!common::Exists(paths.Folder)) {
    if (auto made = common::MkdirAll(paths.Folder); !made) {
      log::Error(made.error().Text(), {{"message", "Failed to create config directory"}});
      return common::Fail(made.error());
    }
  }

  if (common::Exists(paths.File)) {
    std::vector<UnknownKey> unknown;
    if (auto decoded = decodeConfig(paths.File, cfg, nullptr, &unknown); !decoded) {
      logStep(decoded.error());
      return common::Fail(decoded.error().error);
    }
    // Ignored as before, but a misspelt key no longer goes unnoticed.
    for (const UnknownKey& k : unknown) {
      const std::string line = std::to_string(k.line);
      if (k.suggestion.empty()) {
        log::Warn("unknown key ignored", {{"key", k.path}, {"line", line}, {"file", paths.File}});
      } else {
        log::Warn("unknown key ignored",
                  {{"key", k.path}, {"line", line}, {"file", paths.File}, {"did_you_mean", k.suggestion}});
      }
    }
    // Which file: the system-wide one takes over from the per-user one as
    // soon as it exists, and nothing else would tell.
    log::Info("loaded config.yaml", {{"path", absolutePath(paths.File)}});
    if (isEmptyConfig(cfg)) {
      if (auto replaced = replaceEmpty(paths, cfg); !replaced) return common::Fail(replaced.error());
    }
  } else {
    if (auto written = writeExampleConfig(paths); !written) {
      logStep(written.error());
      return common::Fail(written.error().error);
    }
    if (auto decoded = decodeConfig(paths.File, cfg); !decoded) {
      logStep(decoded.error());
      return common::Fail(decoded.error().error);
    }
    log::Info("generated example config.yaml");
  }

  if (cfg.Workers.Num < 1) cfg.Workers.Num = 3;
  if (cfg.Output.Folder.empty()) cfg.Output.Folder = "./output";
  if (cfg.Socket.Path.empty()) cfg.Socket.Path = paths.Socket;
  if (cfg.Socket.MaxURLs < 1) cfg.Socket.MaxURLs = kDefaultMaxURLs;
  if (cfg.Socket.MaxQueued < 1) cfg.Socket.MaxQueued = kDefaultMaxQueued;
  cfg.Socket.System = paths.System;
  if (cfg.State.Dir.empty()) cfg.State.Dir = paths.State;
  cfg.State.Journal = paths.Journal;
  cfg.Compiled = std::make_shared<const Routes>(cfg);
  return cfg;
}

common::Result<LoadedConfig> LoadForCommand(const CommandOptions& opts, const common::Env& env) {
  LoadedConfig loaded;
  loaded.Paths = ResolveConfigPaths(opts.ConfigFlag, env);
  auto cfg = LoadConfig(loaded.Paths);
  if (!cfg) return common::Fail(std::move(cfg.error()));
  loaded.Cfg = std::move(*cfg);
  if (opts.Verbose) {
    loaded.Cfg.Logging.Output = true;
    loaded.Cfg.Logging.Error = true;
  }
  return loaded;
}

}  // namespace brimfetch::config
