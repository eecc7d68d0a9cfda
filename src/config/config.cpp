#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/fs.h"
#include "common/log.h"
#include "config/internal.h"

namespace brimfetch::config {

std::string ConfigPathOverride;

namespace log = common::log;
using common::Error;
using common::Fail;
using common::Status;

namespace {

constexpr const char* kSystemConfigPath = "/etc/brimfetch/config.yaml";

std::string& systemConfigPath() {
  static std::string path = kSystemConfigPath;
  return path;
}

// The per-user configuration directory, "" when the environment gives none:
// XDG_CONFIG_HOME must be absolute; HOME is taken as it is.
std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return common::IsAbsPath(xdg) ? std::string(xdg) : "";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return "";
}

// Owns a descriptor so that every way out of a function closes it. Close
// errors are of no interest here: nothing is buffered.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

int openRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int openCreate(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path));
    }
    if (n == 0) return Fail(Error("write " + path + ": short write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool isDir(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 (less the umask). The error names the directory
// that could not be made: "mkdir /a/b: permission denied".
Status mkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto st = mkdirAll(path.substr(0, start - 1)); !st) return st;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (isDir(path, false)) return {};
    return Fail(Error::FromErrno(err, "mkdir", path));
  }
  return {};
}

}  // namespace

void setSystemConfigPathForTesting(std::string path) {
  systemConfigPath() = path.empty() ? std::string(kSystemConfigPath) : std::move(path);
}

std::string resolveConfigPath() {
  if (!ConfigPathOverride.empty()) return common::CleanPath(ConfigPathOverride);
  // Used only when it is already there: the program never creates it.
  const std::string system = systemConfigPath();
  if (common::Exists(system)) return system;
  return "";
}

std::string ConfigFolder() {
  std::string resolved = resolveConfigPath();
  if (!resolved.empty()) return common::DirPath(resolved);
  std::string dir = userConfigDir();
  if (dir.empty()) return "./";
  return common::JoinPath(dir, "brimfetch");
}

std::string ConfigFilePath() {
  std::string resolved = resolveConfigPath();
  if (!resolved.empty()) return resolved;
  return common::JoinPath(ConfigFolder(), "config.yaml");
}

std::string backupConfigFilePath() {
  std::string resolved = resolveConfigPath();
  std::string dir = resolved.empty() ? ConfigFolder() : common::DirPath(resolved);
  return common::JoinPath(dir, "backup-config.yaml");
}

std::string defaultSocketPath() {
  // A plain prefix test on purpose: a system installation keeps its socket
  // under /run whatever the file under /etc is called.
  std::string dir = common::DirPath(resolveConfigPath());
  if (dir.compare(0, 4, "/etc") == 0) return "/run/brimfetch/brimfetch.sock";
  return common::JoinPath(ConfigFolder(), "brimfetch.sock");
}

bool isEmptyConfig(const Config& cfg) {
  return cfg.Jobs.empty() && cfg.Tools.Default.empty() && cfg.Tools.Map.empty();
}

Status decodeConfig(Config& cfg) {
  const std::string path = ConfigFilePath();
  Fd file(openRead(path));
  if (!file.ok()) {
    Error err = Error::FromErrno(errno, "open", path);
    log::Error(err.Text(), {{"message", "Error opening config.yaml"}});
    return Fail(std::move(err));
  }
  auto text = common::ReadAll(file.get(), path);
  Status decoded = text ? decodeYAML(*text, cfg) : Status(Fail(text.error()));
  if (!decoded) {
    log::Error(decoded.error().Text(), {{"message", "Error decoding config.yaml"}});
    return decoded;
  }
  return {};
}

Status backupConfig() {
  const std::string source = ConfigFilePath();
  Fd in(openRead(source));
  if (!in.ok()) {
    Error err = Error::FromErrno(errno, "open", source);
    log::Error(err.Text(), {{"message", "Error opening config.yaml"}});
    return Fail(std::move(err));
  }
  const std::string target = backupConfigFilePath();
  // Declared after `in`, so the backup is closed first.
  Fd out(openCreate(target));
  if (!out.ok()) {
    Error err = Error::FromErrno(errno, "open", target);
    log::Error(err.Text(), {{"message", "Error creating backup-config.yaml"}});
    return Fail(std::move(err));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    Status copied;
    if (n < 0) {
      copied = Fail(Error::FromErrno(errno, "read", source));
    } else if (n > 0) {
      copied = writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), target);
    }
    if (!copied) {
      log::Error(copied.error().Text(), {{"message", "Error copying config.yaml"}});
      return copied;
    }
    if (n == 0) return {};
  }
}

Status writeExampleConfig() {
  const std::string text = exampleConfigText();
  const std::string path = ConfigFilePath();
  Fd file(openCreate(path));
  if (!file.ok()) {
    Error err = Error::FromErrno(errno, "open", path);
    log::Error(err.Text(), {{"message", "Error creating config.yaml"}});
    return Fail(std::move(err));
  }
  if (auto written = writeAll(file.get(), text, path); !written) {
    log::Error(written.error().Text(), {{"message", "Error writing config.yaml"}});
    return written;
  }
  return {};
}

common::Result<Config> LoadConfig() {
  Config cfg;

  const std::string folder = ConfigFolder();
  if (!common::Exists(folder)) {
    if (auto made = mkdirAll(folder); !made) {
      log::Error(made.error().Text(), {{"message", "Failed to create config directory"}});
      return Fail(made.error());
    }
  }

  if (common::Exists(ConfigFilePath())) {
    if (auto decoded = decodeConfig(cfg); !decoded) return Fail(decoded.error());
    log::Info("loaded config.yaml");
    if (isEmptyConfig(cfg)) {
      log::Info("config.yaml was empty; writing example config");
      if (auto backed = backupConfig(); !backed) {
        log::Warnf("could not back up config.yaml (continuing with defaults): {}",
                   backed.error().Text());
      }
      if (auto written = writeExampleConfig(); !written) {
        log::Warnf("could not write example config (continuing with defaults): {}",
                   written.error().Text());
      } else {
        // Nothing of the first reading may survive into the result.
        cfg = Config{};
        if (auto decoded = decodeConfig(cfg); !decoded) return Fail(decoded.error());
      }
    }
  } else {
    if (auto written = writeExampleConfig(); !written) return Fail(written.error());
    if (auto decoded = decodeConfig(cfg); !decoded) return Fail(decoded.error());
    log::Info("generated example config.yaml");
  }

  if (cfg.Workers.Num < 1) cfg.Workers.Num = 3;
  if (cfg.Output.Folder.empty()) cfg.Output.Folder = "./output";
  if (cfg.Socket.Path.empty()) cfg.Socket.Path = defaultSocketPath();
  return cfg;
}

}  // namespace brimfetch::config
