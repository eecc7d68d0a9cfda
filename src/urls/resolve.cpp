#include "urls/resolve.h"

#include "common/fold.h"
#include "urls/valid.h"

namespace brimfetch::urls {

Resolver::Resolver(const config::Config& cfg) : Resolver(cfg, config::RoutesOf(cfg)) {}

Resolver::Resolver(const config::Config& cfg, std::shared_ptr<const config::Routes> routes) : tools_(&cfg.Tools) {
  const config::DomainIndex* index = &routes->Index();
  index_ = std::shared_ptr<const config::DomainIndex>(std::move(routes), index);
}

Resolver::Resolver(const config::ToolsConfig& tools)
    : tools_(&tools), index_(std::make_shared<const config::DomainIndex>(tools.Map)) {}

Resolution Resolver::Resolve(std::string_view url) const {
  std::string_view host;
  std::string decoded;
  bool clean = true;
  std::string site;  // the whole host, when no mapping takes it
  if (const auto parts = SplitRequestURI(url)) {
    host = parts->host;
    // Only an IPv6 literal holds ":" undecoded.
    const bool literal = host.find(':') != std::string_view::npos;
    if (host.find('%') != std::string_view::npos) {
      decoded = PercentDecode(host);
      host = decoded;
    }
    clean = IsCleanHost(host, literal);
  }

  if (clean) {
    // Folding the host once lets every suffix be looked up as it is: a fold
    // never adds or removes a ".", so the suffixes of the folded host are
    // the folds of the host's suffixes.
    std::string folded;
    if (!common::IsFoldedASCII(host)) {
      folded = common::FoldCase(host);
      host = folded;
    }
    const auto& map = tools_->Map;
    const std::string_view whole = host;
    while (true) {
      if (const auto i = index_->Find(host)) {
        return {map[*i].Tool,   map[*i].Args, map[*i].Proxy, true, map[*i].ArgList, map[*i].AllowFolderConfig,
                &map[*i].Retry, &map[*i],     std::string(host)};
      }
      const size_t dot = host.find('.');
      if (dot == std::string_view::npos) break;
      host.remove_prefix(dot + 1);
    }
    site = std::string(whole);  // while `folded` still holds it
  }

  Resolution none;
  if (!tools_->Default.empty()) none = {tools_->Default, {}, {}, true};
  none.site = std::move(site);
  return none;
}

Resolver NewResolver(const config::ToolsConfig& tools) { return Resolver(tools); }

}  // namespace brimfetch::urls
