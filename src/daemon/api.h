// The answers to the requests under "/v1/": the tasks of the queue, their
// cancel and retry, and the pause. JSON both ways; errors are
// {"error":"..."} with 400, 403, 404, 409 (or 501 where the queue offers
// nothing of the kind). Another account sees and acts on its own
// submissions only; the daemon's own account and root on everything.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "journal/journal.h"
#include "queue/queue.h"
#include "server/submit.h"

namespace brimfetch::daemon {

// A task as the API shows it.
nlohmann::ordered_json TaskJson(const journal::Record& task);

// What the API needs of the daemon beside its queue.
struct ApiHooks {
  std::function<std::shared_ptr<const config::Config>()> currentConfig;
  // The daemon's accept, with the rules for another account's tasks.
  std::function<common::Result<int64_t>(std::vector<process::Task>, std::string_view,
                                        std::vector<journal::TaskId>*)>
      accept;
  // Told of what a request changed, for the event stream and notifications:
  // a task cancelled before its tool started; a pause or a resume (`tool`
  // empty: of every tool).
  std::function<void(const journal::Record&)> cancelled;
  std::function<void(bool paused, const std::string& tool)> paused;
};

// The answer to `req`; `queue` may be null (the daemon does not run yet).
server::Reply AnswerApi(queue::Queue* queue, const server::ApiRequest& req, const ApiHooks& hooks);

}  // namespace brimfetch::daemon
