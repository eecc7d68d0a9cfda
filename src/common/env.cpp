/*
 * Copies the environment variables the program uses into one Env value.
 */
#include "common/env.h"

#include <cstdlib>

namespace brimfetch::common {
namespace {

// Turns getenv's null for an unset name, which std::string cannot take, into an empty text.
std::string valueOf(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Env Env::FromProcess() {
  Env env;
  env.XdgConfigHome = valueOf("XDG_CONFIG_HOME");
  env.Home = valueOf("HOME");
  env.NotifySocket = valueOf("NOTIFY_SOCKET");
  env.XdgStateHome = valueOf("XDG_STATE_HOME");
  // Assigned only when set, so an unset PATH stays nullopt.
  if (const char* path = std::getenv("PATH")) env.Path = path;
  if (const char* tz = std::getenv("TZ")) env.Tz = tz;
  env.TzDir = valueOf("TZDIR");
  env.NoColor = !valueOf("NO_COLOR").empty();
  return env;
}

}  // namespace brimfetch::common
