#include "web/assets.h"

#include <algorithm>

namespace brimfetch::web {

// Written by embed.cmake at build time, ordered by name.
extern const Asset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

std::span<const Asset> AllAssets() { return {kEmbeddedAssets, kEmbeddedAssetCount}; }

const Asset* FindAsset(std::string_view name) {
  const std::span<const Asset> all = AllAssets();
  const auto it = std::lower_bound(all.begin(), all.end(), name,
                                   [](const Asset& a, std::string_view n) { return a.name < n; });
  return it != all.end() && it->name == name ? &*it : nullptr;
}

}  // namespace brimfetch::web
