/*
 * Answers the JSON requests under /v1/ that list, create, cancel, retry and pause tasks. AnswerApi
 * picks a handler by path and method; the handler works on the queue and turns its errors into
 * HTTP replies. What a peer may see rests on one string: ownOrigin gives "uid N" for an untrusted
 * peer, createTasks passes the same form to hooks.accept, and listing and lookup compare against
 * it, so the two spellings must stay identical. Creation makes its checks before hooks.accept, so
 * a request they refuse queues nothing.
 */
#include "daemon/api.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "common/fold.h"
#include "common/log.h"
#include "daemon/status.h"
#include "process/intake.h"
#include "server/destination.h"
#include "server/peer.h"

namespace brimfetch::daemon {
namespace {

using Json = nlohmann::ordered_json;

// Listing pages are bounded whatever the request asks.
constexpr size_t kDefaultLimit = 50;
constexpr size_t kMaxLimit = 1000;

server::Reply jsonReply(unsigned status, const Json& body) {
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler dump would
  // throw, and one odd byte in a stored URL would fail a whole listing.
  return {status, "application/json", body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", true};
}

server::Reply errorReply(unsigned status, std::string_view text) {
  return jsonReply(status, Json{{"error", text}});
}

// The HTTP status an error of the queue is answered with.
server::Reply failedReply(const common::Error& e) {
  // A kind without a line here stays 500. kLimit is one of these: createTasks answers it with 429
  // before it comes here.
  unsigned status = 500;
  if (e.Is(common::ErrorKind::kNotFound)) status = 404;
  if (e.Is(common::ErrorKind::kConflict)) status = 409;
  if (e.Is(common::ErrorKind::kInvalidArgument)) status = 400;
  if (e.Is(common::ErrorKind::kForbidden)) status = 403;
  if (e.Is(common::ErrorKind::kUnsupported)) status = 501;
  if (e.Is(common::ErrorKind::kUnavailable)) status = 503;
  return errorReply(status, e.Text());
}

// A default-built Json is null, so the key stays in the reply when there is no time to show.
Json timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? Json(FormatTime(*t)) : Json();
}

// Takes the text only if all of it is one positive number: "12" gives 12, while "", "0", "-3",
// "12x" and a number too large for the type give nullopt. Listing uses it for the limit as well as
// for the cursor.
std::optional<journal::TaskId> idOf(std::string_view text) {
  journal::TaskId id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// The origin of the requests of `peer`: nullopt for one that sees everything.
std::optional<std::string> ownOrigin(const server::Peer& peer) {
  if (peer.trusted) return std::nullopt;
  return "uid " + std::to_string(peer.uid);
}

// The last value wins when a key is repeated: limit=5&limit=9 gives 9. Null means the key is
// absent, which differs from an empty value. The pointer leads into req.query, so it must not
// outlive the request.
const std::string* queryValue(const server::ApiRequest& req, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : req.query) {
    if (k == key) found = &v;
  }
  return found;
}

server::Reply listTasks(queue::Queue& queue, const server::ApiRequest& req) {
  journal::TaskFilter filter;
  filter.limit = kDefaultLimit;
  // This is the one place where a listing is narrowed to the peer's own tasks; the loop that
  // builds the reply does not check origins again.
  filter.origin = ownOrigin(req.peer);
  if (const std::string* state = queryValue(req, "state"); state != nullptr && !state->empty()) {
    filter.state = journal::StateNamed(*state);
    // An unknown name must be refused here, because an empty filter.state is also what a request
    // without a state has.
    if (!filter.state) {
      return errorReply(400, fmt::format("unknown state \"{}\": use queued, waiting, running, done, failed, "
                                         "cancelled or skipped",
                                         *state));
    }
  }
  if (const std::string* q = queryValue(req, "q")) filter.urlPart = *q;
  if (const std::string* limit = queryValue(req, "limit"); limit != nullptr && !limit->empty()) {
    std::optional<journal::TaskId> n = idOf(*limit);
    if (!n) return errorReply(400, fmt::format("invalid limit \"{}\": a positive integer", *limit));
    // A larger limit is cut without an error: 5000 becomes 1000. The comparison is made in 64
    // bits, before the cast to size_t.
    filter.limit = static_cast<size_t>(std::min<int64_t>(*n, kMaxLimit));
  }
  if (const std::string* before = queryValue(req, "before"); before != nullptr && !before->empty()) {
    std::optional<journal::TaskId> id = idOf(*before);
    if (!id) return errorReply(400, fmt::format("invalid cursor \"{}\": a task id", *before));
    filter.before = *id;
  }
  common::Result<queue::TaskPage> page = queue.ListTasks(filter);
  if (!page) return failedReply(page.error());
  Json tasks = Json::array();
  for (const journal::Record& r : page->tasks) tasks.push_back(TaskJson(r));
  return jsonReply(200, Json{{"tasks", std::move(tasks)},
                             {"next", page->next ? Json(std::to_string(*page->next)) : Json()}});
}

// The task `id` if `peer` may see it; 404 as for an unknown one otherwise,
// so another account learns nothing of the tasks of others.
common::Result<journal::Record> visibleTask(queue::Queue& queue, journal::TaskId id, const server::Peer& peer) {
  common::Result<journal::Record> task = queue.GetTask(id);
  if (!task) return task;
  if (std::optional<std::string> own = ownOrigin(peer); own && task->origin != *own) {
    return common::Fail(fmt::format("no task {}", id), common::ErrorKind::kNotFound);
  }
  return task;
}

server::Reply taskAction(queue::Queue& queue, const server::ApiRequest& req, journal::TaskId id,
                         std::string_view action, const ApiHooks& hooks) {
  // The lookup comes before the method and action checks and before any change. CancelTask and
  // RetryTask get only the id, not the peer, so nothing later would stop a peer from acting on
  // another account's task. It also means a hidden task answers 404 even to a wrong method.
  common::Result<journal::Record> task = visibleTask(queue, id, req.peer);
  if (!task) return failedReply(task.error());
  if (action.empty()) {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "DELETE") {
      return errorReply(405, "use GET or DELETE on a task");
    }
    if (req.method != "DELETE") return jsonReply(200, TaskJson(*task));
    common::Result<journal::Record> cancelled = queue.CancelTask(id);
    if (!cancelled) return failedReply(cancelled.error());
    // A running task's end is told when its tool has ended.
    if (cancelled->state == journal::TaskState::kCancelled && hooks.cancelled) hooks.cancelled(*cancelled);
    return jsonReply(200, TaskJson(*cancelled));
  }
  if (action == "retry") {
    if (req.method != "POST") return errorReply(405, "use POST to retry a task");
    common::Result<journal::Record> again = queue.RetryTask(id);
    if (!again) return failedReply(again.error());
    return jsonReply(201, TaskJson(*again));
  }
  return errorReply(404, "not found");
}

// The tasks a request asks for, accepted as a submission's would be.
server::Reply createTasks(queue::Queue& queue, const server::ApiRequest& req, const ApiHooks& hooks) {
  common::Result<nlohmann::ordered_json> decoded = common::DecodeJSONValue(req.body);
  if (!decoded) return errorReply(400, "invalid request body: " + decoded.error().Text());
  const Json& body = *decoded;
  if (!body.is_object()) return errorReply(400, "invalid request body: expected an object");
  std::vector<std::string> urls;
  std::string tool;
  int64_t priority = 0;
  bool once = false;
  std::string folder;
  std::vector<std::string> args;
  for (const auto& [key, value] : body.items()) {
    // A null counts as a key not given, so {"tool": null} leaves the tool empty. As this comes
    // first, a null "folder" is also let through over the network. A key that matches none of the
    // branches below is ignored.
    if (value.is_null()) continue;
    // Over the network the configuration alone chooses what runs where.
    if (req.peer.remote && (key == "folder" || key == "args" || key == "file" || key == "proxy")) {
      return errorReply(400, fmt::format("\"{}\" may not be given over the network", key));
    }
    if (key == "urls") {
      if (!value.is_array()) return errorReply(400, "\"urls\" must be an array of strings");
      for (const Json& u : value) {
        if (!u.is_string()) return errorReply(400, "\"urls\" must be an array of strings");
        urls.push_back(u.get<std::string>());
      }
    } else if (key == "tool") {
      if (!value.is_string()) return errorReply(400, "\"tool\" must be a string");
      tool = value.get<std::string>();
    } else if (key == "folder") {
      if (!value.is_string()) return errorReply(400, "\"folder\" must be a string");
      folder = value.get<std::string>();
    } else if (key == "args") {
      if (!value.is_array()) return errorReply(400, "\"args\" must be an array of strings");
      for (const Json& a : value) {
        if (!a.is_string()) return errorReply(400, "\"args\" must be an array of strings");
        args.push_back(a.get<std::string>());
      }
    } else if (key == "priority") {
      // is_number_integer also holds for unsigned values, and get<int64_t> would convert one
      // beyond the range without an error: 9223372036854775808 would turn into the lowest negative
      // number.
      const bool tooLarge = value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX);
      if (!value.is_number_integer() || tooLarge) {
        return errorReply(400, "\"priority\" must be an integer");
      }
      priority = value.get<int64_t>();
    } else if (key == "once") {
      if (!value.is_boolean()) return errorReply(400, "\"once\" must be true or false");
      once = value.get<bool>();
    }
  }
  if (urls.empty()) return errorReply(400, "no urls provided");
  // The shared queue keeps no priority yet.
  if (queue.Cluster() && priority != 0) {
    return errorReply(501, "\"priority\" is not available with queue.redis yet");
  }
  // One snapshot serves the whole request, so the checks, the folder and TakeIn all go by the same
  // configuration even if a newer one is put in place meanwhile.
  std::shared_ptr<const config::Config> cfg = hooks.currentConfig();
  if (req.peer.remote) {
    if (!tool.empty() && !server::ToolNamed(*cfg, tool)) {
      return errorReply(400, fmt::format("tool \"{}\" is not named by the daemon's configuration", tool));
    }
    for (const std::string& u : urls) {
      const std::string head = common::FoldCase(std::string_view(u).substr(0, 8));
      if (!head.starts_with("http://") && !head.starts_with("https://")) {
        return errorReply(400, fmt::format("only http and https URLs are taken over the network: {}", u));
      }
    }
  }
  // Being remote and being untrusted are separate properties, so both blocks can apply to one
  // request. A peer that is both gets the 400 above for an unnamed tool and does not reach this
  // 403 or its log line.
  if (!req.peer.trusted) {
    if (!tool.empty() && !server::ToolNamed(*cfg, tool)) {
      common::log::Warn("refused submission", {{"uid", std::to_string(req.peer.uid)}, {"reason", "tool not named"}});
      return errorReply(403, fmt::format("forbidden: tool \"{}\" is not named by the daemon's configuration", tool));
    }
    // Counts the URLs as sent, before TakeIn has looked at them; exactly MaxURLs is still
    // accepted.
    if (urls.size() > static_cast<size_t>(cfg->Socket.MaxURLs)) {
      return errorReply(429, fmt::format("too many urls: uid {} may submit at most {} per request (socket.max_urls)",
                                         req.peer.uid, cfg->Socket.MaxURLs));
    }
  }
  server::Checked<std::vector<std::string>> extra = server::CheckArgs(req.peer, std::move(args));
  if (!extra) return errorReply(extra.error().status, extra.error().text);
  server::Checked<std::string> where = server::ResolveFolder(*cfg, req.peer, folder);
  if (!where) return errorReply(where.error().status, where.error().text);
  process::Request request;
  request.Tool = tool;
  request.Folder = std::move(*where);
  request.ExtraArgs = std::move(*extra);
  request.Proxy = cfg->Proxy.URL;
  request.KeepMapping = !req.peer.trusted;
  request.Priority = priority;
  request.Once = once;
  process::Intake in = process::TakeIn(*cfg, request, urls);
  if (!req.peer.trusted) {
    // The uid set here is the key under which AccountWork counts the task and later lowers the
    // count, so it has to be in place before hooks.accept takes the tasks.
    for (process::Task& t : in.tasks) t.Account = req.peer.uid;
  }
  std::vector<journal::TaskId> ids;
  // TakeIn may leave no task to queue. The reply is then still 201, with an empty list.
  if (!in.tasks.empty()) {
    common::Result<int64_t> accepted = hooks.accept(std::move(in.tasks), "uid " + std::to_string(req.peer.uid), &ids);
    if (!accepted) {
      if (accepted.error().Is(common::ErrorKind::kLimit)) return errorReply(429, accepted.error().Text());
      return failedReply(accepted.error());
    }
  }
  Json tasks = Json::array();
  const std::optional<std::string> own = ownOrigin(req.peer);
  for (const journal::TaskId id : ids) {
    common::Result<journal::Record> task = queue.GetTask(id);
    // By now the tasks are accepted, so one that cannot be read back is left out instead of
    // failing the request. The list can therefore be shorter than ids.
    if (!task) continue;
    Json j = TaskJson(*task);
    // Joined (once) to another account's task: its URL, tool, folder and
    // state are the submitter's own news, whose task it is and its id are not.
    if (own && task->origin != *own) {
      j["id"] = nullptr;
      j["origin"] = nullptr;
    }
    tasks.push_back(std::move(j));
  }
  return jsonReply(201, Json{{"tasks", std::move(tasks)}});
}

