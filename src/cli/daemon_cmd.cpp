#include "cli/commands.h"
#include "daemon/command.h"

namespace brimfetch::cli {

void AddDaemonCommand(CommandLine& cl) {
  // Owned by the process: the parser writes into it until the action runs.
  static struct {
    bool verbose = false;
    std::string config;
    std::vector<std::string> ignored;
    CLI::Option* verboseOpt = nullptr;
  } f;
  cl.Add({"daemon", "Run the long-lived daemon: schedules jobs and serves the submit socket", "", {}, false},
         [](Builder& b) {
           f.verboseOpt = b.bindSwitch(verboseFlag(), f.verbose);
           b.bindText(configFlag(), f.config);
           b.Positional(f.ignored);  // arguments are accepted and ignored
         },
         [] { return daemon::RunDaemonCommand(f.config, f.verboseOpt->count() > 0); });
}

}  // namespace brimfetch::cli
