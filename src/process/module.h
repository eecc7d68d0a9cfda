// Tool modules: tools whose argument list is built by code of their own.
// The registry is filled during start-up only and read without a lock after.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "process/task.h"

namespace brimfetch::process {

class Module {
 public:
  virtual ~Module() = default;
  // The complete argument list; its first element is the executable.
  virtual common::Result<std::vector<std::string>> Command(const Task& task) const = 0;
  virtual std::string Name() const = 0;
};

// Registers `module` under the exact tool name; a second registration replaces the first.
void RegisterModule(const std::string& tool, std::shared_ptr<const Module> module);
// The module registered under exactly `tool`, or null.
const Module* moduleFor(const std::string& tool);

// The argument list of a tool without a module: tool, [--proxy P], URL, args...
std::vector<std::string> buildArgv(const Task& task);

}  // namespace brimfetch::process
