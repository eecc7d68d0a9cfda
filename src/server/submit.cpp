#include "server/submit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/json.h"
#include "common/log.h"
#include "common/parse.h"
#include "common/quote.h"
#include "common/text.h"
#include "metrics/metrics.h"
#include "process/input.h"
#include "process/intake.h"
#include "server/destination.h"

namespace brimfetch::server {
namespace {

Reply refuse(const Peer& peer, const std::string& reason) {
  common::log::Warn("refused submission", {{"uid", std::to_string(peer.uid)}, {"reason", reason}});
  return TextReply(403, "forbidden: " + reason);
}

}  // namespace

namespace {

// The origin form of a target: the absolute form "http://unix/health"
// names the same path.
std::string_view originForm(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.empty() && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}

}  // namespace

std::optional<ApiRequest> ApiRequestOf(std::string_view target) {
  target = originForm(target);
  const size_t q = target.find('?');
  bool malformed = false;
  ApiRequest req;
  req.path = common::PercentDecode(target.substr(0, q), &malformed);
  if (malformed || !req.path.starts_with("/v1/")) return std::nullopt;
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = std::min(query.find('&'), query.size());
    const std::string_view item = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string key = common::PercentDecode(item.substr(0, eq), &malformed);
    std::string value = eq == std::string_view::npos ? std::string() : common::PercentDecode(item.substr(eq + 1), &malformed);
    if (malformed) return std::nullopt;
    req.query.emplace_back(std::move(key), std::move(value));
  }
  return req;
}

Reply HandleApi(const Callbacks& cb, const Peer& peer, std::string_view method, std::string_view target,
                std::string_view body) {
  std::optional<ApiRequest> req = ApiRequestOf(target);
  if (!req || !cb.api) return {404, "application/json", "{\"error\":\"not found\"}\n", true};
  req->method = std::string(method);
  req->body = std::string(body);
  req->peer = peer;
  return cb.api(*req);
}

Route RouteOf(std::string_view target) {
  target = originForm(target);
  target = target.substr(0, target.find('?'));
  bool malformed = false;
  const std::string path = common::PercentDecode(target, &malformed);
  if (malformed) return Route::kBadTarget;
  if (path == "/health") return Route::kHealth;
  if (path == "/submit") return Route::kSubmit;
  if (path == "/status") return Route::kStatus;
  if (path == "/metrics") return Route::kMetrics;
  if (path == "/v1/jobs") return Route::kJobs;
  constexpr std::string_view kJobsPrefix = "/v1/jobs/", kRunSuffix = "/run";
  if (path.size() > kJobsPrefix.size() + kRunSuffix.size() && path.starts_with(kJobsPrefix) &&
      path.ends_with(kRunSuffix)) {
    const std::string_view name =
        std::string_view(path).substr(kJobsPrefix.size(), path.size() - kJobsPrefix.size() - kRunSuffix.size());
    if (name.find('/') == std::string_view::npos) return Route::kJobRun;
  }
  // The jobs' paths belong to the jobs alone.
  if (path.starts_with(kJobsPrefix)) return Route::kNotFound;
  if (path == "/v1/events") return Route::kEvents;
  if (path.starts_with("/v1/")) return Route::kApi;
  return Route::kNotFound;
}

std::string JobNameOf(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  std::string path = common::PercentDecode(target);
  constexpr std::string_view kJobsPrefix = "/v1/jobs/", kRunSuffix = "/run";
  if (path.size() <= kJobsPrefix.size() + kRunSuffix.size()) return "";
  return path.substr(kJobsPrefix.size(), path.size() - kJobsPrefix.size() - kRunSuffix.size());
}

Reply HandleJobs(const Callbacks& cb, const Peer& peer, std::string_view method) {
  if (!cb.jobs) return NotFoundReply();
  if (method != "GET" && method != "HEAD") return {405, "", "", false};
  if (!peer.trusted) return refuse(peer, "only the daemon's own account and root may list its jobs");
  return {200, "application/json", cb.jobs(), false};
}

