// Who is on the other end of a Unix-socket connection, and what that account
// may reach: the daemon may run as root, so a request from another account
// must not make the daemon read a file that the account itself could not.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace brimfetch::server {

struct Peer {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups
  // The daemon's own account or root: served without restrictions.
  bool trusted = false;
  // A client of the network listener that showed the token: trusted, but
  // it may not name files, folders, arguments or unconfigured tools.
  bool remote = false;
  std::string address = {};  // its IP address
};

// The credentials of the process connected on `fd`. When the kernel cannot
// tell, the peer is an unknown, untrusted account.
Peer PeerOf(int fd);

// True when `peer` could read the open file `fd` itself: read permission on
// the file and search permission on every folder of its real path, by its
// POSIX ACL where it has one, else by the owner, group and other bits, with
// the peer's groups.
bool MayRead(const Peer& peer, int fd);

// True when `peer` could search every folder on the way to `path` (relative
// to the working folder), and those of the targets of links among them:
// asked before the file is opened, so that the answer to a peer that could
// not look there tells nothing of what the folder holds.
bool MaySearchTo(const Peer& peer, const std::string& path);

// Who the socket serves besides the daemon's own account and root.
struct AccessPolicy {
  bool everyone = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;  // members of these, by primary or supplementary group
};

// The policy of a socket configuration: its allow list when it has one,
// else every account for a system-wide configuration and nobody else for
// any other. A name that is no account or group is an error, as is a
// numeric id that is out of range.
common::Result<AccessPolicy> AccessPolicyOf(const config::SocketConfig& socket);

// True when the socket serves `peer` under `policy`.
bool Admitted(const AccessPolicy& policy, const Peer& peer);

// True when the configuration names `tool`: the default tool, a mapping's
// tool or a job's tool.
bool ToolNamed(const config::Config& cfg, const std::string& tool);

}  // namespace brimfetch::server
