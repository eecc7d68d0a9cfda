#include "server/submit.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/json.h"
#include "common/log.h"
#include "common/parse.h"
#include "common/quote.h"
#include "metrics/metrics.h"
#include "process/input.h"
#include "process/intake.h"

namespace brimfetch::server {
namespace {

Reply refuse(const Peer& peer, const std::string& reason) {
  common::log::Warn("refused submission", {{"uid", std::to_string(peer.uid)}, {"reason", reason}});
  return TextReply(403, "forbidden: " + reason);
}

}  // namespace

Route RouteOf(std::string_view target) {
  // The absolute form "http://unix/health" names the same path.
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  bool malformed = false;
  const std::string path = common::PercentDecode(target, &malformed);
  if (malformed) return Route::kBadTarget;
  if (path == "/health") return Route::kHealth;
  if (path == "/submit") return Route::kSubmit;
  if (path == "/status") return Route::kStatus;
  if (path == "/metrics") return Route::kMetrics;
  return Route::kNotFound;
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

Reply HandleMetrics(const Callbacks& cb, std::string_view method) {
  if (!cb.metrics) return NotFoundReply();
  if (method != "GET" && method != "HEAD") return {405, "", "", false};
  return {200, std::string(metrics::kContentType), cb.metrics(), false};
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

Reply HandleSubmit(const Callbacks& cb, const Peer& peer, std::string_view method, std::string_view body) {
  if (method != "POST") return {405, "", "", false};
  common::Result<SubmitRequest> req = DecodeSubmitRequest(body);
  if (!req) return TextReply(400, "invalid request body: " + req.error().Text());

  std::vector<std::string> urls;
  if (!req->URL.empty()) urls.push_back(req->URL);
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
    if (auto err = process::AppendURLLines(fd->Get(), req->File, urls)) {
      return TextReply(400, "cannot read file: " + err->Text());
    }
  }
  if (urls.empty()) return TextReply(400, "no urls provided");

  // One configuration for every URL of the request.
  std::shared_ptr<const config::Config> cfg = cb.currentConfig();
  if (!peer.trusted && !req->Tool.empty() && !ToolNamed(*cfg, req->Tool)) {
    return refuse(peer, fmt::format("tool {} is not named by the daemon's configuration", common::Quote(req->Tool)));
  }
  // The daemon's own folder and proxy; the tool when the request names one.
  process::Request request;
  request.Tool = req->Tool;
  request.Folder = cfg->Output.Folder;
  request.Proxy = cfg->Proxy.URL;
  process::Intake in = process::TakeIn(*cfg, request, urls);
  common::Result<int64_t> accepted = cb.accept(std::move(in.tasks), "uid " + std::to_string(peer.uid));
  if (!accepted) return TextReply(503, accepted.error().Text());
  return {200, "application/json", fmt::format("{{\"queued\":{}}}\n", *accepted), false};
}

}  // namespace brimfetch::server
