#include <iostream>

#include "cli/commands.h"
#include "cli/ignored.h"
#include "client/client.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "urls/valid.h"

namespace brimfetch::cli {
namespace {

struct SubmitFlags {
  std::string file;
  std::string tool;
  std::string socket;
  std::string config;
  std::vector<std::string> positional;
};

// What the daemon will drop is said on standard error before it is sent;
// the output and the status stay those of the daemon's answer. Returns
// whether anything was said.
bool warnDropped(const SubmitFlags& f, const std::string& url) {
  bool warned = false;
  if (f.positional.size() > 1) {
    common::log::Warn("ignored URL arguments after the first: use --file FILE for several URLs",
                      {{"ignored", std::to_string(f.positional.size() - 1)}, {"urls", NamedURLs(f.positional, 1)}});
    warned = true;
  }
  // Trimmed as the client sends it.
  if (const std::string_view sent = common::TrimSpace(url); !sent.empty() && !urls::IsValidURL(sent)) {
    common::log::Warn("not a URL: the daemon will not queue it", {{"url", url}});
    warned = true;
  }
  return warned;
}

// Hands the URL and the file path to the daemon and prints what it queued.
common::Status doSubmit(const std::string& url, const std::string& file, const std::string& tool,
                        const std::string& socketPath, bool warned) {
  common::Result<int64_t> queued = client::Submit(url, file, tool, socketPath);
  if (!queued) return common::Fail(std::move(queued.error()));
  std::cout << "queued " << *queued << " url(s)\n" << std::flush;
  if (*queued == 0 && !warned) {
    common::log::Warn("nothing was queued: the daemon's log says which URL or line it skipped and why");
  }
  return {};
}

common::Status submitAction(const SubmitFlags& f, const common::Env& env) {
  const std::string url = f.positional.empty() ? "" : f.positional.front();
  if (url.empty() && f.file.empty()) return common::Fail("provide a url or use --file");
  // Loaded even when --socket is given: the command starts like every other.
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  const bool warned = warnDropped(f, url);
  return doSubmit(url, f.file, f.tool, f.socket.empty() ? loaded->Cfg.Socket.Path : f.socket, warned);
}

}  // namespace

void AddSubmitCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static SubmitFlags f;
  cl.Add({"submit", "Submit a URL (or file of URLs) to a running daemon", "[url]", {}, false},
         [](Builder& b) {
           b.bindText({"file", {"f"}, FlagKind::kText, "file path with 1 url per line to submit", "Input Options", ""},
                      f.file);
           b.bindText({"tool", {"t"}, FlagKind::kText, "override the download tool used for submitted URLs",
                       "Download Options", ""},
                      f.tool);
           b.bindText({"socket", {}, FlagKind::kText, "unix socket path of the daemon", "Socket Options", ""},
                      f.socket);
           b.bindText(configFlag(), f.config);
           b.Positional(f.positional);
         },
         [&env] { return submitAction(f, env); });
}

}  // namespace brimfetch::cli
