// Who is on the other end of a Unix-socket connection, and what that account
// may reach: the daemon may run as root, so a request from another account
// must not make the daemon read a file that the account itself could not.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace brimfetch::server {

struct Peer {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups
  // The daemon's own account or root: served without restrictions.
  bool trusted = false;
};

// The credentials of the process connected on `fd`. When the kernel cannot
// tell, the peer is an unknown, untrusted account.
Peer PeerOf(int fd);

// True when `peer` could read the open file `fd` itself: read permission on
// the file and search permission on every folder of its real path, by the
// owner, group and other bits and the peer's groups.
bool MayRead(const Peer& peer, int fd);

// True when the configuration names `tool`: the default tool, a mapping's
// tool or a job's tool.
bool ToolNamed(const config::Config& cfg, const std::string& tool);

}  // namespace brimfetch::server