server::Reply pause(queue::Queue& queue, const server::ApiRequest& req, bool on, const ApiHooks& hooks) {
  if (req.method != "POST") return errorReply(405, "use POST");
  if (!req.peer.trusted) {
    common::log::Warn("refused a pause or resume", {{"uid", std::to_string(req.peer.uid)}});
    return errorReply(403, fmt::format("forbidden: uid {} may not pause or resume this daemon", req.peer.uid));
  }
  const std::string* tool = queryValue(req, "tool");
  // A missing tool parameter and an empty one reach the queue alike, as an empty name.
  const std::string name = tool != nullptr ? *tool : std::string();
  common::Status st = on ? queue.Pause(name) : queue.Resume(name);
  if (!st) return failedReply(st.error());
  if (hooks.paused) hooks.paused(on, name);
  // Read back from the queue after the change, so the reply gives the whole pause state and not
  // just the tool named in this request.
  const queue::PauseState p = queue.Paused();
  Json tools = Json::array();
  for (const std::string& t : p.tools) tools.push_back(t);
  return jsonReply(200, Json{{"paused", p.all}, {"paused_tools", std::move(tools)}});
}

}  // namespace

// Ids are written as strings because JSON readers that hold numbers as doubles round integers
// above 2^53. listTasks writes its cursor the same way.
Json TaskJson(const journal::Record& r) {
  Json j;
  j["id"] = std::to_string(r.id);
  j["url"] = r.url;
  j["tool"] = r.tool;
  j["folder"] = r.folder;
  j["state"] = journal::StateName(r.state);
  j["attempts"] = r.attempts;
  j["priority"] = r.priority;
  j["queued"] = FormatTime(r.queued);
  j["started"] = timeOrNull(r.started);
  j["ended"] = timeOrNull(r.ended);
  // Zero is a real exit status and is shown as 0; a negative value stands for none and becomes
  // null. For the signal below, zero itself means none.
  j["exit"] = r.exitStatus >= 0 ? Json(r.exitStatus) : Json();
  j["signal"] = r.signal > 0 ? Json(r.signal) : Json();
  j["reason"] = r.reason.empty() ? Json() : Json(r.reason);
  j["origin"] = r.origin;
  // Unlike the fields above, due and daemon are left out when unset instead of being null, so a
  // client has to test for the key.
  if (r.due) j["due"] = FormatTime(*r.due);
  if (!r.daemon.empty()) j["daemon"] = r.daemon;
  return j;
}

