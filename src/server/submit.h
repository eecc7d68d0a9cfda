// The submission protocol apart from its transport: routing by path, the
// answers to "/health" and "/submit", and the decoding of a submission.
// Nothing here blocks except handleSubmit, which waits while the pool's
// queue is full.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "process/task.h"
#include "server/events.h"
#include "server/peer.h"

namespace brimfetch::server {

struct Reply;

// A request under "/v1/", handed to the daemon whole.
struct ApiRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string body;
  Peer peer;
};

// A file of the web page: its content type and bytes, which live as long
// as the program.
struct PageFile {
  std::string_view contentType;
  std::string_view body;
};

// What the server needs of the daemon. The configuration is asked for at
// each request, never kept, so a reload takes effect at the next one.
struct Callbacks {
  std::function<std::shared_ptr<const config::Config>()> currentConfig;
  // Hands every task of one submission over at once, so that they are
  // recorded together, blocking while the pool's queue is full; returns how
  // many were accepted. `origin` names the submitter ("uid N"). An error
  // (a queue unable to take tasks now) is answered with 503 and its text,
  // and nothing of the submission was accepted.
  std::function<common::Result<int64_t>(std::vector<process::Task>, std::string origin)> accept;
  // Serving ended with an error: the daemon should stop.
  std::function<void()> failed;
  // The status document as JSON; `full` for a trusted peer, counts only
  // otherwise. Empty: /status is not served.
  std::function<std::string(bool full)> status;
  // The metrics exposition; `full` for a trusted peer, otherwise only the
  // counts the restricted status shows. Empty: /metrics is not served.
  std::function<std::string(bool full)> metrics;
  // Told the HTTP status of every answer to /submit. May be empty.
  std::function<void(unsigned)> submitted;
  // Answers the requests under "/v1/" on a handler thread. Empty: 404.
  std::function<Reply(const ApiRequest&)> api;
  // The jobs list as JSON (/v1/jobs). Empty: not served.
  std::function<std::string()> jobs;
  // Fires the job called `name` now; the answer's JSON, or an error (kind
  // kNotFound: no such job). May block while the pool's queue is full.
  // Empty: not served.
  std::function<common::Result<std::string>(const std::string& name)> runJob;
  // What GET /v1/events streams. Null: the route is not served.
  std::shared_ptr<Events> events;
  // The files of the web page by name ("index.html", "app.js"), served on
  // the network listener. Empty: no page.
  std::function<std::optional<PageFile>(std::string_view name)> pageFile;
};

struct SubmitRequest {
  std::string URL;
  std::string File;
  std::string Tool;
};

// One answer: an empty content type sends no Content-Type header.
struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  bool nosniff = false;
  std::vector<std::pair<std::string, std::string>> headers = {};  // more header fields, in order
};

enum class Route { kHealth, kSubmit, kStatus, kMetrics, kJobs, kJobRun, kEvents, kNotFound, kBadTarget, kApi };

// The route of a request target: its path (without the query, decoded)
// must be exactly "/health", "/submit", "/status", "/metrics", "/v1/jobs",
// "/v1/jobs/NAME/run" (NAME holding no "/" once decoded) or "/v1/events",
// or begin with "/v1/" (the task API).
Route RouteOf(std::string_view target);

// The NAME of a kJobRun target, decoded.
std::string JobNameOf(std::string_view target);

// A request target under "/v1/" split into its decoded path and query;
// nothing for a target that is not one.
std::optional<ApiRequest> ApiRequestOf(std::string_view target);

// The answer to a request under "/v1/": cb.api's, or 404 when the daemon
// serves none.
Reply HandleApi(const Callbacks& cb, const Peer& peer, std::string_view method, std::string_view target,
                std::string_view body);

// The standard plain-text error answer: the message and a line break.
Reply TextReply(unsigned status, std::string_view message);
Reply HealthReply();
// "/status" and "/metrics": GET or HEAD only; 404 when the daemon serves no such page.
Reply HandleStatus(const Callbacks& cb, const Peer& peer, std::string_view method);
Reply HandleMetrics(const Callbacks& cb, const Peer& peer, std::string_view method);
Reply NotFoundReply();
// "/v1/events" when it cannot stream: 404 when the daemon serves no events,
// 405 for a method other than GET; nothing when the stream may begin.
std::optional<Reply> RefuseEvents(const Callbacks& cb, std::string_view method);
// The id a watcher asks to resume after: its Last-Event-ID header, a
// decimal number; nothing when it sent none or one that is no number.
std::optional<uint64_t> LastEventId(std::string_view header);

// The answer to an account the socket does not serve (socket.allow): 403,
// with a warning naming its uid.
Reply NotAllowedReply(const Peer& peer);

// One JSON value from `body`: keys match the fields whatever their case,
// null leaves a field as it is, unknown keys are ignored. The error text is
// "EOF" for a body that holds nothing.
common::Result<SubmitRequest> DecodeSubmitRequest(std::string_view body);

// The "/submit" handler: decodes the body, collects the URL and the lines of
// the file, resolves each against one configuration and queues it. Requests
// of an untrusted peer may name only configured tools and readable files.
Reply HandleSubmit(const Callbacks& cb, const Peer& peer, std::string_view method, std::string_view body);

// "/v1/jobs": GET or HEAD, for the daemon's own account and root only (the
// jobs name files, folders and schedules).
Reply HandleJobs(const Callbacks& cb, const Peer& peer, std::string_view method);

// "/v1/jobs/NAME/run", answered without a handler thread when it need not
// fire anything: a method other than POST, a peer that may not, a daemon
// that does not serve it. Nothing otherwise.
std::optional<Reply> JobRunRefusal(const Callbacks& cb, const Peer& peer, std::string_view method);
// Fires the job: 200 with the firing's JSON, 404 for no such job. Runs on a
// handler thread: it may wait while the pool's queue is full.
Reply HandleJobRun(const Callbacks& cb, const Peer& peer, std::string_view method, std::string_view target);

// The answer of a request that runs on a handler thread: a POST to
// "/submit" or to a job's run.
Reply HandleOnThread(const Callbacks& cb, const Peer& peer, Route route, std::string_view method,
                     std::string_view target, std::string_view body);

}  // namespace brimfetch::server
