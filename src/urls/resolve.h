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
#include "config/routes.h"

namespace brimfetch::urls {

struct Resolution {
  std::string tool;
  std::string args;
  std::string proxy;
  bool found = false;
  std::vector<std::string> argList{};
  bool allowFolderConfig = false;  // the mapping's allow_folder_config
  // The mapping's retry block, inside the record the Resolver reads; null
  // when no mapping matched.
  const config::RetryConfig* retry = nullptr;
  // The mapping that matched, inside that record; null for none.
  const config::ToolMapping* mapping = nullptr;
  // The site the URL's starts are paced as: the domain of the mapping that
  // matched, else the URL's whole host; folded to lower case. Empty for a
  // URL without a clean host.
  std::string site{};
};

// Reads the record it was made from without copying it, so that record must
// outlive the Resolver. Over a Config it is cheap to make per URL: it reads
// the routes compiled when the configuration was loaded (config::RoutesOf).
// Over a bare Tools record it indexes the mappings itself.
class Resolver {
 public:
  explicit Resolver(const config::Config& cfg);
  // Over routes the caller already holds for `cfg`.
  Resolver(const config::Config& cfg, std::shared_ptr<const config::Routes> routes);
  explicit Resolver(const config::ToolsConfig& tools);
  explicit Resolver(config::Config&&) = delete;       // would dangle
  explicit Resolver(config::ToolsConfig&&) = delete;  // would dangle

  // The first mapping whose domain equals the host (ignoring case), trying
  // the host and then each suffix left after dropping its first label; else
  // the default tool; else not found. A host that decodes to characters no
  // host name holds (IsCleanHost) meets no mapping.
  Resolution Resolve(std::string_view url) const;

 private:
  const config::ToolsConfig* tools_;
  std::shared_ptr<const config::DomainIndex> index_;
};

Resolver NewResolver(const config::ToolsConfig& tools);
Resolver NewResolver(config::ToolsConfig&&) = delete;

}  // namespace brimfetch::urls
