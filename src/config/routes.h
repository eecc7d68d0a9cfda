// What a loaded configuration's tool settings compile to: built once when
// the configuration is loaded or reloaded and published with it, so that the
// readers that run per URL or per request never build anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"

namespace brimfetch::config {

/// The mappings of one list by case-folded domain, each domain giving its
/// first mapping in list order, so that a suffix costs one look-up however
/// long the list is.
class DomainIndex {
 public:
  explicit DomainIndex(const std::vector<ToolMapping>& map);

  // The position of the first mapping whose folded domain is `folded`.
  std::optional<size_t> Find(std::string_view folded) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> first_;
};

// Tool name -> number of slots: the largest positive max_concurrent among the
// mappings naming the tool. Mappings with an empty tool or a cap <= 0 are
// skipped; the default tool plays no part.
std::map<std::string, int64_t> toolCaps(const ToolsConfig& tools);

/// The compiled routes of one configuration: the domain index the resolver
/// walks, the per-tool caps and the tools the configuration names (the
/// default tool, the mappings' and the jobs' tools). Immutable once made.
class Routes {
 public:
  explicit Routes(const Config& cfg);

  const DomainIndex& Index() const { return index_; }
  const std::map<std::string, int64_t>& Caps() const { return caps_; }
  // True when the configuration names `tool` as a default, mapping or job tool.
  bool Names(std::string_view tool) const { return named_.find(tool) != named_.end(); }
  // True when some task's start is paced or bounded: a rate, timeout,
  // min_free, window or max_per_site is set anywhere.
  bool Paced() const { return paced_; }

  // A task's time limit (0: none) and disk floor (0: none) as its mapping,
  // else the top level, sets them; read once per configuration.
  struct Limits {
    std::chrono::nanoseconds timeout{0};
    uint64_t minFree = 0;
  };
  // `mapping` is one of the compiled list's, or null for the top level's.
  const Limits& LimitsOf(const ToolMapping* mapping) const;

  // True when made from `cfg` as it is held now: the same lists (storage and
  // length) and the same default tool. Catches a configuration whose lists
  // were replaced or grown after it was compiled, as a test may do.
  bool MadeFrom(const Config& cfg) const;

 private:
  DomainIndex index_;
  std::map<std::string, int64_t> caps_;
  std::set<std::string, std::less<>> named_;
  const ToolMapping* map_;
  size_t mapSize_;
  const Job* jobs_;
  size_t jobCount_;
  std::string default_;
  PacingConfig pacing_;
  bool paced_ = false;
  Limits limits_;                  // the top level's
  std::vector<Limits> mapLimits_;  // by mapping, the top level's filling what a mapping leaves unset
};

// The routes of `cfg`: those published with it while they were made from it
// (Routes::MadeFrom), else ones compiled now. A configuration built by hand
// is thus never read through another's routes; only the loader's are shared.
std::shared_ptr<const Routes> RoutesOf(const Config& cfg);

}  // namespace brimfetch::config
