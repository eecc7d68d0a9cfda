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

// The argument list of a tool without a module: tool, its proxy arguments
// (ProxyFor: "--proxy P" for most tools), URL, args...
std::vector<std::string> buildArgv(const Task& task);

// How a tool is handed a proxy.
enum class ProxyForm {
  kProxyFlag,     // "--proxy URL"
  kWgetSettings,  // "-e use_proxy=on -e http_proxy=URL -e https_proxy=URL"
};

// What the program knows about a tool beyond its argument list.
struct ToolTraits {
  ProxyForm proxy = ProxyForm::kProxyFlag;
  // Files the tool reads from its working folder as its own configuration.
  // Every tool of an output folder can write there, so a download could
  // reconfigure the next run of this tool: it is not started while one of
  // these is present, unless its mapping allows it.
  std::vector<std::string> folderConfigFiles;
};

// Registers `traits` under the tool name `tool`, during start-up only.
void RegisterToolTraits(const std::string& tool, ToolTraits traits);
// The traits registered under exactly `tool`, else under its last path
// element ("/usr/bin/yt-dlp" is yt-dlp), else the defaults.
const ToolTraits& TraitsFor(const std::string& tool);

}  // namespace brimfetch::process
