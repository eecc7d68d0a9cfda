#include "module/module.h"

#include "module/spotdl/spotdl.h"
#include "process/module.h"

namespace brimfetch::module {

void RegisterAll() {
  spotdl::Register();
  // wget's "--proxy" only switches proxies on or off; the address goes in
  // through its settings.
  process::RegisterToolTraits("wget", {process::ProxyForm::kWgetSettings, {}});
  // yt-dlp reads these from its working folder as its configuration.
  process::RegisterToolTraits("yt-dlp", {process::ProxyForm::kProxyFlag, {"yt-dlp.conf", "yt-dlp.conf.txt"}});
}

}  // namespace brimfetch::module
