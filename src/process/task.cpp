/*
 * Builds the Task that a download tool is run from, out of a URL, a request and the configuration.
 * A job's record is first reduced to a Request, so both forms of ResolveTask share one path. That
 * path rejects a bad URL, consults the domain map only when something needs its answer, takes tool
 * and arguments from the request or the mapping, then fills in proxy, folder, delay and pacing.
 */
#include "process/task.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "config/pacing.h"
#include "config/routes.h"
#include "urls/resolve.h"
#include "urls/valid.h"

namespace brimfetch::process {

std::chrono::nanoseconds DelayFromSeconds(int64_t seconds) {
  // The whole seconds that fit in the nanosecond count: with 64 bits 9223372036, so 9223372037 is
  // clamped to that before the conversion could overflow.
  constexpr int64_t kMax = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  return std::chrono::seconds(std::clamp(seconds, -kMax, kMax));
}

std::string effectiveProxy(const std::string& global, const std::string& job,
                           const std::string& mapping) {
  const std::string& chosen = !job.empty() ? job : mapping;
  // Comes before the test for "off", so a global "off" is returned as it is.
  if (chosen.empty()) return global;
  return chosen == "off" ? std::string() : chosen;
}

namespace {

// The pacing of the task's site: its mapping's settings, else the global
// ones (read once per configuration by its routes); a job's min_free over
// both, checked by the load, so one that does not read counts as unset.
void pace(const config::Routes& routes, const Request& job, const urls::Resolution& match, Task& task) {
  task.Site = match.site;
  const config::Routes::Limits& limits = routes.LimitsOf(match.mapping);
  task.Timeout = limits.timeout;
  // A job's value that does not parse gives 0, no floor, rather than falling back to
  // limits.minFree.
  task.MinFree = job.MinFree.empty() ? limits.minFree : config::ParseSize(job.MinFree).value_or(0);
}

}  // namespace

// ExtraArgs and KeepMapping keep their defaults, so a job that names a tool runs it with its own
// arguments.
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
  r.MinFree = job.MinFree;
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
  const std::shared_ptr<const config::Routes> routes = config::RoutesOf(cfg);
  const bool paced = routes->Paced() || !job.MinFree.empty();
  // Every later read of match needs one of these conditions; a named tool with neither KeepMapping
  // nor pacing skips the lookup.
  if (job.Tool.empty() || job.KeepMapping || paced) match = urls::Resolver(cfg, routes).Resolve(url);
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
  // mappingProxy is still empty when the request's own tool was taken: a mapping's proxy goes only
  // with its tool.
  task.Proxy = effectiveProxy(cfg.Proxy.URL, job.Proxy, mappingProxy);
  task.OutputDir = !job.Folder.empty() ? job.Folder
                   : !cfg.Output.Folder.empty() ? cfg.Output.Folder
                                                : "./output";
  task.Delay = DelayFromSeconds(job.DelaySeconds);
  task.Priority = job.Priority;
  task.Once = job.Once;
  task.LogOutput = cfg.Logging.Output;
  task.LogError = cfg.Logging.Error;
  // The moves above may have emptied match's tool, arguments and proxy; pace reads only its site
  // and mapping. A request's own tool is paced as well.
  if (paced) pace(*routes, job, *match, task);
  return task;
}

}  // namespace brimfetch::process
