/*
 * Compiles a configuration's mappings, jobs and pacing texts into tables that are only read
 * afterwards. The Routes constructor does all the work, and RoutesOf decides whether the published
 * result still fits the configuration or a new one is needed. Routes remembers where the
 * configuration's lists are stored, but uses those addresses only to compare and to compute
 * positions; it does not read through them.
 */
#include "config/routes.h"

#include <algorithm>

#include "common/fold.h"
#include "config/pacing.h"

namespace brimfetch::config {

DomainIndex::DomainIndex(const std::vector<ToolMapping>& map) {
  first_.reserve(map.size());
  for (size_t i = 0; i < map.size(); ++i) {
    const std::string& domain = map[i].Domain;
    // emplace keeps an existing key: the earlier mapping of a domain wins.
    if (common::IsFoldedASCII(domain)) {
      first_.emplace(domain, i);
    } else {
      first_.emplace(common::FoldCase(domain), i);
    }
  }
}

// The transparent hash and comparison let the view be looked up without building a string. The
// caller must fold the name first.
std::optional<size_t> DomainIndex::Find(std::string_view folded) const {
  const auto it = first_.find(folded);
  if (it == first_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, int64_t> toolCaps(const ToolsConfig& tools) {
  std::map<std::string, int64_t> caps;
  for (const auto& m : tools.Map) {
    if (m.Tool.empty() || m.MaxConcurrent <= 0) continue;
    // Caps of 2 and 1 for one tool give 2, in either order.
    auto [it, inserted] = caps.try_emplace(m.Tool, m.MaxConcurrent);
    // Caps of several mappings for one tool are not added up: the largest wins.
    if (!inserted && m.MaxConcurrent > it->second) it->second = m.MaxConcurrent;
  }
  return caps;
}

Routes::Routes(const Config& cfg)
    : index_(cfg.Tools.Map),
      caps_(toolCaps(cfg.Tools)),
      map_(cfg.Tools.Map.data()),
      mapSize_(cfg.Tools.Map.size()),
      jobs_(cfg.Jobs.data()),
      jobCount_(cfg.Jobs.size()),
      default_(cfg.Tools.Default) {
  named_.insert(cfg.Tools.Default);
  for (const auto& m : cfg.Tools.Map) named_.insert(m.Tool);
  for (const auto& j : cfg.Jobs) named_.insert(j.Download.Tool);
  // A default-made PacingConfig stands for "nothing set". MaxPerSite and a job's MinFree lie
  // outside the blocks compared with it, so they are tested separately.
  const PacingConfig none;
  paced_ = !(cfg.Pacing == none);
  for (const auto& m : cfg.Tools.Map) paced_ = paced_ || !(m.Pacing == none) || m.MaxPerSite > 0;
  for (const auto& j : cfg.Jobs) paced_ = paced_ || !j.MinFree.empty();
  pacing_ = cfg.Pacing;
  // The load checked these texts: one that does not read counts as unset.
  auto limitsOf = [](const PacingConfig& p, const Limits& fallback) {
    // Starts from the fallback, so a text left empty keeps the outer value.
    Limits l = fallback;
    if (!p.Timeout.empty()) l.timeout = ParseTimeout(p.Timeout).value_or(std::chrono::nanoseconds(0));
    if (!p.MinFree.empty()) l.minFree = ParseSize(p.MinFree).value_or(0);
    return l;
  };
  // Must be set before the loop below, which uses it as each mapping's fallback. Entry i of
  // mapLimits_ belongs to mapping i.
  limits_ = limitsOf(cfg.Pacing, Limits{});
  mapLimits_.reserve(cfg.Tools.Map.size());
  for (const auto& m : cfg.Tools.Map) mapLimits_.push_back(limitsOf(m.Pacing, limits_));
}

const Routes::Limits& Routes::LimitsOf(const ToolMapping* mapping) const {
  // A mapping outside the compiled list has no entry, so it gets the top level's limits; the
  // subtraction below holds only inside the list.
  if (mapping == nullptr || mapping < map_ || mapping >= map_ + mapSize_) return limits_;
  return mapLimits_[static_cast<size_t>(mapping - map_)];
}

bool Routes::MadeFrom(const Config& cfg) const {
  // Lists match by address and length, the default tool and top-level pacing by value. A copied
  // configuration with non-empty lists has other storage and does not match.
  return cfg.Tools.Map.data() == map_ && cfg.Tools.Map.size() == mapSize_ && cfg.Jobs.data() == jobs_ &&
         cfg.Jobs.size() == jobCount_ && cfg.Tools.Default == default_ && cfg.Pacing == pacing_;
}

std::shared_ptr<const Routes> RoutesOf(const Config& cfg) {
  if (cfg.Compiled && cfg.Compiled->MadeFrom(cfg)) return cfg.Compiled;
  return std::make_shared<const Routes>(cfg);
}

}  // namespace brimfetch::config
