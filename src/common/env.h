// What the program takes from its surroundings, read once by the entry point
// and passed down; tests build their own instead of changing the process.
// FromProcess is the only read of the environment in the program.
#pragma once

#include <optional>
#include <string>

namespace brimfetch::common {

struct Env {
  // XDG_CONFIG_HOME and HOME; empty when unset or empty, which mean the same.
  std::string XdgConfigHome;
  std::string Home;
  // PATH; nullopt when unset, which the tool search tells from an empty value.
  std::optional<std::string> Path;
  // NO_COLOR set to a non-empty value: no colours even on a terminal.
  bool NoColor = false;
  // The system-wide configuration file, used only while it exists.
  std::string SystemConfigFile = "/etc/brimfetch/config.yaml";
  // NOTIFY_SOCKET: where a service manager waits for the daemon's state;
  // empty when the daemon was not started by one.
  std::string NotifySocket;
  // XDG_STATE_HOME; empty when unset or empty.
  std::string XdgStateHome;
  // TZ: the machine's time zone rule; nullopt when unset, which the zone
  // reader tells from an empty value.
  std::optional<std::string> Tz;
  // TZDIR: the zone database folder; empty when unset or empty.
  std::string TzDir;

  // The environment of this process.
  static Env FromProcess();
};

}  // namespace brimfetch::common
