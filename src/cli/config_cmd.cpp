// The config command: "config check" reads the configuration file the way a
// run or the daemon would and lists everything they would reject or ignore,
// one line per problem with its line number, without changing the file.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/fd.h"
#include "common/fs.h"
#include "common/quote.h"
#include "common/suggest.h"
#include "config/config.h"
#include "config/routes.h"
#include "cron/duration.h"
#include "cron/schedule.h"
#include "cron/zone.h"
#include "notify/check.h"
#include "notify/notifier.h"
#include "process/runner.h"
#include "queue/queue.h"
#include "queue/retry.h"
#include "queue/shared.h"
#include "urls/valid.h"

namespace brimfetch::cli {
namespace {

struct ConfigFlags {
  std::string config;
  std::vector<std::string> positional;
};

// One line of the check's report. A warning is something the file does that
// a user may not mean, but that fails no load and no download by itself.
struct Problem {
  int line = 0;
  std::string text;
  bool warning = false;
};

class Checker {
 public:
  // The local zone is read once, for every schedule the file holds.
  Checker(const config::Inspection& in, const common::Env& env)
      : in_(in), env_(env), local_(cron::TimeZone::Local(env)) {}

  std::vector<Problem> Run() {
    for (const auto& e : in_.errors) add(e.line, e.plain.empty() ? e.text : e.plain);
    for (const auto& k : in_.unknown) {
      std::string text = "unknown key " + common::Quote(k.path) + " is ignored";
      if (!k.suggestion.empty()) text += "; did you mean " + common::Quote(k.suggestion) + "?";
      add(k.line, text);
    }
    const config::Config& cfg = in_.cfg;
    if (cfg.Workers.Num > config::kMaxWorkers) {
      add(lineOf("worker.num"), fmt::format("worker.num {} is above the {} workers the daemon supports",
                                            cfg.Workers.Num, config::kMaxWorkers));
    }
    if (!cfg.Queue.Redis.empty()) {
      for (const std::string& at : queue::RetryUnshared(cfg)) {
        warn(lineOf(at), at + " is not available with queue.redis yet: a failed task ends failed");
      }
    }
    // Only a written value: an absent one takes the default without surprise.
    if (cfg.Workers.Num < 1 && in_.lines.contains("worker.num")) {
      warn(lineOf("worker.num"), fmt::format("worker.num {} is below 1: 3 workers are used instead", cfg.Workers.Num));
    }
    // Only a written value, as for worker.num.
    for (const auto& [key, value, fallback] : {std::tuple{"socket.max_urls", cfg.Socket.MaxURLs, config::kDefaultMaxURLs},
                                               std::tuple{"socket.max_queued", cfg.Socket.MaxQueued, config::kDefaultMaxQueued}}) {
      if (value < 1 && in_.lines.contains(key)) {
        warn(lineOf(key), fmt::format("{} {} is below 1: {} is used instead", key, value, fallback));
      }
    }
    // The daemon refuses to start on a queue setting it cannot use.
    if (std::optional<journal::BadSetting> bad = queue::CheckSettings(cfg.Queue)) {
      add(lineOf(bad->key), bad->error.Text());
    }
    if (std::optional<journal::BadSetting> bad = queue::CheckRetry(cfg)) add(lineOf(bad->key), bad->error.Text());
    if (!cfg.Tools.Default.empty()) tool("tools.default", cfg.Tools.Default);
    for (size_t i = 0; i < cfg.Tools.Map.size(); ++i) {
      const std::string at = fmt::format("tools.map[{}]", i);
      if (!cfg.Tools.Map[i].Tool.empty()) tool(at + ".tool", cfg.Tools.Map[i].Tool);
      if (const int64_t cap = cfg.Tools.Map[i].MaxConcurrent; cap < 0) {
        warn(lineOf(at + ".max_concurrent"),
             fmt::format("{}.max_concurrent {} is negative: the tool runs without a cap (write 0 for no cap)", at, cap));
      }
    }
    capsOfOneTool(cfg);
    for (size_t i = 0; i < cfg.Jobs.size(); ++i) job(i, cfg.Jobs[i]);
    // Submissions to these folders are refused while they are missing; the
    // daemon still starts, so a warning.
    if (in_.lines.contains("output.folder") && !cfg.Output.Folder.empty() && !isFolder(cfg.Output.Folder)) {
      warn(lineOf("output.folder"), "output folder " + common::Quote(cfg.Output.Folder) +
                                        " does not exist: submissions are refused until it does");
    }
    for (const auto& [name, path] : cfg.Folders) {
      if (!path.empty() && !isFolder(path)) {
        warn(lineOf("folders." + name), fmt::format("folder {} ({}) does not exist: submissions naming it are refused until it does",
                                                    common::Quote(name), common::Quote(path)));
      }
    }
    for (const notify::TargetProblem& p : notify::CheckTargets(cfg.Notify, env_.Path)) {
      found_.push_back({lineOf(p.key), p.text, p.warning});
    }
    std::stable_sort(found_.begin(), found_.end(), [](const Problem& a, const Problem& b) { return a.line < b.line; });
    return std::move(found_);
  }

