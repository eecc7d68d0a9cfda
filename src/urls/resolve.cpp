#include "urls/resolve.h"

#include "urls/fold.h"
#include "urls/valid.h"

namespace brimfetch::urls {

DomainIndex::DomainIndex(const std::vector<config::ToolMapping>& map)
    : data_(map.data()), size_(map.size()) {
  first_.reserve(map.size());
  for (size_t i = 0; i < map.size(); ++i) {
    const std::string& domain = map[i].Domain;
    // emplace keeps an existing key: the earlier mapping of a domain wins.
    if (IsFoldedASCII(domain)) {
      first_.emplace(domain, i);
    } else {
      first_.emplace(FoldCase(domain), i);
    }
  }
}

std::optional<size_t> DomainIndex::Find(std::string_view folded) const {
  const auto it = first_.find(folded);
  if (it == first_.end()) return std::nullopt;
  return it->second;
}

bool DomainIndex::MadeFrom(const std::vector<config::ToolMapping>& map) const {
  return map.data() == data_ && map.size() == size_;
}

Resolver::Resolver(const config::ToolsConfig& tools) : tools_(&tools) {
  auto make = [&] { return std::make_shared<const DomainIndex>(tools.Map); };
  index_ = tools.Index.Get(make);
  // A list replaced after its index was made gets an index of its own here,
  // so a stale one is never consulted.
  if (!index_->MadeFrom(tools.Map)) index_ = make();
}

Resolution Resolver::Resolve(std::string_view url) const {
  std::string_view host;
  std::string decoded;
  bool clean = true;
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
    if (!IsFoldedASCII(host)) {
      folded = FoldCase(host);
      host = folded;
    }
    const auto& map = tools_->Map;
    while (true) {
      if (const auto i = index_->Find(host)) {
        return {map[*i].Tool, map[*i].Args, map[*i].Proxy, true, map[*i].ArgList, map[*i].AllowFolderConfig};
      }
      const size_t dot = host.find('.');
      if (dot == std::string_view::npos) break;
      host.remove_prefix(dot + 1);
    }
  }

  if (!tools_->Default.empty()) return {tools_->Default, {}, {}, true};
  return {};
}

Resolver NewResolver(const config::ToolsConfig& tools) { return Resolver(tools); }

}  // namespace brimfetch::urls
