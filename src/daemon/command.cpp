#include "daemon/command.h"

#include <memory>
#include <utility>

#include "common/log.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/signals.h"

namespace brimfetch::daemon {

common::Status RunDaemonCommand(const std::string& configFlag, bool verboseGiven) {
  if (!configFlag.empty()) config::ConfigPathOverride = configFlag;
  common::Result<config::Config> loaded = config::LoadConfig();
  if (!loaded) return common::Fail(std::move(loaded.error()));
  if (verboseGiven) {
    loaded->Logging.Output = true;
    loaded->Logging.Error = true;
  }
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  {
    SignalCapture capture;
    if (capture.SetupError()) return common::Fail(*capture.SetupError());
    std::shared_ptr<Daemon> d = Daemon::New(std::move(cfg));
    if (common::Status st = d->Run(capture.Token()); !st) return st;
    common::log::Info("daemon stopped");
  }
  return {};
}

}  // namespace brimfetch::daemon
