#include <signal.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/doomed.h"
#include "cli/ignored.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/text.h"
#include "config/config.h"
#include "common/signals.h"
#include "notify/notifier.h"
#include "process/batch.h"
#include "process/pool.h"

namespace brimfetch::cli {

namespace {

// Stops a run from outside: the first SIGINT or SIGTERM starts no further
// URL and asks the running tools to end; tools still running kGrace later
// are killed. Create it before any other thread starts.
class RunStop {
 public:
  RunStop() { escalate_.emplace(capture_.Token(), Escalate{this}); }
  ~RunStop() {
    done_.Cancel();
    escalate_.reset();  // waits for a callback still running on the capture thread
    if (grace_.joinable()) grace_.join();
  }
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  process::Stops Stops() const { return {capture_.Token(), kill_.Token()}; }
  // The signal that stopped the run, or 0.
  int Signal() const { return capture_.Signal(); }

 private:
  static constexpr std::chrono::seconds kGrace{5};

  struct Escalate {
    RunStop* self;
    void operator()() const { self->startGrace(); }
  };
  // Runs on the capture thread, which must not block here: the grace period
  // gets a thread of its own, started only once a signal came.
  void startGrace() {
    try {
      grace_ = std::thread([this] {
        if (common::SleepFor(kGrace, done_.Token())) kill_.Cancel();
      });
    } catch (const std::system_error&) {
      kill_.Cancel();  // no thread to wait with: end the tools now
    }
  }

  common::SignalCapture capture_;
  common::Canceller kill_;
  common::Canceller done_;  // the work has ended: no kill needed
  std::thread grace_;       // owned; joined by the destructor
  std::optional<std::stop_callback<Escalate>> escalate_;
};

struct RunFlags {
  std::string input;
  int64_t delay = 0;
  int64_t workers = 3;
  std::string output = "./output";
  std::string tool;
  std::string args;
  std::vector<std::string> arg;  // --arg, repeatable
  std::string proxy;
  bool dryRun = false;
  bool failOnError = false;
  SharedFlags shared;
  std::vector<std::string> positional;
  CLI::Option* proxyOpt = nullptr;
};

// What the command ignores is said once, with the way to get it done.
void warnIgnored(const RunFlags& f) {
  if (!f.args.empty() && f.tool.empty()) {
    common::log::Warn("ignored --args without --tool: the domain map's arguments apply; pass --tool with --args");
  }
  const size_t first = f.input.empty() ? 1 : 0;  // the URL argument that is used
  if (f.positional.size() <= first) return;
  const std::string ignored = std::to_string(f.positional.size() - first);
  if (f.input.empty()) {
    common::log::Warn("ignored URL arguments after the first: use -i FILE for several URLs (-i - reads them from standard input)",
                      {{"ignored", ignored}, {"urls", NamedURLs(f.positional, first)}});
  } else {
    common::log::Warn("ignored URL arguments given with --input: only the file is read; put them into it",
                      {{"ignored", ignored}, {"file", f.input}, {"urls", NamedURLs(f.positional, first)}});
  }
}

// How long a run waits for its last notifications before it exits.
constexpr std::chrono::seconds kNotifyFlushLimit{10};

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
  // An explicit --proxy, even an empty one, stands for the file's proxy.
  if (Given(f.proxyOpt)) cfg.Proxy.URL = f.proxy;

  process::RunOptions opts;
  opts.input = f.input;
  opts.request.Tool = f.tool;
  opts.request.Args = f.args;
  opts.request.ExtraArgs = f.arg;
  opts.request.Folder = f.output;
  opts.request.Proxy = cfg.Proxy.URL;
  opts.request.DelaySeconds = f.delay;
  opts.workers = f.workers;
  opts.dryRun = f.dryRun;
  opts.env = env;
  // A tool writing to the terminal would tear the progress line apart.
  opts.progress = !cfg.Logging.Output && !cfg.Logging.Error;

  warnIgnored(f);
  const process::Process p(cfg, opts);
  const bool batch = !opts.input.empty();
  if (!batch && (f.positional.empty() || f.positional.front().empty())) {
    return common::Fail("no url provided; pass a url or use --input");
  }

