/*
 * Turns a task into a running child process and its end into text. ToolCommand settles the
 * argument list or refuses; execute logs the start, fills a Command from the task and hands it to
 * Run with the stops. Execute, ExecuteWithTerm and ExecuteSupervised differ only in the stops and
 * extras they pass and in whether the tool must have a group of its own. DryRunLine and LogEnded
 * describe the same task without starting anything.
 */
#include "process/execute.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fs.h"

#include "common/log.h"
#include "common/quote.h"
#include "process/module.h"
#include "process/proxy.h"
#include "process/runner.h"

namespace brimfetch::process {

std::optional<std::string> FolderConfigFile(const Task& task) {
  if (task.AllowFolderConfig) return std::nullopt;
  for (const std::string& name : TraitsFor(task.Tool).folderConfigFiles) {
    std::string path = common::JoinPath(task.OutputDir, name);
    struct stat st {};
    // Whatever it is, a link or a folder included: the tool decides how to read it.
    if (::lstat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

// The folder check comes before the module lookup, so a tool with a module is refused for such a
// file just like one without.
common::Result<std::vector<std::string>> ToolCommand(const Task& task) {
  if (task.Tool.empty()) return common::Fail("no download tool configured for " + task.URL);
  if (auto planted = FolderConfigFile(task)) {
    return common::Fail("error processing " + task.URL + ": refusing to start " + task.Tool + ": " +
                        common::Quote(*planted) +
                        " in its output folder would configure it (any download into that folder could have "
                        "written it); remove the file, or set allow_folder_config on the tool's mapping");
  }
  const Module* module = moduleFor(task.Tool);
  if (module == nullptr) return buildArgv(task);
  const std::string context = "error processing " + task.URL + ": ";
  auto argv = module->Command(task);
  if (!argv) return common::Fail(common::Error::Wrap(context, argv.error()));
  // A module may succeed with an empty list; it is caught here because Run would have no program
  // name to start.
  if (argv->empty()) return common::Fail(context + "module " + module->Name() + " produced no command");
  return argv;
}

// The empty second token has no stop state, so a stop can only come through `cancel`.
common::Status Execute(const std::stop_token& cancel, const Task& task, const common::Env& env) {
  return ExecuteWithTerm(cancel, {}, task, env);
}

namespace {

common::Status execute(const std::stop_token& cancel, const std::stop_token& terminate, const Task& task,
                       const common::Env& env, ToolOutcome* outcome, bool ownGroup,
                       const std::function<void(const ToolProcess&)>& started) {
  // Nothing is started, nor announced, without a tool.
  if (task.Tool.empty()) return common::Fail(ToolCommand(task).error());
  // Id 0 marks a task without an id, whose line then has no "task" pair.
  if (task.Id != 0) {
    common::log::Info("Processing " + task.URL, {{"task", std::to_string(task.Id)}});
  } else {
    common::log::Info("Processing " + task.URL);
  }

  const std::string context = "error processing " + task.URL + ": ";
  Command cmd;
  auto argv = ToolCommand(task);
  // These errors already carry their context and go back as they are; wrapping them like Run's
  // below would repeat the prefix.
  if (!argv) return common::Fail(argv.error());
  cmd.argv = std::move(*argv);
  cmd.dir = task.OutputDir;
  cmd.inheritStdout = task.LogOutput;
  cmd.inheritStderr = task.LogError;
  cmd.nullStdin = task.NullInput;
  // DryRunLine prints these same variables, there redacted.
  cmd.env = ProxyFor(task).env;
  cmd.path = env.Path;
  // A limit that ended the tool alone would leave what it started running
  // on: the tool gets a group of its own, ended with it.
  cmd.ownGroup = ownGroup || task.Timeout > std::chrono::nanoseconds::zero();
  cmd.timeout = task.Timeout;
  cmd.started = started;

  auto status = Run(cancel, cmd, terminate, outcome);
  if (!status) return common::Fail(common::Error::Wrap(context, status.error()));
  return {};
}

}  // namespace

common::Status ExecuteWithTerm(const std::stop_token& cancel, const std::stop_token& terminate, const Task& task,
                               const common::Env& env, ToolOutcome* outcome,
                               const std::function<void(const ToolProcess&)>& started) {
  return execute(cancel, terminate, task, env, outcome, false, started);
}

common::Status ExecuteSupervised(const std::stop_token& cancel, const Task& task, const common::Env& env,
                                 ToolOutcome* outcome, const std::function<void(const ToolProcess&)>& started,
                                 const std::stop_token& terminate) {
  // Both tokens have one type, so a swap would compile: execute takes `cancel` first and
  // `terminate` second, though `terminate` comes last in this signature.
  return execute(cancel, terminate, task, env, outcome, true, started);
}

std::string DryRunLine(const Task& task, const std::vector<std::string>& argv) {
  std::string line = "[" + task.Tool + "] cd " + common::ShellQuote(task.OutputDir) + " &&";
  // The value is redacted before it is quoted, so RedactProxy sees the plain text and not its
  // shell form.
  for (const auto& [key, value] : ProxyFor(task).env) line += " " + key + "=" + common::ShellQuote(RedactProxy(value));
  for (const auto& a : argv) line += " " + common::ShellQuote(a);
  return line;
}

// Tenths are enough to tell a quick failure from a download.
std::string TookText(std::chrono::nanoseconds took) {
  // Seconds only, however long it took: 12340 ms give "12.3s" and two minutes give "120.0s".
  return fmt::format("{:.1f}s", std::chrono::duration<double>(took).count());
}

void LogEnded(const Task& task, const common::Status& status, const ToolOutcome& outcome,
              std::chrono::nanoseconds took) {
  const std::string tookText = TookText(took);
  // The ending lines keep the form scripts read; the task's id is on its
  // "Processing" line.
  if (status) return common::log::Info("Finished " + task.URL, {{"tool", task.Tool}, {"took", tookText}});
  // Without last words the `reason` pair is left out rather than logged empty.
  if (outcome.reason.empty()) return common::log::Error(status.error().Text(), {{"tool", task.Tool}, {"took", tookText}});
  common::log::Error(status.error().Text(), {{"tool", task.Tool}, {"took", tookText}, {"reason", outcome.reason}});
}

}  // namespace brimfetch::process
