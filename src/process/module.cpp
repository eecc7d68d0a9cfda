/*
 * Keeps two tables keyed by tool name, modules and traits, and builds the plain argument list for
 * tools without a module. A module is found by its exact name only, while traits fall back to the
 * last path element, so a tool given by full path can have traits yet no module.
 */
#include "process/module.h"

#include <unordered_map>

#include "common/text.h"
#include "process/proxy.h"

namespace brimfetch::process {
namespace {

// Written during start-up only, before any thread that reads it exists.
std::unordered_map<std::string, std::shared_ptr<const Module>>& registry() {
  static std::unordered_map<std::string, std::shared_ptr<const Module>> modules;
  return modules;
}

// Written during start-up only, like the module registry.
std::unordered_map<std::string, ToolTraits>& traitsRegistry() {
  static std::unordered_map<std::string, ToolTraits> traits;
  return traits;
}

}  // namespace

void RegisterToolTraits(const std::string& tool, ToolTraits traits) { traitsRegistry()[tool] = std::move(traits); }

const ToolTraits& TraitsFor(const std::string& tool) {
  // Static, so the returned reference outlives the call.
  static const ToolTraits kDefaults;
  const auto& traits = traitsRegistry();
  if (auto it = traits.find(tool); it != traits.end()) return it->second;
  // Tried only after the full name missed, so traits registered for a whole path win.
  if (size_t slash = tool.rfind('/'); slash != std::string::npos) {
    if (auto it = traits.find(tool.substr(slash + 1)); it != traits.end()) return it->second;
  }
  return kDefaults;
}

void RegisterModule(const std::string& tool, std::shared_ptr<const Module> module) {
  registry()[tool] = std::move(module);
}

// The registry keeps ownership; registering the name again may free the module.
const Module* moduleFor(const std::string& tool) {
  const auto& modules = registry();
  auto it = modules.find(tool);
  return it == modules.end() ? nullptr : it->second.get();
}

std::vector<std::string> buildArgv(const Task& task) {
  std::vector<std::string> argv;
  // Tool, a two-word proxy option and URL make four.
  argv.reserve(4);
  argv.push_back(task.Tool);
  for (auto& a : ProxyFor(task).args) argv.push_back(std::move(a));
  argv.push_back(task.URL);
  for (auto& piece : common::SplitFields(task.Args)) argv.push_back(std::move(piece));
  // Entries go in whole: one holding spaces stays a single argument, unlike Args.
  argv.insert(argv.end(), task.ArgList.begin(), task.ArgList.end());
  return argv;
}

}  // namespace brimfetch::process