  if (!f.dryRun) WarnIfEveryDownloadFails(cfg, opts.request, env);

  std::optional<common::Error> failed;
  bool downloadFailed = false;
  process::BatchReport left;
  int caught = 0;
  {
    RunStop stop;  // before any worker starts, so that none of them takes the signals
    // After the stop, whose blocked signals its threads inherit; a dry run
    // tells nobody.
    std::shared_ptr<notify::Notifier> notifier;
    if (!cfg.Notify.empty() && !f.dryRun) {
      notify::Options notifyOptions;
      notifyOptions.path = env.Path;
      notifier = std::make_shared<notify::Notifier>(cfg.Notify, std::move(notifyOptions));
      opts.finished = [notifier](const process::Task& task, const process::TaskResult& result, bool stopped) {
        const char* name = result.status ? "done" : (stopped ? "cancelled" : "failed");
        if (notifier->Wants(name)) notifier->Emit(notify::TaskEvent(task, result, stopped));
      };
    }
    if (batch) {
      auto report = p.ProcessBatch(stop.Stops());
      if (!report) return common::Fail(report.error());  // a worker that could not start: the command's error
      if (report->unopened) {
        failed = report->unopened;
      } else {
        left = *report;
        downloadFailed = report->failed > 0;
        if (notifier) {
          notifier->Emit({.name = "batch_done",
                          .detail = "batch " + opts.input + " done",
                          .counts = {{"done", static_cast<int64_t>(report->ok)},
                                     {"failed", static_cast<int64_t>(report->failed)},
                                     {"not_processed", static_cast<int64_t>(report->notProcessed)}}});
        }
      }
    } else {
      const auto outcome = p.ProcessURL(std::string(common::TrimSpace(f.positional.front())), stop.Stops());
      if (!outcome) return common::Fail(outcome.error());  // a worker that could not start: the command's error
      left.notProcessed = *outcome == process::Outcome::kStopped ? 1 : 0;
      downloadFailed = *outcome == process::Outcome::kFailed;
    }
    caught = stop.Signal();
    if (notifier) {
      // The receivers get a bounded time; the run's outcome does not wait on them.
      if (!notifier->Flush(kNotifyFlushLimit)) common::log::Warn("gave up on notifications still undelivered at exit");
      notifier->Stop();
    }
  }
  // The edge of the command: the batch's own failure is an error entry and
  // status 1, not the fatal path.
  if (failed) {
    common::log::Error(failed->Text());
    std::exit(1);
  }
  if (caught != 0) {
    const char* name = caught == SIGINT ? "SIGINT" : "SIGTERM";
    std::string text = fmt::format("run stopped by {}: {} url(s) not processed", name, left.notProcessed);
    if (left.unread) text += fmt::format(", the rest of {} not read", opts.input);
    common::log::Error(text);
    // 130 follows the shell's convention for an interrupt.
    std::exit(caught == SIGINT ? 130 : 1);
  }
  // 2, not 1, so that a script can tell failed downloads from a failed command.
  if (f.failOnError && downloadFailed) std::exit(2);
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
           b.bindTextList({"arg",
                           {},
                           {},
                           "one more argument for the tool, passed as written (repeatable; may hold blanks)",
                           "Download Options",
                           ""},
                          f.arg);
           f.proxyOpt = b.bindText({"proxy",
                                    {"p"},
                                    {},
                                    "proxy url used to download files (this option is only passed to the tool you're "
                                    "using, so it'll only be actually proxied if the tool supports it)",
                                    "Proxy Options",
                                    ""},
                                   f.proxy);
           b.bindSwitch({"dry-run",
                         {},
                         FlagKind::kSwitch,
                         "print the tool, the shell-quoted arguments and the folder for each url; run nothing",
                         "Download Options",
                         ""},
                        f.dryRun);
           b.bindSwitch({"fail-on-error",
                         {},
                         FlagKind::kSwitch,
                         "exit with status 2 when any download failed (otherwise 0)",
                         "Download Options",
                         ""},
                        f.failOnError);
           BindSharedFlags(b, f.shared);
           b.Positional(f.positional);
         },
         [&env] { return runAction(f, env); });
}

}  // namespace brimfetch::cli
