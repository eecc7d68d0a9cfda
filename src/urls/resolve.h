// The domain resolver: picks the tool for a URL from the configured domain
// mappings by walking the host's suffixes, falling back to the default tool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"

namespace brimfetch::urls {

struct Resolution {
  std::string tool;
  std::string args;
  std::string proxy;
  bool found = false;
  std::vector<std::string> argList{};
  bool allowFolderConfig = false;  // the mapping's allow_folder_config
};

/// The mappings of one list by case-folded domain, each domain giving its
/// first mapping in list order, so that a suffix costs one look-up however
/// long the list is.
class DomainIndex {
 public:
  explicit DomainIndex(const std::vector<config::ToolMapping>& map);

  // The position of the first mapping whose folded domain is `folded`.
  std::optional<size_t> Find(std::string_view folded) const;
  // True when the index was made from `map` as it is now held: same storage
  // and length. Catches a list replaced after the index was made.
  bool MadeFrom(const std::vector<config::ToolMapping>& map) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> first_;
  const config::ToolMapping* data_;
  size_t size_;
};

// Reads the Tools record it was made from without copying it, so that record
// must outlive the Resolver. Cheap to make per URL: the record's domain index
// is made once, by the first Resolver over it, and shared from then on.
class Resolver {
 public:
  explicit Resolver(const config::ToolsConfig& tools);
  explicit Resolver(config::ToolsConfig&&) = delete;  // would dangle

  // The first mapping whose domain equals the host (ignoring case), trying
  // the host and then each suffix left after dropping its first label; else
  // the default tool; else not found. A host that decodes to characters no
  // host name holds (IsCleanHost) meets no mapping.
  Resolution Resolve(std::string_view url) const;

 private:
  const config::ToolsConfig* tools_;
  std::shared_ptr<const DomainIndex> index_;
};

Resolver NewResolver(const config::ToolsConfig& tools);
Resolver NewResolver(config::ToolsConfig&&) = delete;

}  // namespace brimfetch::urls
