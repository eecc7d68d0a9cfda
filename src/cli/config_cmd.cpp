// The config command: "config check" reads the configuration file the way a
// run or the daemon would and lists everything they would reject or ignore,
// one line per problem with its line number, without changing the file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/fd.h"
#include "common/fs.h"
#include "common/quote.h"
#include "common/suggest.h"
#include "config/config.h"
#include "cron/schedule.h"
#include "cron/zone.h"
#include "process/runner.h"
#include "urls/valid.h"

namespace brimfetch::cli {
namespace {

struct ConfigFlags {
  std::string config;
  std::vector<std::string> positional;
};

class Checker {
 public:
  // The local zone is read once, for every schedule the file holds.
  Checker(const config::Inspection& in, const common::Env& env)
      : in_(in), env_(env), local_(cron::TimeZone::Local(env)) {}

  std::vector<config::Finding> Run() {
    for (const auto& e : in_.errors) add(e.line, e.text);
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
    if (!cfg.Tools.Default.empty()) tool("tools.default", cfg.Tools.Default);
    for (size_t i = 0; i < cfg.Tools.Map.size(); ++i) {
      const std::string at = fmt::format("tools.map[{}]", i);
      if (!cfg.Tools.Map[i].Tool.empty()) tool(at + ".tool", cfg.Tools.Map[i].Tool);
    }
    for (size_t i = 0; i < cfg.Jobs.size(); ++i) job(i, cfg.Jobs[i]);
    std::stable_sort(found_.begin(), found_.end(),
                     [](const config::Finding& a, const config::Finding& b) { return a.line < b.line; });
    return std::move(found_);
  }

 private:
  void add(int line, std::string text) { found_.push_back({line, 0, std::move(text)}); }

  // The line of `path`, else of the nearest enclosing key that has one.
  int lineOf(std::string path) const {
    while (!path.empty()) {
      if (auto it = in_.lines.find(path); it != in_.lines.end()) return it->second;
      const size_t cut = path.find_last_of(".[");
      path.resize(cut == std::string::npos ? 0 : cut);
    }
    return 0;
  }

  void tool(const std::string& at, const std::string& name) {
    // The same search the runner makes when it starts the tool.
    if (auto found = process::LookPath(name, env_.Path); !found) add(lineOf(at), found.error().Text());
  }

  void job(size_t i, const config::Job& j) {
    const std::string at = fmt::format("jobs[{}]", i);
    // The scheduler's rule: the occurrence wins, the interval is the fallback.
    if (!j.Occurrence.empty()) {
      schedule(at + ".occurrence", j.Occurrence);
      if (!j.Interval.empty()) add(lineOf(at + ".interval"), fmt::format("job {} has an occurrence: its interval is ignored", i));
    } else if (!j.Interval.empty()) {
      schedule(at + ".interval", "@every " + j.Interval);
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
    // The program never creates it: a missing folder may be an unmounted drive.
    if (!j.Output.Folder.empty()) {
      struct stat st {};
      if (::stat(j.Output.Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        add(lineOf(at + ".output.folder"), "output folder " + common::Quote(j.Output.Folder) + " does not exist");
      }
    }
  }

  void schedule(const std::string& at, const std::string& source) {
    if (auto parsed = cron::Parse(source, local_); !parsed) {
      add(lineOf(at), "invalid schedule " + common::Quote(source) + ": " + parsed.error().Text());
    }
  }

  const config::Inspection& in_;
  const common::Env& env_;
  const cron::TimeZone local_;
  std::vector<config::Finding> found_;
};

// The file's problems; a file that cannot be read is one problem itself.
std::vector<config::Finding> check(const std::string& file, const common::Env& env) {
  if (!common::Exists(file)) {
    return {{0, 0, "no such file (a run or the daemon would write the example configuration here)"}};
  }
  auto fd = common::OpenRegularFile(file, config::kMaxConfigSize);
  if (!fd) return {{0, 0, fd.error().Text()}};
  auto bytes = common::ReadAll(fd->Get(), file, config::kMaxConfigSize);
  if (!bytes) return {{0, 0, bytes.error().Text()}};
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
  for (const auto& p : problems) {
    out += p.line > 0 ? fmt::format("{}:{}: {}\n", file, p.line, p.text) : fmt::format("{}: {}\n", file, p.text);
  }
  out += problems.empty() ? fmt::format("{}: no problems found\n", file)
                          : fmt::format("{} problem(s) found\n", problems.size());
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Problems are the check's finding, not a failure of the command: status 1
  // without a fatal entry.
  if (!problems.empty()) std::exit(1);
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
