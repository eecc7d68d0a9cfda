// How a task's proxy reaches its tool. A proxy URL that carries a user name
// or password travels in the tool's environment only, which other accounts
// cannot read, never on its command line, which they can; everywhere it is
// shown it is shown redacted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/task.h"

namespace brimfetch::process {

// What a tool is started with for its proxy: arguments placed right after
// the executable, and environment variables set for it.
struct ToolProxy {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// True when `proxy` carries user information ("user:pass@" or "token@")
// before its host.
bool ProxyHasCredentials(std::string_view proxy);

// `proxy` fit to be shown: the password after "user:" (or the whole user
// information when there is no ":") replaced by "***".
std::string RedactProxy(std::string_view proxy);

// The arguments and environment that hand the task's proxy to its tool in
// the form that tool honours (see ToolTraits in process/module.h). Nothing
// for an empty proxy.
ToolProxy ProxyFor(const Task& task);

}  // namespace brimfetch::process