std::optional<Reply> JobRunRefusal(const Callbacks& cb, const Peer& peer, std::string_view method) {
  if (!cb.runJob) return NotFoundReply();
  if (method != "POST") return Reply{405, "", "", false};
  if (!peer.trusted) return refuse(peer, "only the daemon's own account and root may run jobs");
  return std::nullopt;
}

Reply HandleJobRun(const Callbacks& cb, const Peer& peer, std::string_view method, std::string_view target) {
  if (std::optional<Reply> r = JobRunRefusal(cb, peer, method)) return *r;
  common::Result<std::string> ran = cb.runJob(JobNameOf(target));
  if (!ran) return TextReply(ran.error().Is(common::ErrorKind::kNotFound) ? 404 : 503, ran.error().Text());
  return {200, "application/json", std::move(*ran), false};
}

Reply HandleOnThread(const Callbacks& cb, const Peer& peer, Route route, std::string_view method,
                     std::string_view target, std::string_view body) {
  if (route == Route::kJobRun) return HandleJobRun(cb, peer, method, target);
  if (route == Route::kApi) return HandleApi(cb, peer, method, target, body);
  return HandleSubmit(cb, peer, method, body);
}

Reply TextReply(unsigned status, std::string_view message) {
  return {status, "text/plain; charset=utf-8", std::string(message) + "\n", true};
}

Reply HealthReply() { return {200, "text/plain; charset=utf-8", "ok", false}; }

Reply NotFoundReply() { return TextReply(404, "404 page not found"); }

Reply NotAllowedReply(const Peer& peer) {
  common::log::Warn("refused request from an account the socket does not allow", {{"uid", std::to_string(peer.uid)}});
  return TextReply(403, fmt::format("forbidden: uid {} may not use this daemon (socket.allow)", peer.uid));
}

Reply HandleStatus(const Callbacks& cb, const Peer& peer, std::string_view method) {
  if (!cb.status) return NotFoundReply();
  if (method != "GET" && method != "HEAD") return {405, "", "", false};
  return {200, "application/json", cb.status(peer.trusted), false};
}

Reply HandleMetrics(const Callbacks& cb, const Peer& peer, std::string_view method) {
  if (!cb.metrics) return NotFoundReply();
  if (method != "GET" && method != "HEAD") return {405, "", "", false};
  return {200, std::string(metrics::kContentType), cb.metrics(peer.trusted), false};
}

std::optional<Reply> RefuseEvents(const Callbacks& cb, std::string_view method) {
  if (!cb.events) return NotFoundReply();
  if (method != "GET") return TextReply(405, "405 Method Not Allowed");
  return std::nullopt;
}

std::optional<uint64_t> LastEventId(std::string_view header) {
  header = common::TrimSpace(header);
  if (header.empty() || header.size() > 20) return std::nullopt;
  uint64_t id = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

common::Result<SubmitRequest> DecodeSubmitRequest(std::string_view body) {
  common::Result<nlohmann::ordered_json> decoded = common::DecodeJSONValue(body);
  if (!decoded) return common::Fail(std::move(decoded.error()));
  const nlohmann::ordered_json& j = *decoded;
  SubmitRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return common::Fail(fmt::format("expected an object, got {}", j.type_name()));
  for (const auto& [key, value] : j.items()) {
    std::string* field = common::EqualFold(key, "url")    ? &req.URL
                         : common::EqualFold(key, "file") ? &req.File
                         : common::EqualFold(key, "tool") ? &req.Tool
                                                  : nullptr;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      return common::Fail(fmt::format("{} must be a string, not {}", common::Quote(key), value.type_name()));
    }
    *field = value.get<std::string>();
  }
  return req;
}

