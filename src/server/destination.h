// Where a submission's tools run and what they are given besides the URL,
// checked for the account that asks: the daemon's own account and root name
// any folder and any arguments; other accounts only a folder the
// configuration names under folders:, and no arguments.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "server/peer.h"

namespace brimfetch::server {

// A refusal with the HTTP status that answers it: 400 for a folder that does
// not exist or a path that is not absolute, 403 for what the peer may not ask.
struct Refusal {
  unsigned status = 400;
  std::string text;
};

template <typename T>
using Checked = tl::expected<T, Refusal>;

// The folder a submission's tasks run in. `requested` empty: the
// configuration's output folder. A name of folders: is allowed to every
// peer; otherwise a trusted peer may give an absolute path. The folder must
// exist (the program never creates it: a missing one may be an unmounted
// drive), so that a task is refused at submission rather than failing later.
Checked<std::string> ResolveFolder(const config::Config& cfg, const Peer& peer, const std::string& requested);

// Extra arguments for the tool, passed verbatim after the others: only from
// a trusted peer, since they could make the tool write or run anything.
Checked<std::vector<std::string>> CheckArgs(const Peer& peer, std::vector<std::string> args);

}  // namespace brimfetch::server
