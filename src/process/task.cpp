#include "process/task.h"

#include <algorithm>
#include <optional>

#include "urls/resolve.h"
#include "urls/valid.h"

namespace brimfetch::process {

std::chrono::nanoseconds DelayFromSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  return std::chrono::seconds(std::clamp(seconds, -kMax, kMax));
}

std::string effectiveProxy(const std::string& global, const std::string& job,
                           const std::string& mapping) {
  const std::string& chosen = !job.empty() ? job : mapping;
  if (chosen.empty()) return global;
  return chosen == "off" ? std::string() : chosen;
}

Request RequestOf(const config::Job& job) {
  Request r;
  r.Tool = job.Download.Tool;
  r.Args = job.Download.Args;
  r.ArgList = job.Download.ArgList;
  r.Folder = job.Output.Folder;
  r.Proxy = job.Proxy.URL;
  r.DelaySeconds = job.Input.Delay;
  r.Priority = job.Priority;
  r.Once = job.Once;
  return r;
}

common::Result<Task> ResolveTask(const config::Config& cfg, const config::Job& job, const std::string& url) {
  return ResolveTask(cfg, RequestOf(job), url);
}

common::Result<Task> ResolveTask(const config::Config& cfg, const Request& job, const std::string& url) {
  if (!urls::IsValidURL(url)) return common::Fail("invalid URL provided: " + url);

  Task task;
  task.URL = url;
  std::string mappingProxy;
  std::optional<urls::Resolution> match;
  if (job.Tool.empty() || job.KeepMapping) match = urls::Resolver(cfg).Resolve(url);
  if (!job.Tool.empty() && !(job.KeepMapping && match->tool == job.Tool)) {
    task.Tool = job.Tool;
    task.Args = job.Args;
    task.ArgList = job.ArgList;
  } else {
    // The found flag is not needed: an empty tool goes into the task and
    // Execute reports it.
    task.Tool = std::move(match->tool);
    task.Args = std::move(match->args);
    task.ArgList = std::move(match->argList);
    mappingProxy = std::move(match->proxy);
    task.AllowFolderConfig = match->allowFolderConfig;
  }
  task.ArgList.insert(task.ArgList.end(), job.ExtraArgs.begin(), job.ExtraArgs.end());
  task.Proxy = effectiveProxy(cfg.Proxy.URL, job.Proxy, mappingProxy);
  task.OutputDir = !job.Folder.empty() ? job.Folder
                   : !cfg.Output.Folder.empty() ? cfg.Output.Folder
                                                : "./output";
  task.Delay = DelayFromSeconds(job.DelaySeconds);
  task.Priority = job.Priority;
  task.Once = job.Once;
  task.LogOutput = cfg.Logging.Output;
  task.LogError = cfg.Logging.Error;
  return task;
}

}  // namespace brimfetch::process
