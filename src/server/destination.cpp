/*
 * Decides where a submission's output goes and whether its tool arguments are accepted, before
 * either is used. Both checks return the accepted value or a Refusal with an HTTP-style status:
 * 403 when the peer lacks the right, 400 when the request itself cannot work. They keep no state
 * and can be called in either order.
 */
#include "server/destination.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"

namespace brimfetch::server {
namespace {

// Only these denials are logged, with the peer's uid; a 400 goes back without a log line.
tl::unexpected<Refusal> refuse(const Peer& peer, std::string reason) {
  common::log::Warn("refused submission", {{"uid", std::to_string(peer.uid)}, {"reason", reason}});
  return tl::unexpected<Refusal>(Refusal{403, "forbidden: " + reason});
}

tl::unexpected<Refusal> bad(std::string text) { return tl::unexpected<Refusal>(Refusal{400, std::move(text)}); }

}  // namespace

Checked<std::string> ResolveFolder(const config::Config& cfg, const Peer& peer, const std::string& requested) {
  std::string folder;
  std::string shown;  // how the answer names it
  if (requested.empty()) {
    folder = cfg.Output.Folder.empty() ? "./output" : cfg.Output.Folder;
    // Also names the folder in errors, since the submitter gave none.
    shown = "output folder " + common::Quote(folder);
  } else if (auto named = cfg.Folders.find(requested); named != cfg.Folders.end()) {
    // Looked up before the trust check, so an untrusted peer can use configured names.
    folder = named->second;
    shown = fmt::format("folder {} ({})", common::Quote(requested), common::Quote(folder));
  } else if (!peer.trusted) {
    return refuse(peer, fmt::format("folder {} is not a name under folders: in the daemon's configuration",
                                    common::Quote(requested)));
  } else if (requested.front() != '/') {
    // A relative path would count from the daemon's working folder, which
    // the submitter rarely means.
    return bad(fmt::format("folder {} is neither an absolute path nor a name under folders:", common::Quote(requested)));
  } else {
    folder = requested;
    shown = "folder " + common::Quote(folder);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Saved at once, because building the message may overwrite errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return bad(shown + " does not exist; create it first");
    return bad(fmt::format("{} cannot be used: {}", shown, common::ErrnoText(err)));
  }
  // stat follows symbolic links, so a link to a folder passes.
  if (!S_ISDIR(st.st_mode)) return bad(shown + " is not a folder");
  return folder;
}

Checked<std::vector<std::string>> CheckArgs(const Peer& peer, std::vector<std::string> args) {
  // An empty list passes for every peer.
  if (!args.empty() && !peer.trusted) {
    return refuse(peer, "only the daemon's own account and root may pass arguments to the tool");
  }
  return args;
}

}  // namespace brimfetch::server
