#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/ignored.h"
#include "client/client.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/text.h"
#include "config/config.h"
#include "urls/valid.h"

namespace brimfetch::cli {
namespace {

using Json = nlohmann::ordered_json;

struct SubmitFlags {
  std::string file;
  std::string tool;
  std::string socket;
  std::string config;
  std::vector<std::string> positional;
  // These send the URLs through the task API rather than /submit.
  std::string input;   // read here; "-" for standard input
  std::string output;  // a path, made absolute here
  std::string folder;  // a name under the daemon's folders: (or a path)
  std::vector<std::string> args;
  int64_t priority = 0;
  bool once = false;
  bool json = false;
  CLI::Option* priorityOpt = nullptr;
  CLI::Option* argOpt = nullptr;
};

bool usesTaskApi(const SubmitFlags& f) {
  return !f.input.empty() || !f.output.empty() || !f.folder.empty() || Given(f.argOpt) ||
         Given(f.priorityOpt) || f.once || f.json;
}

// Requests stay well under the daemon's body limit and its count of URLs
// per request for another account, whatever the list's length.
constexpr size_t kChunkURLs = 1000;
constexpr size_t kChunkBytes = 128 * 1024;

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

// The URL lines of `in`: trimmed, blank lines and "#" comments skipped.
void readURLs(std::istream& in, std::vector<std::string>& out) {
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view url = common::TrimSpace(line);
    if (url.empty() || url.front() == '#') continue;
    out.emplace_back(url);
  }
}

common::Status readInput(const std::string& path, std::vector<std::string>& out) {
  if (path == "-") {
    readURLs(std::cin, out);
    if (std::cin.bad()) return common::Fail("read standard input: " + common::ErrnoText(errno));
    return {};
  }
  std::ifstream in(path);
  if (!in) return common::Fail(fmt::format("open {}: {}", common::Quote(path), common::ErrnoText(errno)));
  readURLs(in, out);
  if (in.bad()) return common::Fail(fmt::format("read {}: {}", common::Quote(path), common::ErrnoText(errno)));
  return {};
}

// The body of one request to the task API.
std::string taskBody(const SubmitFlags& f, const std::string& folder, std::span<const std::string> urls) {
  Json body;
  body["urls"] = Json::array();
  for (const std::string& u : urls) body["urls"].push_back(u);
  if (!f.tool.empty()) body["tool"] = f.tool;
  // Only what was asked for is sent: a daemon without priorities or
  // once-only runs refuses them rather than ignoring them.
  if (Given(f.priorityOpt)) body["priority"] = f.priority;
  if (f.once) body["once"] = true;
  if (!folder.empty()) body["folder"] = folder;
  if (!f.args.empty()) body["args"] = f.args;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The tasks the daemon created for one request, or its refusal.
common::Result<Json> postTasks(const std::string& body, const std::string& socket) {
  common::Result<client::Reply> reply = client::Call("POST", "/v1/tasks", body, socket);
  if (!reply) return common::Fail(std::move(reply.error()));
  Json answer = Json::parse(reply->body, nullptr, false);
  if (reply->status < 200 || reply->status > 299) {
    const std::string text = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                                 ? answer["error"].get<std::string>()
                                 : std::string(common::TrimSpace(reply->body));
    return common::Fail(fmt::format("daemon returned {} {}: {}", reply->status, reply->reason, text));
  }
  if (!answer.is_object() || !answer.contains("tasks") || !answer["tasks"].is_array()) {
    return common::Fail("daemon sent an answer without tasks");
  }
  return std::move(answer["tasks"]);
}

void printTasks(const SubmitFlags& f, const Json& tasks, bool warned) {
  if (f.json) {
    std::cout << Json{{"tasks", tasks}}.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    return;
  }
  int64_t queued = 0;
  int64_t skipped = 0;
  for (const Json& t : tasks) {
    const bool isSkipped = t.is_object() && t.value("state", "") == "skipped";
    ++(isSkipped ? skipped : queued);
  }
  std::cout << "queued " << queued << " url(s)\n";
  if (skipped > 0) std::cout << "skipped " << skipped << " url(s): already downloaded\n";
  std::cout << std::flush;
  if (queued == 0 && skipped == 0 && !warned) {
    common::log::Warn("nothing was queued: the daemon's log says which URL it skipped and why");
  }
}

// Sends the URLs to the task API in order, in requests of bounded size, and
// prints the tasks made; after a refusal, those made before it.
common::Status submitTasks(const SubmitFlags& f, const std::string& url, const std::string& socket,
                           int64_t maxURLs, bool warned) {
  std::vector<std::string> urls;
  if (const std::string_view sent = common::TrimSpace(url); !sent.empty()) urls.emplace_back(sent);
  if (!f.input.empty()) {
    if (common::Status read = readInput(f.input, urls); !read) return read;
  }
  if (urls.empty()) return common::Fail("no urls to submit: " + common::Quote(f.input) + " holds none");
  std::string folder = f.folder;
  if (!f.output.empty()) {
    // The caller's working folder, not the daemon's.
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(f.output, ec);
    if (ec) return common::Fail(fmt::format("folder {}: {}", common::Quote(f.output), ec.message()));
    folder = abs.lexically_normal().string();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  }
  const size_t perRequest = std::min<size_t>(kChunkURLs, static_cast<size_t>(std::max<int64_t>(maxURLs, 1)));
  Json made = Json::array();
  size_t from = 0;
  while (from < urls.size()) {
    size_t to = from;
    size_t bytes = 0;
    while (to < urls.size() && to - from < perRequest && (to == from || bytes + urls[to].size() <= kChunkBytes)) {
      bytes += urls[to++].size();
    }
    common::Result<Json> tasks = postTasks(taskBody(f, folder, std::span(urls).subspan(from, to - from)), socket);
    if (!tasks) {
      if (made.empty()) return common::Fail(std::move(tasks.error()));
      printTasks(f, made, true);
      return common::Fail(fmt::format("{}; {} url(s) of this list were sent before", tasks.error().Text(), from));
    }
    for (Json& t : *tasks) made.push_back(std::move(t));
    from = to;
  }
  printTasks(f, made, warned);
  return {};
}

common::Status submitAction(const SubmitFlags& f, const common::Env& env) {
  const std::string url = f.positional.empty() ? "" : f.positional.front();
  const bool api = usesTaskApi(f);
  if (api && !f.file.empty()) {
    return common::Fail("--file sends its path to the daemon, which reads it: use --input FILE with --output, "
                        "--folder, --arg, --priority, --once or --json");
  }
  if (!f.output.empty() && !f.folder.empty()) return common::Fail("give either --output or --folder, not both");
  if (url.empty() && f.file.empty() && f.input.empty()) return common::Fail("provide a url or use --file");
  // Loaded even when --socket is given: the command starts like every other.
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  const bool warned = warnDropped(f, url);
  const std::string socket = f.socket.empty() ? loaded->Cfg.Socket.Path : f.socket;
  if (api) return submitTasks(f, url, socket, loaded->Cfg.Socket.MaxURLs, warned);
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
           b.bindText({"input", {"i"}, FlagKind::kText,
                       "file read here with 1 url per line (- for standard input); # lines are comments",
                       "Input Options", ""},
                      f.input);
           b.bindText({"tool", {"t"}, FlagKind::kText, "override the download tool used for submitted URLs",
                       "Download Options", ""},
                      f.tool);
           b.bindText({"output", {"o"}, FlagKind::kText,
                       "folder the tools run in (daemon's own account and root; relative to here)", "Output Options",
                       ""},
                      f.output);
           b.bindText({"folder", {}, FlagKind::kText, "name of a folder under folders: in the daemon's configuration",
                       "Output Options", ""},
                      f.folder);
           f.argOpt = b.bindTextList({"arg", {}, FlagKind::kText,
                                      "one more argument for the tool, passed as written (repeatable; may hold "
                                      "blanks; daemon's own account and root)",
                                      "Download Options", ""},
                                     f.args);
           f.priorityOpt = b.bindInt({"priority", {}, FlagKind::kInt, "higher runs first", "Queue Options", "0"},
                                     f.priority);
           b.bindSwitch({"once", {}, FlagKind::kSwitch, "skip urls already downloaded with the same tool and folder",
                         "Queue Options", ""},
                        f.once);
           b.bindSwitch({"json", {}, FlagKind::kSwitch, "print the created tasks as JSON", "Output Options", ""},
                        f.json);
           b.bindText({"socket", {}, FlagKind::kText, "unix socket path of the daemon", "Socket Options", ""},
                      f.socket);
           b.bindText(configFlag(), f.config);
           b.Positional(f.positional);
         },
         [&env] { return submitAction(f, env); });
}

}  // namespace brimfetch::cli
