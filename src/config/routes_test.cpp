#include "config/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brimfetch::config {
namespace {

ToolMapping mapping(std::string domain, std::string tool, int64_t cap = 0) {
  ToolMapping m;
  m.Domain = std::move(domain);
  m.Tool = std::move(tool);
  m.MaxConcurrent = cap;
  return m;
}

Config compiled() {
  Config cfg;
  cfg.Tools.Default = "fallback";
  cfg.Tools.Map = {mapping("A.example", "first", 2), mapping("a.example", "shadowed", 5), mapping("b.example", "first", 1)};
  cfg.Jobs.resize(1);
  cfg.Jobs[0].Download.Tool = "job-tool";
  cfg.Compiled = std::make_shared<const Routes>(cfg);
  return cfg;
}

TEST(Routes, IndexCapsAndNamesOfALoadedConfiguration) {
  const Config cfg = compiled();
  const std::shared_ptr<const Routes> routes = RoutesOf(cfg);
  EXPECT_EQ(routes, cfg.Compiled);  // shared, not made again
  EXPECT_EQ(routes->Index().Find("a.example"), 0u);  // folded, and the first mapping of a domain wins
  EXPECT_EQ(routes->Index().Find("b.example"), 2u);
  EXPECT_FALSE(routes->Index().Find("A.example").has_value());  // callers look up folded names
  EXPECT_EQ(routes->Caps(), (std::map<std::string, int64_t>{{"first", 2}, {"shadowed", 5}}));
  for (const char* tool : {"fallback", "first", "shadowed", "job-tool"}) EXPECT_TRUE(routes->Names(tool)) << tool;
  EXPECT_FALSE(routes->Names("other"));
}

TEST(Routes, AConfigurationChangedAfterItsCompileGetsRoutesOfItsOwn) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* named;  // a tool only the changed configuration names
  } cases[] = {
      {"mapping added", [](Config& c) { c.Tools.Map.push_back(mapping("c.example", "added")); }, "added"},
      {"list replaced", [](Config& c) { c.Tools.Map = {mapping("c.example", "replaced")}; }, "replaced"},
      {"job added", [](Config& c) { c.Jobs.emplace_back().Download.Tool = "new-job"; }, "new-job"},
      {"default changed", [](Config& c) { c.Tools.Default = "other-default"; }, "other-default"},
  };
  for (const auto& c : cases) {
    Config cfg = compiled();
    c.change(cfg);
    const std::shared_ptr<const Routes> routes = RoutesOf(cfg);
    EXPECT_NE(routes, cfg.Compiled) << c.name;
    EXPECT_TRUE(routes->Names(c.named)) << c.name;
  }
  // A copy holds other lists than those compiled: it never reads its original's routes.
  const Config original = compiled();
  const Config copy = original;
  EXPECT_NE(RoutesOf(copy), original.Compiled);
  // Nor does a configuration built by hand, which has none.
  Config bare;
  bare.Tools.Map = {mapping("x.example", "x", 3)};
  EXPECT_EQ(RoutesOf(bare)->Caps(), (std::map<std::string, int64_t>{{"x", 3}}));
}

}  // namespace
}  // namespace brimfetch::config