namespace {

// Lines of a file resolved and accepted at a time: a long list from the
// daemon's own account is never held whole, and a list of up to this many
// is still recorded in one piece.
constexpr size_t kChunk = 8192;

Reply refusalReply(const Refusal& r) { return TextReply(r.status, r.text); }

// The folder check comes after the URL checks, so that their answers stay
// what they were for a daemon whose folder is missing.
std::optional<Reply> checkFolder(const Peer& peer, const config::Config& cfg, process::Request& request) {
  Checked<std::string> folder = ResolveFolder(cfg, peer, "");
  if (!folder) return refusalReply(folder.error());
  request.Folder = std::move(*folder);
  return std::nullopt;
}

Reply queuedReply(int64_t queued) {
  return {200, "application/json", fmt::format("{{\"queued\":{}}}\n", queued), false};
}

// The answer to a queue that took nothing of `what` now: 429 for an account
// over its share, 503 otherwise. `queued`: what earlier parts of the same
// request had queued.
Reply notAccepted(const common::Error& what, int64_t queued) {
  std::string text = what.Text();
  if (queued > 0) text += fmt::format("; {} url(s) of this request were queued before", queued);
  return TextReply(what.Is(common::ErrorKind::kLimit) ? 429 : 503, text);
}

// Another account's request: bounded in URLs, its tasks counted against its
// share of the daemon.
Reply submitOfAccount(const Callbacks& cb, const Peer& peer, const SubmitRequest& req, const config::Config& cfg,
                      process::Request request, int fd) {
  const auto limit = static_cast<size_t>(cfg.Socket.MaxURLs);
  std::vector<std::string> urls;
  if (!req.URL.empty()) urls.push_back(req.URL);
  bool over = false;
  if (fd >= 0) {
    // Reading stops one past the bound: the rest of the file is never held.
    auto err = process::ForEachURLChunk(fd, req.File, kChunk, [&](std::vector<std::string>& chunk) {
      for (std::string& url : chunk) {
        if (urls.size() == limit) {
          over = true;
          return false;
        }
        urls.push_back(std::move(url));
      }
      return true;
    });
    if (err) return TextReply(400, "cannot read file: " + err->Text());
  }
  if (urls.empty()) return TextReply(400, "no urls provided");
  if (!req.Tool.empty() && !ToolNamed(cfg, req.Tool)) {
    return refuse(peer, fmt::format("tool {} is not named by the daemon's configuration", common::Quote(req.Tool)));
  }
  if (over) {
    common::log::Warn("refused submission", {{"uid", std::to_string(peer.uid)}, {"reason", "too many urls"}});
    return TextReply(429, fmt::format("too many urls: uid {} may submit at most {} per request (socket.max_urls)",
                                      peer.uid, limit));
  }
  if (auto refused = checkFolder(peer, cfg, request)) return *refused;
  process::Intake in = process::TakeIn(cfg, request, urls);
  for (process::Task& task : in.tasks) task.Account = peer.uid;
  common::Result<int64_t> accepted = cb.accept(std::move(in.tasks), "uid " + std::to_string(peer.uid));
  if (!accepted) {
    if (accepted.error().Is(common::ErrorKind::kLimit)) {
      common::log::Warn("refused submission", {{"uid", std::to_string(peer.uid)}, {"reason", accepted.error().Text()}});
    }
    return notAccepted(accepted.error(), 0);
  }
  return queuedReply(*accepted);
}

// The daemon's own request: a file goes to the queue a chunk at a time,
// each chunk waiting while the pool's queue is full.
Reply submitOfOwner(const Callbacks& cb, const Peer& peer, const SubmitRequest& req, const config::Config& cfg,
                    process::Request request, int fd) {
  const std::string origin = "uid " + std::to_string(peer.uid);
  std::vector<std::string> first;
  if (!req.URL.empty()) first.push_back(req.URL);
  if (fd < 0) {
    if (first.empty()) return TextReply(400, "no urls provided");
    if (auto refused = checkFolder(peer, cfg, request)) return *refused;
    process::Intake in = process::TakeIn(cfg, request, first);
    common::Result<int64_t> accepted = cb.accept(std::move(in.tasks), origin);
    if (!accepted) return notAccepted(accepted.error(), 0);
    return queuedReply(*accepted);
  }
  // Read through once before anything is queued, so that a file over the
  // reading bounds is refused whole, never half queued.
  size_t lines = 0;
  auto err = process::ForEachURLChunk(fd, req.File, kChunk, [&](std::vector<std::string>& chunk) {
    lines += chunk.size();
    return true;
  });
  if (err) return TextReply(400, "cannot read file: " + err->Text());
  if (first.empty() && lines == 0) return TextReply(400, "no urls provided");
  if (auto refused = checkFolder(peer, cfg, request)) return *refused;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return TextReply(400, "cannot read file: " + common::Error::FromErrno(errno, "seek", req.File).Text());
  }
  int64_t queued = 0;
  std::optional<common::Error> refused;
  auto take = [&](std::vector<std::string>& urls) {
    process::Intake in = process::TakeIn(cfg, request, urls);
    common::Result<int64_t> accepted = cb.accept(std::move(in.tasks), origin);
    if (!accepted) {
      refused = std::move(accepted.error());
      return false;
    }
    queued += *accepted;
    return true;
  };
  err = process::ForEachURLChunk(fd, req.File, kChunk, [&](std::vector<std::string>& chunk) {
    if (!first.empty()) {
      chunk.insert(chunk.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
      first.clear();
    }
    return take(chunk);
  });
  // The file emptied between the two readings: the URL still goes.
  if (!refused && !first.empty()) take(first);
  if (refused) return notAccepted(*refused, queued);
  if (err) {
    // The file changed under the second reading; what was queued stays.
    if (queued == 0) return TextReply(400, "cannot read file: " + err->Text());
    common::log::Error("stopped reading a submitted file", {{"error", err->Text()}, {"queued", std::to_string(queued)}});
  }
  return queuedReply(queued);
}

}  // namespace

