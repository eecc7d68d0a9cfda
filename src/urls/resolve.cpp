#include "urls/resolve.h"

#include "urls/fold.h"
#include "urls/valid.h"

namespace brimfetch::urls {

Resolver::Resolver(const config::ToolsConfig& tools) : tools_(&tools) {
  const auto& map = tools.Map;
  for (size_t i = 0; i < map.size(); ++i) {
    if (IsFoldedASCII(map[i].Domain)) continue;
    if (folded_.empty()) folded_.resize(map.size());
    folded_[i] = FoldCase(map[i].Domain);
  }
}

std::string_view Resolver::foldedDomain(size_t i) const {
  // An empty entry also stands for an empty domain, which folds to itself.
  if (folded_.empty() || folded_[i].empty()) return tools_->Map[i].Domain;
  return folded_[i];
}

Resolution Resolver::Resolve(std::string_view url) const {
  std::string_view host;
  std::string decoded;
  if (const auto parts = SplitRequestURI(url)) {
    host = parts->host;
    if (host.find('%') != std::string_view::npos) {
      decoded = PercentDecode(host);
      host = decoded;
    }
  }
  // Folding the host once lets every suffix be compared byte for byte: a
  // fold never adds or removes a ".", so the suffixes of the folded host are
  // the folds of the host's suffixes.
  std::string folded;
  if (!IsFoldedASCII(host)) {
    folded = FoldCase(host);
    host = folded;
  }

  const auto& map = tools_->Map;
  while (true) {
    for (size_t i = 0; i < map.size(); ++i) {
      if (foldedDomain(i) == host) return {map[i].Tool, map[i].Args, map[i].Proxy, true};
    }
    const size_t dot = host.find('.');
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }

  if (!tools_->Default.empty()) return {tools_->Default, {}, {}, true};
  return {};
}

Resolver NewResolver(const config::ToolsConfig& tools) { return Resolver(tools); }

}  // namespace brimfetch::urls
