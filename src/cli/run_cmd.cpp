#include <fmt/format.h>

#include "cli/commands.h"
#include "common/text.h"
#include "config/config.h"
#include "process/batch.h"

namespace brimfetch::cli {

namespace {

struct RunFlags {
  std::string input;
  int64_t delay = 0;
  int64_t workers = 3;
  std::string output = "./output";
  std::string tool;
  std::string args;
  std::string proxy;
  SharedFlags shared;
  std::vector<std::string> positional;
  CLI::Option* proxyOpt = nullptr;
};

common::Status runAction(const RunFlags& f, const common::Env& env) {
  // A batch without workers would report success having downloaded nothing.
  if (f.workers < 1) {
    return common::Fail(fmt::format("invalid value {} for flag --workers: at least 1 worker is needed", f.workers));
  }
  if (f.workers > config::kMaxWorkers) {
    return common::Fail(fmt::format("invalid value {} for flag --workers: at most {} workers are supported",
                                    f.workers, config::kMaxWorkers));
  }
  auto loaded = config::LoadForCommand(f.shared.Options(), env);
  if (!loaded) return common::Fail(loaded.error());
  config::Config& cfg = loaded->Cfg;
  cfg.Input.File = f.input;
  cfg.Input.Delay = f.delay;
  cfg.Workers.Num = f.workers;
  cfg.Output.Folder = f.output;
  cfg.Download.Tool = f.tool;
  cfg.Download.Args = f.args;
  if (f.proxyOpt->count() > 0) cfg.Proxy.URL = f.proxy;

  config::Job job;
  job.Input = cfg.Input;
  job.Output.Folder = cfg.Output.Folder;
  job.Proxy.URL = cfg.Proxy.URL;
  job.Download = cfg.Download;

  const auto p = process::NewProcess(cfg, job);
  if (!cfg.Input.File.empty()) {
    return p.ProcessBatch();
  }
  if (f.positional.empty() || f.positional.front().empty()) {
    return common::Fail("no url provided; pass a url or use --input");
  }
  p.ProcessURL(std::string(common::TrimSpace(f.positional.front())));
  return {};
}

}  // namespace

void AddRunCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static RunFlags f;
  cl.Add({"run", "Download a single URL or a batch of URLs from a file", "[url]", {}, false},
         [](Builder& b) {
           b.bindText({"input", {"i", "file"}, {}, "file path to input file with 1 url per line", "Input Options", ""},
                      f.input);
           b.bindInt({"delay", {"d"}, {}, "delay before next url; multiplied by 1000 (1 second)", "Input Options", "0"},
                     f.delay);
           b.bindInt({"workers", {"w"}, {}, "number of concurrent workers", "Input Options", "3"}, f.workers);
           b.bindText({"output", {"o"}, {}, "working directory were download tool will be executed", "Output Options",
                       "\"./output\""},
                      f.output);
           b.bindText({"tool",
                       {"t"},
                       {},
                       "executable of download tool to use, must be accessible via PATH; falls back to the config "
                       "domain map",
                       "Download Options",
                       ""},
                      f.tool);
           b.bindText({"args", {}, {}, "unique arguments for download tool executable", "Download Options", ""}, f.args);
           f.proxyOpt = b.bindText({"proxy",
                                    {"p"},
                                    {},
                                    "proxy url used to download files (this option is only passed to the tool you're "
                                    "using, so it'll only be actually proxied if the tool supports it)",
                                    "Proxy Options",
                                    ""},
                                   f.proxy);
           BindSharedFlags(b, f.shared);
           b.Positional(f.positional);
         },
         [&env] { return runAction(f, env); });
}

}  // namespace brimfetch::cli