Reply HandleSubmit(const Callbacks& cb, const Peer& peer, std::string_view method, std::string_view body) {
  if (method != "POST") return {405, "", "", false};
  common::Result<SubmitRequest> req = DecodeSubmitRequest(body);
  if (!req) return TextReply(400, "invalid request body: " + req.error().Text());

  common::UniqueFd file;
  if (!req->File.empty()) {
    auto unreadable = [&] {
      return refuse(peer, fmt::format("file {} is not readable by uid {}", common::Quote(req->File), peer.uid));
    };
    // Before the open: whether the file exists is not for a peer that
    // could not look into its folder.
    if (!MaySearchTo(peer, req->File)) return unreadable();
    // A FIFO or a device could hold a handler forever or feed it without end.
    common::Result<common::UniqueFd> fd = common::OpenRegularFile(req->File);
    if (!fd) return TextReply(400, "cannot open file: " + fd.error().Text());
    if (!MayRead(peer, fd->Get())) return unreadable();
    file = std::move(*fd);
  }

  // One configuration for every URL of the request.
  std::shared_ptr<const config::Config> cfg = cb.currentConfig();
  // The daemon's own folder (checked once the URLs are) and proxy; the tool
  // when the request names one.
  process::Request request;
  request.Tool = req->Tool;
  request.Proxy = cfg->Proxy.URL;
  // Another account chooses among the configured tools, but not to drop the
  // arguments and proxy the owner set for the one the URL would get anyway.
  request.KeepMapping = !peer.trusted;
  const int fd = file.Valid() ? file.Get() : -1;
  if (!peer.trusted) return submitOfAccount(cb, peer, *req, *cfg, request, fd);
  return submitOfOwner(cb, peer, *req, *cfg, request, fd);
}

}  // namespace brimfetch::server