 private:
  // Mappings of one tool with different caps: the largest is the tool's, so
  // a smaller one means nothing; said at each mapping whose cap is not it.
  void capsOfOneTool(const config::Config& cfg) {
    const std::map<std::string, int64_t> caps = config::toolCaps(cfg.Tools);
    for (size_t i = 0; i < cfg.Tools.Map.size(); ++i) {
      const config::ToolMapping& m = cfg.Tools.Map[i];
      auto cap = caps.find(m.Tool);
      if (m.MaxConcurrent <= 0 || cap == caps.end() || cap->second == m.MaxConcurrent) continue;
      warn(lineOf(fmt::format("tools.map[{}].max_concurrent", i)),
           fmt::format("tools.map[{}].max_concurrent {} is not the cap of {}: mappings of one tool share the largest "
                       "cap, {}; cap a site with max_per_site",
                       i, m.MaxConcurrent, common::Quote(m.Tool), cap->second));
    }
  }

  void add(int line, std::string text) { found_.push_back({line, std::move(text), false}); }
  void warn(int line, std::string text) { found_.push_back({line, std::move(text), true}); }

  // The line of `path`, else of the nearest enclosing key that has one.
  int lineOf(std::string path) const {
    while (!path.empty()) {
      if (auto it = in_.lines.find(path); it != in_.lines.end()) return it->second;
      const size_t cut = path.find_last_of(".[");
      path.resize(cut == std::string::npos ? 0 : cut);
    }
    return 0;
  }

  static bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  void tool(const std::string& at, const std::string& name) {
    // The same search the runner makes when it starts the tool. A missing
    // tool fails only the URLs that come to it (the example maps a site to a
    // tool a fresh system may lack), so it does not fail the check.
    if (auto found = process::LookPath(name, env_.Path); !found) {
      warn(lineOf(at), found.error().Text() + "; URLs that go to this tool would fail");
    }
  }

  void job(size_t i, const config::Job& j) {
    const std::string at = fmt::format("jobs[{}]", i);
    // The scheduler's rule: the occurrence wins, the interval is the fallback.
    if (!j.Occurrence.empty()) {
      schedule(at + ".occurrence", j.Occurrence);
      if (!j.Interval.empty()) add(lineOf(at + ".interval"), fmt::format("job {} has an occurrence: its interval is ignored", i));
    } else if (!j.Interval.empty()) {
      interval(at + ".interval", j.Interval);
    } else {
      add(lineOf(at), fmt::format("job {} has neither occurrence nor interval: the daemon never runs it", i));
    }

    if (!j.Input.URL.empty()) {
      if (!urls::IsValidURL(j.Input.URL)) add(lineOf(at + ".input.url"), "invalid URL provided: " + j.Input.URL);
    } else if (!j.Input.File.empty()) {
      if (auto fd = common::OpenRegularFile(j.Input.File); !fd) {
        add(lineOf(at + ".input.file"), fmt::format("job {} input: {}", i, fd.error().Text()));
      }
    } else {
      add(lineOf(at), fmt::format("job {} has neither input.url nor input.file: it has nothing to download", i));
    }

    if (!j.Download.Tool.empty()) tool(at + ".download.tool", j.Download.Tool);
    if (!in_.cfg.Queue.Redis.empty()) {
      if (j.Priority != 0) {
        warn(lineOf(at + ".priority"), fmt::format("{}.priority is not available with queue.redis yet: it is ignored", at));
      }
    }
    // The program never creates it: a missing folder may be an unmounted drive.
    if (!j.Output.Folder.empty() && !isFolder(j.Output.Folder)) {
      add(lineOf(at + ".output.folder"), "output folder " + common::Quote(j.Output.Folder) + " does not exist");
    }
  }

  void schedule(const std::string& at, const std::string& source) {
    if (auto parsed = cron::Parse(source, local_); !parsed) {
      add(lineOf(at), "invalid schedule " + common::Quote(source) + ": " + parsed.error().Text());
    }
  }

  // Checked as the scheduler reads it, but told in the words of the file:
  // the user wrote a duration, not an "@every" descriptor.
  void interval(const std::string& at, const std::string& written) {
    if (cron::Parse("@every " + written, local_)) return;
    std::string why = "it is not a duration";
    if (auto d = cron::ParseDuration(written); !d) {
      why = d.error().Text();
      if (why.starts_with("time: ")) why.erase(0, 6);
    }
    add(lineOf(at), "invalid interval " + common::Quote(written) + ": " + why +
                        "; write a duration such as 45s, 90m or 1h30m");
  }

