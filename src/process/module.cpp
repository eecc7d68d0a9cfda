#include "process/module.h"

#include <unordered_map>

#include "common/text.h"

namespace brimfetch::process {
namespace {

// Written during start-up only, before any thread that reads it exists.
std::unordered_map<std::string, std::shared_ptr<const Module>>& registry() {
  static std::unordered_map<std::string, std::shared_ptr<const Module>> modules;
  return modules;
}

}  // namespace

void RegisterModule(const std::string& tool, std::shared_ptr<const Module> module) {
  registry()[tool] = std::move(module);
}

const Module* moduleFor(const std::string& tool) {
  const auto& modules = registry();
  auto it = modules.find(tool);
  return it == modules.end() ? nullptr : it->second.get();
}

std::vector<std::string> buildArgv(const Task& task) {
  std::vector<std::string> argv;
  argv.reserve(4);
  argv.push_back(task.Tool);
  if (!task.Proxy.empty()) {
    argv.emplace_back("--proxy");
    argv.push_back(task.Proxy);
  }
  argv.push_back(task.URL);
  for (auto& piece : common::SplitFields(task.Args)) argv.push_back(std::move(piece));
  argv.insert(argv.end(), task.ArgList.begin(), task.ArgList.end());
  return argv;
}

}  // namespace brimfetch::process
