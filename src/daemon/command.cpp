#include "daemon/command.h"

#include <memory>
#include <utility>

#include "common/log.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "common/signals.h"

namespace brimfetch::daemon {

common::Status RunDaemonCommand(const config::CommandOptions& opts, const common::Env& env) {
  common::Result<config::LoadedConfig> loaded = config::LoadForCommand(opts, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  auto cfg = std::make_shared<const config::Config>(std::move(loaded->Cfg));
  {
    // Made before the capture, which may call it, and outliving it. New starts
    // no thread, so the capture still comes before any.
    std::unique_ptr<Daemon> d =
        Daemon::New(std::move(cfg), std::move(loaded->Paths), ServiceNotifier(env.NotifySocket), env);
    common::SignalCapture capture({}, [&d] { d->requestReload(); });
    if (capture.SetupError()) return common::Fail(*capture.SetupError());
    // Built apart from the run, so that the run only starts and stops.
    if (common::Status st = d->Open(); !st) return st;
    if (common::Status st = d->Run(capture.Token()); !st) return st;
    common::log::Info("daemon stopped");
  }
  return {};
}

}  // namespace brimfetch::daemon