server::Reply AnswerApi(queue::Queue* queue, const server::ApiRequest& req, const ApiHooks& hooks) {
  if (queue == nullptr) return errorReply(503, "the daemon is not running");
  std::string_view path = req.path;
  // The caller must have matched the /v1/ prefix already: remove_prefix checks nothing, and a
  // shorter path would be undefined behaviour.
  path.remove_prefix(std::string_view("/v1/").size());
  if (path == "pause") return pause(*queue, req, true, hooks);
  if (path == "resume") return pause(*queue, req, false, hooks);
  if (path == "tasks") {
    if (req.method == "GET" || req.method == "HEAD") return listTasks(*queue, req);
    if (req.method == "POST") return createTasks(*queue, req, hooks);
    return errorReply(405, "use GET or POST on /v1/tasks");
  }
  if (path.starts_with("tasks/")) {
    path.remove_prefix(6);
    // "tasks/12/retry" gives id 12 and action "retry". Without a slash, find returns npos, so
    // substr takes the whole rest as the id and the action is empty; "tasks/12/" gives an empty
    // action too. Anything after a second slash stays in the action, so "retry/x" ends in a 404.
    const size_t slash = path.find('/');
    const std::optional<journal::TaskId> id = idOf(path.substr(0, slash));
    if (!id) return errorReply(404, "not found");
    return taskAction(*queue, req, *id, slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1),
                      hooks);
  }
  return errorReply(404, "not found");
}

}  // namespace brimfetch::daemon
