// The domain resolver: picks the tool for a URL from the configured domain
// mappings by walking the host's suffixes, falling back to the default tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace brimfetch::urls {

struct Resolution {
  std::string tool;
  std::string args;
  std::string proxy;
  bool found = false;
};

// Reads the Tools record it was made from without copying it, so that record
// must outlive the Resolver. Cheap to make per URL: only mapping domains that
// are not already lower-case ASCII are folded (once, at construction).
class Resolver {
 public:
  explicit Resolver(const config::ToolsConfig& tools);
  explicit Resolver(config::ToolsConfig&&) = delete;  // would dangle

  // The first mapping whose domain equals the host (ignoring case), trying
  // the host and then each suffix left after dropping its first label; else
  // the default tool; else not found.
  Resolution Resolve(std::string_view url) const;

 private:
  std::string_view foldedDomain(size_t i) const;

  const config::ToolsConfig* tools_;
  // folded_[i] is the folded domain of mapping i where it differs from the
  // configured text; empty when no domain needed folding.
  std::vector<std::string> folded_;
};

Resolver NewResolver(const config::ToolsConfig& tools);
Resolver NewResolver(config::ToolsConfig&&) = delete;

}  // namespace brimfetch::urls
