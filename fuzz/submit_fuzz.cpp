// The /submit request path: raw request bytes through the HTTP parser,
// routing and the handler, with the worker pool replaced by a counter.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz.h"
#include "common/log.h"
#include "config/config.h"
#include "server/server.h"

namespace brimfetch::fuzz {
namespace {

// Built on the first call and shared by all later inputs. It is const, so one input cannot change
// the configuration that the next one meets.
std::shared_ptr<const config::Config> daemonConfig() {
  static const auto cfg = [] {
    auto c = std::make_shared<config::Config>();
    c->Output.Folder = "/nonexistent/downloads";
    c->Tools.Default = "yt-dlp";
    config::ToolMapping m;
    m.Domain = "example.com";
    m.Tool = "fetcher";
    m.Args = "--quiet -o %(title)s";
    m.MaxConcurrent = 2;
    c->Tools.Map.push_back(m);
    return std::shared_ptr<const config::Config>(std::move(c));
  }();
  return cfg;
}

void Submit(std::string_view input) {
  common::log::Capture quiet;  // the handler logs refused URLs
  int64_t queued = 0;
  int answers = 0;
  unsigned lastStatus = 0;
  server::Callbacks cb;
  cb.currentConfig = daemonConfig;
  // Takes the place of the pool: it counts the tasks and returns their number as accepted, so
  // `queued` can be compared with the answer below. Each task must have a tool by then, whether
  // from the request, the mapping or the default.
  cb.accept = [&](std::vector<process::Task> tasks, std::string) -> common::Result<int64_t> {
    for (const process::Task& task : tasks) FUZZ_CHECK(!task.Tool.empty(), Show(input));
    queued += static_cast<int64_t>(tasks.size());
    return static_cast<int64_t>(tasks.size());
  };
  // Records how often a submission's outcome is reported and with which status, to be held against
  // the reply itself.
  cb.submitted = [&](unsigned status) {
    ++answers;
    lastStatus = status;
  };
  server::Peer peer;
  peer.uid = 4242;
  peer.gid = 4242;

  server::Limits limits;
  // A small limit lets short inputs reach the case of a body that is too large.
  limits.bodyLimit = 4096;
  const std::optional<server::Reply> reply = server::AnswerRequest(cb, peer, input, limits);
  FUZZ_CHECK(answers <= 1, Show(input));
  // Without a reply the request must have left no trace: no task queued and no outcome reported.
  if (!reply) {
    FUZZ_CHECK(queued == 0 && answers == 0, Show(input));
    return;
  }
  const unsigned st = reply->status;
  // Any other status, a 500 for example, counts as a broken property.
  FUZZ_CHECK(st == 200 || st == 400 || st == 403 || st == 404 || st == 405 || st == 413 || st == 431,
             Show(input) + " answered " + std::to_string(st));
  // Requests that never reach the submitted callback leave answers at 0, so their status is
  // checked only against the list above.
  if (answers == 1) FUZZ_CHECK(lastStatus == st, Show(input));
  // Only an accepted submission queues anything, and it tells how much.
  if (queued > 0) FUZZ_CHECK(st == 200 && answers == 1, Show(input));
  // Holds for a count of zero too. After two accepted tasks the body must be {"queued":2} and a
  // newline, exactly.
  if (answers == 1 && st == 200) {
    FUZZ_CHECK(reply->body == fmt::format("{{\"queued\":{}}}\n", queued), Show(input) + " → " + Show(reply->body));
    FUZZ_CHECK(reply->contentType == "application/json", Show(input));
  }
}

}  // namespace

void SubmitTarget(std::string_view input) { Submit(input); }

}  // namespace brimfetch::fuzz

BRIMFETCH_FUZZ_TARGET(brimfetch::fuzz::SubmitTarget)