  const config::Inspection& in_;
  const common::Env& env_;
  const cron::TimeZone local_;
  std::vector<Problem> found_;
};

// The file's problems; a file that cannot be read is one problem itself.
std::vector<Problem> check(const std::string& file, const common::Env& env) {
  if (!common::Exists(file)) {
    return {{0, "no such file (a run or the daemon would write the example configuration here)"}};
  }
  auto fd = common::OpenRegularFile(file, config::kMaxConfigSize);
  if (!fd) return {{0, fd.error().Text()}};
  auto bytes = common::ReadAll(fd->Get(), file, config::kMaxConfigSize);
  if (!bytes) return {{0, bytes.error().Text()}};
  return Checker(config::InspectConfig(*bytes), env).Run();
}

common::Status configAction(const ConfigFlags& f, const common::Env& env) {
  if (f.positional.empty()) return common::Fail("no config command given; use: config check");
  if (f.positional.front() != "check") {
    std::string text = "unknown config command " + common::Quote(f.positional.front());
    if (auto s = common::Suggest(f.positional.front(), {"check"})) text += "; did you mean " + common::Quote(*s) + "?";
    return common::Fail(text);
  }
  const std::string file = config::ResolveConfigPaths(f.config, env).File;
  const auto problems = check(file, env);
  std::string out;
  size_t warnings = 0;
  for (const auto& p : problems) {
    const std::string text = p.warning ? "warning: " + p.text : p.text;
    out += p.line > 0 ? fmt::format("{}:{}: {}\n", file, p.line, text) : fmt::format("{}: {}\n", file, text);
    if (p.warning) ++warnings;
  }
  const size_t errors = problems.size() - warnings;
  const std::string warned = warnings > 0 ? fmt::format(", {} warning(s)", warnings) : "";
  out += errors == 0 ? fmt::format("{}: no problems found{}\n", file, warned)
                     : fmt::format("{} problem(s) found{}\n", errors, warned);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Problems are the check's finding, not a failure of the command: status 1
  // without a fatal entry. Warnings alone leave the status 0.
  if (errors > 0) std::exit(1);
  return {};
}

}  // namespace

void AddConfigCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static ConfigFlags f;
  CommandInfo info{"config", "Check the configuration file (config check)", "check", {}, false};
  info.words = {"check"};
  cl.Add(std::move(info),
         [](Builder& b) {
           b.bindText(configFlag(), f.config);
           b.Positional(f.positional);
         },
         [&env] { return configAction(f, env); });
}

}  // namespace brimfetch::cli

// The notify command: "notify test" sends a test event to every configured
// target, one at a time, and prints how each delivery went. Beside the config
// command rather than in a file of its own: every file that includes the
// command-line parser adds its validators' construction to every start.
namespace brimfetch::cli {
namespace {

struct NotifyFlags {
  std::string config;
  std::vector<std::string> positional;
};

common::Status notifyAction(const NotifyFlags& f, const common::Env& env) {
  if (f.positional.empty()) return common::Fail("no notify command given; use: notify test");
  if (f.positional.front() != "test") {
    std::string text = "unknown notify command " + common::Quote(f.positional.front());
    if (auto s = common::Suggest(f.positional.front(), {"test"})) text += "; did you mean " + common::Quote(*s) + "?";
    return common::Fail(text);
  }
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(loaded.error());
  const std::vector<config::NotifyTarget>& targets = loaded->Cfg.Notify;
  if (targets.empty()) return common::Fail("no notify targets in " + loaded->Paths.File);

  std::vector<bool> bad(targets.size(), false);
  std::vector<std::string> why(targets.size());
  for (const notify::TargetProblem& p : notify::CheckTargets(targets, env.Path)) {
    if (p.warning) continue;
    bad[p.index] = true;
    if (why[p.index].empty()) why[p.index] = p.text;
  }
  notify::Options opts;
  opts.path = env.Path;
  const notify::Event event{.name = "test", .detail = "a test notification from brimfetch notify test"};
  size_t failed = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string line;
    if (bad[i]) {
      line = fmt::format("{}: not sent: {}\n", notify::TargetName(targets[i], i), why[i]);
      ++failed;
    } else {
      const notify::Delivery d = notify::DeliverNow(targets[i], event, opts);
      line = fmt::format("{}: {}: {}\n", notify::TargetName(targets[i], i), d.ok ? "ok" : "failed", d.text);
      if (!d.ok) ++failed;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // As config check: a failed delivery is the command's finding, status 1
  // without a fatal entry.
  if (failed > 0) std::exit(1);
  return {};
}

}  // namespace

void AddNotifyCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static NotifyFlags f;
  CommandInfo info{"notify", "Send a test event to every notify target (notify test)", "test", {}, false};
  info.words = {"test"};
  cl.Add(std::move(info),
         [](Builder& b) {
           b.bindText(configFlag(), f.config);
           b.Positional(f.positional);
         },
         [&env] { return notifyAction(f, env); });
}

}  // namespace brimfetch::cli
