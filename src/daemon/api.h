// The answers to the requests under "/v1/": the tasks of the queue, their
// cancel and retry, and the pause. JSON both ways; errors are
// {"error":"..."} with 400, 403, 404, 409 (or 501 where the queue offers
// nothing of the kind). Another account sees and acts on its own
// submissions only; the daemon's own account and root on everything.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "journal/journal.h"
#include "queue/queue.h"
#include "server/submit.h"

namespace brimfetch::daemon {

// A task as the API shows it.
nlohmann::ordered_json TaskJson(const journal::Record& task);

// The answer to `req`; `queue` may be null (the daemon does not run yet).
server::Reply AnswerApi(queue::Queue* queue, const server::ApiRequest& req);

}  // namespace brimfetch::daemon
