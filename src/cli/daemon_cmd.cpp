#include "cli/commands.h"
#include "daemon/command.h"

namespace brimfetch::cli {

void AddDaemonCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static struct {
    SharedFlags shared;
    std::vector<std::string> ignored;
  } f;
  cl.Add({"daemon", "Run the long-lived daemon: schedules jobs and serves the submit socket", "", {}, false},
         [](Builder& b) {
           BindSharedFlags(b, f.shared);
           b.Positional(f.ignored);  // arguments are accepted and ignored
         },
         [&env] { return daemon::RunDaemonCommand(f.shared.Options(), env); });
}

}  // namespace brimfetch::cli
