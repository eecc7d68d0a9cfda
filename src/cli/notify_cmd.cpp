// The notify command: "notify test" sends a test event to every configured
// target, one at a time, and prints how each delivery went.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/quote.h"
#include "common/suggest.h"
#include "config/config.h"
#include "notify/check.h"
#include "notify/notifier.h"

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
